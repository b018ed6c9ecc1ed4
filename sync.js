'use strict';
// vesnara/sync: wait, waitAsync and notify across threads and processes on an
// Int32Array over a SharedMemory buffer. They live in the same binary as
// SharedMemory, which hands them over only to an exports object marked so;
// require('vesnara') stays the class alone.
const path = require('path');

require('./index.js');
const platform = `${process.platform}-${process.arch}`;
const candidates = process.env.VESNARA_BINARY
  ? [path.resolve(process.env.VESNARA_BINARY)]
  : [path.join(__dirname, 'build', 'Release', 'vesnara.node'), path.join(__dirname, 'prebuilds', platform, 'vesnara.node')];
// index.js has found a binary, so one of these is there.
const binary = candidates.find((candidate) => require('fs').existsSync(candidate));
const native = { exports: { [Symbol.for('vesnara.sync')]: true } };
process.dlopen(native, binary);

const { wait, waitAsync, notify } = native.exports;
module.exports = { wait, waitAsync, notify };
