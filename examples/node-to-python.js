'use strict';
// Node creates a section; Python's multiprocessing.shared_memory opens the same
// name (peer.py), reads what Node wrote and answers.
//   node examples/node-to-python.js   (needs python3; PYTHON names another)
const path = require('path');
const { spawnSync } = require('child_process');
const { SharedMemory } = require('..');

const name = `vesnara_example_${process.pid}`;
const bytes = new Uint8Array(new SharedMemory(name, 128, true).buffer);
new TextEncoder().encodeInto('hello from node\0', bytes);
const python = spawnSync(process.env.PYTHON || 'python3', [path.join(__dirname, 'peer.py'), name], { stdio: 'inherit' });
const answer = new TextDecoder().decode(bytes.subarray(64, bytes.indexOf(0, 64)));
console.log(`node read: ${answer}`);
process.exitCode = python.status;
