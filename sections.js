'use strict';
// vesnara/sections: what sections exist and their sizes, and a create that
// never joins an existing section. The functions live in the same binary as
// SharedMemory, under a key of their own that index.js does not hand on, so
// require('vesnara') stays the class alone.
const fs = require('fs');
const path = require('path');

// index.js explains a missing binary; past it, one of these loads.
const { SharedMemory } = require('./index.js');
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
      const found = require(candidate)[Symbol.for('vesnara.sections')];
      if (found) return found;
    } catch (error) {
      failure = error;
    }
  }
  throw failure || new Error('vesnara: the binary has no section functions; rebuild it');
}

const native = functions();

function stat(name) {
  return native.stat(name);
}

function list() {
  return native.list();
}

function create(name, length) {
  try {
    return native.create(SharedMemory, name, length);
  } catch (error) {
    // The constructor's error may keep the system's code on its cause; the
    // caller of create looks for EEXIST on the error itself.
    if (error && error.code === undefined && error.cause && typeof error.cause.code === 'string') {
      error.code = error.cause.code;
    }
    throw error;
  }
}

module.exports = { stat, create, list };
