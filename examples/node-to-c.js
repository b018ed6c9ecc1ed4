'use strict';
// Node creates a section; a small C program (peer.c) opens the same name with
// shm_open (or OpenFileMappingA on Windows), reads what Node wrote and answers.
//   node examples/node-to-c.js [path of the built peer]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { SharedMemory } = require('..');

function buildPeer() {
  const out = path.join(__dirname, '..', 'build', 'examples', 'peer');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const cc = spawnSync(process.env.CC || 'cc', [path.join(__dirname, 'peer.c'), '-o', out], { stdio: 'inherit' });
  if (cc.status !== 0) throw new Error('could not build examples/peer.c');
  return out;
}

const peer = process.argv[2] || buildPeer();
const name = `vesnara_example_${process.pid}`;
const bytes = new Uint8Array(new SharedMemory(name, 128, true).buffer);
new TextEncoder().encodeInto('hello from node\0', bytes);
const c = spawnSync(peer, [name], { stdio: 'inherit' });
const answer = new TextDecoder().decode(bytes.subarray(64, bytes.indexOf(0, 64)));
console.log(`node read: ${answer}`);
process.exitCode = c.status;
