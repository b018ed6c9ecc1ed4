'use strict';
// vesnara/sections: what sections exist and their sizes, and a create that
// never joins an existing section, from the binary of SharedMemory.
const { SharedMemory } = require('./index.js');
const native = require('./native.js')('vesnara.sections', 'section functions');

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
