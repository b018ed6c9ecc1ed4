'use strict';
// The binary index.js loaded, for the package's other entry points: their
// functions live in it under keys of their own, which index.js does not hand
// on, so require('vesnara') stays the class alone.
const fs = require('fs');
const path = require('path');

// index.js explains a missing binary; past it, one of these loads.
require('./index.js');
const platform = `${process.platform}-${process.arch}`;
const candidates = process.env.VESNARA_BINARY
  ? [path.resolve(process.env.VESNARA_BINARY)]
  : [path.join(__dirname, 'build', 'Release', 'vesnara.node'), path.join(__dirname, 'prebuilds', platform, 'vesnara.node')];

// The functions under Symbol.for(key); `what` names them when the binary lacks them.
module.exports = function functionsOf(key, what) {
  let failure;
  for (const candidate of candidates) {
    if (!fs.existsSync(candidate)) continue;
    try {
      // The binary index.js loaded: require hands back the same exports.
      const found = require(candidate)[Symbol.for(key)];
      if (found) return found;
    } catch (error) {
      failure = error;
    }
  }
  throw failure || new Error(`vesnara: the binary has no ${what}; rebuild it`);
};
