'use strict';
// Node and a C program (futex-peer.c, Linux) take turns on one word of a
// section: Node writes an odd value and waits, C answers with the next even
// one. Node waits with wait, then with waitAsync; C with plain futex calls.
//   node examples/node-to-c-wait.js
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { SharedMemory } = require('..');
const { wait, waitAsync, notify } = require('../sync');

const peer = path.join(__dirname, '..', 'build', 'examples', `futex-peer-${process.pid}`);
fs.mkdirSync(path.dirname(peer), { recursive: true });
const cc = spawnSync(process.env.CC || 'cc', [path.join(__dirname, 'futex-peer.c'), '-o', peer], { stdio: 'inherit' });
if (cc.status !== 0) throw new Error('could not build examples/futex-peer.c');

const name = `vesnara_futex_${process.pid}`;
const word = new Int32Array(new SharedMemory(name, 4096, true).buffer);
const c = spawn(peer, [name], { stdio: 'inherit' });
const rounds = 1000;

(async () => {
  const answered = { wait: 0, waitAsync: 0 };
  let value = 1;
  for (const how of ['wait', 'waitAsync']) {
    for (let i = 0; i < rounds; i++, value += 2) {
      Atomics.store(word, 0, value);
      notify(word, 0);
      // A wake-up may come early: look again until the answer is there.
      while (Atomics.load(word, 0) === value) {
        if (how === 'wait') wait(word, 0, value, 5000);
        else await waitAsync(word, 0, value, 5000);
      }
      if (Atomics.load(word, 0) === value + 1) answered[how]++;
    }
  }
  Atomics.store(word, 0, -1);
  notify(word, 0);
  c.on('exit', (code) => {
    fs.rmSync(peer, { force: true });
    console.log(`c answered ${rounds} rounds: wait ${answered.wait}, waitAsync ${answered.waitAsync}`);
    process.exitCode = code;
  });
})();
