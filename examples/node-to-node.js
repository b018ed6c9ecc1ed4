'use strict';
// One Node process creates a section and writes to it; another opens it by
// name, reads what the first wrote and answers in the same memory.
//   node examples/node-to-node.js
const { spawnSync } = require('child_process');
const { SharedMemory } = require('..');

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const text = (bytes) => decoder.decode(bytes.subarray(0, bytes.indexOf(0)));

if (process.argv[2]) {
  const bytes = new Uint8Array(new SharedMemory(process.argv[2], 128, false).buffer);
  console.log(`child read: ${text(bytes)}`);
  encoder.encodeInto('hello from the child\0', bytes.subarray(64));
} else {
  const name = `vesnara_example_${process.pid}`;
  // This process holds the section while the child uses it.
  const bytes = new Uint8Array(new SharedMemory(name, 128, true).buffer);
  encoder.encodeInto('hello from the parent\0', bytes);
  const child = spawnSync(process.execPath, [__filename, name], { stdio: 'inherit' });
  console.log(`parent read: ${text(bytes.subarray(64))}`);
  process.exitCode = child.status;
}
