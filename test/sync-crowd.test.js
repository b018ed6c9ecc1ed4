'use strict';
// Waits among many others pending on the same thread: what one of them costs
// must not grow with all the others, and a blocking wait must not read the
// others' ends as its own.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { root, moduleFile, linux, uniqueName } = require('./helpers');

const { SharedMemory } = require(root);
const { waitAsync, notify } = require(path.join(root, 'sync'));
const syncPath = JSON.stringify(path.join(root, 'sync'));
const hidden = require(moduleFile)[Symbol.for('vesnara.sync')];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;
// Where waits are not io_uring's, each has a thread of ours: twenty thousand are too many.
const threadEach = hidden.method() !== 'io_uring' && `waits take threads here (${hidden.method()})`;

function section(bytes) {
  const memory = new SharedMemory(uniqueName('vt_crowd'), bytes, true);
  return { memory, words: new Int32Array(memory.buffer) };
}

describe('many waits pending on one thread', { skip: threadEach }, () => {
  it('twenty thousand timeouts that come together leave the event loop free', async (t) => {
    const { words } = section(4 * 20000);
    const pending = Array.from({ length: 20000 }, (_, i) => waitAsync(words, i, 0, 200));
    let last = now();
    let gap = 0;
    const ticks = setInterval(() => {
      gap = Math.max(gap, now() - last);
      last = now();
    }, 1);
    const results = await Promise.all(pending);
    clearInterval(ticks);
    t.diagnostic(`${hidden.method()}: the longest turn of the loop while they ended: ${gap.toFixed(1)} ms`);
    assert.strictEqual(results.filter((result) => result === 'timed-out').length, 20000);
    // Each expiry that walked every pending wait stalled the loop for seconds.
    assert.ok(gap < 1000, `${gap.toFixed(0)} ms`);
  });

  it('a dispose behind as many newer waits takes a time of its own waits only', { skip: !Symbol.dispose && 'no Symbol.dispose' }, async (t) => {
    const older = section(4 * 20000);
    const newer = section(4 * 20000);
    const disposed = Array.from({ length: 20000 }, (_, i) => waitAsync(older.words, i, 0));
    const kept = Array.from({ length: 20000 }, (_, i) => waitAsync(newer.words, i, 0));
    const started = now();
    older.memory[Symbol.dispose]();
    const took = now() - started;
    const settled = await Promise.allSettled(disposed);
    t.diagnostic(`${hidden.method()}: a dispose of 20000 waits behind 20000 newer ones took ${took.toFixed(1)} ms`);
    assert.strictEqual(settled.filter((each) => each.status === 'rejected').length, 20000);
    newer.memory[Symbol.dispose]();
    await Promise.allSettled(kept);
    // Cancels that each walked every newer wait took seconds.
    assert.ok(took < 2000, `${took.toFixed(0)} ms`);
  });

  // The child's main thread must be seen asleep in the kernel before the word
  // changes; its /proc entry says so where the syscall numbers are known.
  const futexCall = { x64: 202, arm64: 98 }[process.arch];
  const visible = linux && futexCall && !process.env.VESNARA_BINARY && fs.existsSync(`/proc/${process.pid}/syscall`);
  it('a blocking wait never reads not-equal for a word that held its value', { skip: !visible && 'needs /proc/<pid>/syscall of a native Linux process' }, async () => {
    const rounds = 40;
    const { memory, words } = section(4096);
    // The other waits end while wait() sleeps; where they complete on the
    // thread itself (io_uring), each end interrupts its sleep.
    const child = spawn(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait, waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(memory.name)}, 4096, false).buffer);
for (let i = 0; i < ${rounds}; i++) waitAsync(words, 100 + i, 0);
const results = [];
for (let round = 1; round <= ${rounds}; round++) {
  const value = Atomics.load(words, 200 + round);
  Atomics.store(words, 1, round);
  results.push(wait(words, 200 + round, value, 10000));
}
process.stdout.write(JSON.stringify(results));`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    const ended = new Promise((resolve) => child.once('exit', resolve));
    const asleep = () => {
      try {
        return fs.readFileSync(`/proc/${child.pid}/syscall`, 'utf8').startsWith(`${futexCall} `);
      } catch {
        return false;
      }
    };
    for (let round = 1; round <= rounds; round++) {
      const since = Date.now();
      while ((Atomics.load(words, 1) !== round || !asleep()) && Date.now() - since < 20000) await sleep(1);
      // The word changes, and another of its waits ends; only then is it woken.
      Atomics.add(words, 200 + round, 1);
      notify(words, 100 + round - 1, 1);
      await sleep(2);
      notify(words, 200 + round);
    }
    assert.strictEqual(await ended, 0);
    const results = JSON.parse(output);
    assert.deepStrictEqual(results.filter((result) => result !== 'ok'), []);
  });
});
