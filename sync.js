'use strict';
// vesnara/sync: wait, waitAsync and notify across threads and processes on an
// Int32Array over a SharedMemory buffer. They live in the same binary as
// SharedMemory, under a key of their own that index.js does not hand on, so
// require('vesnara') stays the class alone.
const fs = require('fs');
const path = require('path');

// index.js explains a missing binary; past it, one of these loads.
require('./index.js');
const platform = `${process.platform}-${process.arch}`;
const candidates = process.env.VESNARA_BINARY
  ? [path.resolve(process.env.VESNARA_BINARY)]
  : [path.join(__dirname, 'build', 'Release', 'vesnara.node'), path.join(__dirname, 'prebuilds', platform, 'vesnara.node')];

function functions() {
  let failure;
  for (const candidate of candidates) {
    if (!fs.existsSync(candidate)) continue;
    try {
      // The binary index.js loaded: require hands back the same exports.
      const found = require(candidate)[Symbol.for('vesnara.sync')];
      if (found) return found;
    } catch (error) {
      failure = error;
    }
  }
  throw failure || new Error('vesnara: the binary has no wait and notify functions; rebuild it');
}

const found = functions();
// A worker's blocking waits look now and then whether the worker is ending.
if (!require('worker_threads').isMainThread) found.inWorker();
const { wait, waitAsync, notify } = found;
module.exports = { wait, waitAsync, notify };
