'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Worker } = require('worker_threads');
const { root, onlyLinux, uniqueName, runChild, startChild, firstLine, exited, notifyAll } = require('./helpers');

const { SharedMemory } = require(root);
const sync = require(path.join(root, 'sync'));
const { wait, waitAsync, notify } = sync;
const syncPath = JSON.stringify(path.join(root, 'sync'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function section(bytes = 4096) {
  const name = uniqueName('vt_sync');
  return { name, words: new Int32Array(new SharedMemory(name, bytes, true).buffer) };
}


describe('vesnara/sync', () => {
  it('is its own entry of three functions; vesnara stays the class alone', async () => {
    assert.deepStrictEqual(Object.keys(sync), ['wait', 'waitAsync', 'notify']);
    assert.deepStrictEqual(Reflect.ownKeys(require(root)), ['SharedMemory']);
    const esm = await import(path.join(root, 'sync.mjs').replace(/\\/g, '/').replace(/^([A-Za-z]):/, 'file:///$1:'));
    assert.deepStrictEqual([esm.wait, esm.waitAsync, esm.notify, esm.default], [wait, waitAsync, notify, sync]);
  });
});

describe('wait and waitAsync', () => {
  const cases = [
    ['a value that differs', 1, 100, 'not-equal'],
    ['a timeout', 0, 40, 'timed-out'],
    ['a timeout of 0', 0, 0, 'timed-out'],
    ['a negative timeout', 0, -5, 'timed-out'],
  ];
  for (const [what, value, timeout, expected] of cases) {
    it(`end with '${expected}' on ${what}`, async () => {
      const { words } = section();
      const started = Date.now();
      assert.strictEqual(wait(words, 3, value, timeout), expected);
      assert.strictEqual(await waitAsync(words, 3, value, timeout), expected);
      // Never earlier than asked; a timer's granularity may round down a little.
      if (expected === 'timed-out' && timeout > 0) assert.ok(Date.now() - started >= 2 * timeout - 10);
    });
  }

  it('do not hang past their timeout when the peer that would wake them is killed', async () => {
    const { name, words } = section();
    const child = startChild(`
const memory = new SharedMemory(${JSON.stringify(name)}, 4096, false);
console.log('ready');
setInterval(() => {}, 1000);`);
    assert.strictEqual(await firstLine(child), 'ready');
    child.kill('SIGKILL');
    await exited(child);
    assert.deepStrictEqual([wait(words, 0, 0, 100), await waitAsync(words, 0, 0, 100)], ['timed-out', 'timed-out']);
  });

  it('meet across two objects of one name with different lengths, and across workers', async () => {
    const { name, words } = section();
    const shorter = new Int32Array(new SharedMemory(name, 16, false).buffer);
    const pending = waitAsync(shorter, 1, 0);
    assert.strictEqual(await notifyAll(notify, words, 1, 1), 1);
    assert.strictEqual(await pending, 'ok');

    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait, notify } = require(${syncPath});
const { parentPort } = require('worker_threads');
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
Atomics.store(words, 2, 1);
notify(words, 2);
parentPort.postMessage(wait(words, 3, 0, 20000));`, { eval: true });
    const result = new Promise((resolve, reject) => {
      worker.on('message', resolve);
      worker.on('error', reject);
    });
    while (Atomics.load(words, 2) !== 1) await waitAsync(words, 2, 0, 20000);
    // The word stays 0, so only a wake ends the worker's wait.
    assert.strictEqual(await notifyAll(notify, words, 3, 1), 1);
    assert.strictEqual(await result, 'ok');
  });
});

describe('a worker\'s blocking wait', () => {
  // On Windows the wait still leaves its element's list between two slices.
  it('is found by every notify while it sleeps, also as each of its 50 ms slices ends', { skip: onlyLinux }, async (t) => {
    const { name, words } = section();
    // Word 0: rounds begun by the worker; its clock when it began to wait.
    const clock = new BigInt64Array(new SharedArrayBuffer(8));
    const rounds = 40;
    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait } = require(${syncPath});
const { workerData: clock } = require('worker_threads');
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
for (let round = 0; round < ${rounds}; round++) {
  Atomics.store(clock, 0, process.hrtime.bigint());
  Atomics.store(words, 0, round + 1);
  if (wait(words, 1, 0, 20000) !== 'ok') throw new Error('the wait was not woken');
}`, { eval: true, workerData: clock });
    const exited = new Promise((resolve, reject) => {
      worker.on('exit', resolve);
      worker.on('error', reject);
    });
    let missed = 0;
    for (let round = 0; round < rounds; round++) {
      while (Atomics.load(words, 0) !== round + 1) await sleep(1);
      // Aimed at the end of the first slice and just after it, where a wait
      // that leaves the kernel between slices is nowhere.
      const at = Atomics.load(clock, 0) + 50000000n + BigInt(round * 5000);
      await sleep(45);
      while (process.hrtime.bigint() < at);
      if (notify(words, 1, 1) === 1) continue;
      missed++;
      assert.strictEqual(await notifyAll(notify, words, 1, 1), 1);
    }
    await exited;
    t.diagnostic(`notifies that found no waiter: ${missed} of ${rounds}`);
    assert.strictEqual(missed, 0);
  });
});

describe('notify', () => {
  it('wakes as many waiters as it is asked to, and says how many it woke', async () => {
    const { words } = section();
    assert.strictEqual(notify(words, 0), 0);
    const settled = [];
    const waits = Array.from({ length: 5 }, (_, i) => waitAsync(words, 0, 0).then((result) => settled.push([i, result])));
    // Waiters reach the system on threads of their own.
    await sleep(500);
    assert.strictEqual(notify(words, 0, 2), 2);
    while (settled.length < 2) await sleep(5);
    assert.strictEqual(settled.length, 2);
    assert.strictEqual(notify(words, 0, 0), 0);
    assert.strictEqual(notify(words, 0, -3), 0);
    assert.strictEqual(notify(words, 0, Infinity), 3);
    await Promise.all(waits);
    assert.deepStrictEqual(settled.map(([, result]) => result), ['ok', 'ok', 'ok', 'ok', 'ok']);
    assert.strictEqual(notify(words, 1), 0);
  });
});

describe('across processes', () => {
  // The lead sends odd values, the echo answers with the next even one.
  const rounds = 300;
  const echo = (name, how) => `
const { wait, waitAsync, notify } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
(async () => {
  let late = 0;
  for (let value = 1; value < ${2 * rounds}; value += 2) {
    let seen;
    // One load for both the test and the wait, or a wake between them is lost.
    while ((seen = Atomics.load(words, 0)) !== value) {
      const result = ${how === 'wait' ? 'wait(words, 0, seen, 10000)' : 'await waitAsync(words, 0, seen, 10000)'};
      if (result === 'timed-out') late++;
    }
    Atomics.store(words, 0, value + 1);
    notify(words, 0);
  }
  process.stderr.write('late ' + late);
})();`;
  for (const [lead, answer] of [['wait', 'wait'], ['waitAsync', 'waitAsync'], ['wait', 'waitAsync']]) {
    it(`ping-pong, ${rounds} rounds: ${lead} here, ${answer} there, and no wake-up is lost`, async () => {
      const { name, words } = section(64);
      const child = startChild(echo(name, answer));
      let errors = '';
      child.stderr.on('data', (chunk) => { errors += chunk; });
      let late = 0;
      for (let value = 1; value < 2 * rounds; value += 2) {
        Atomics.store(words, 0, value);
        notify(words, 0);
        while (Atomics.load(words, 0) === value) {
          const result = lead === 'wait' ? wait(words, 0, value, 10000) : await waitAsync(words, 0, value, 10000);
          if (result === 'timed-out') late++;
        }
      }
      assert.deepStrictEqual(await exited(child), { code: 0, signal: null });
      assert.deepStrictEqual([late, errors], [0, 'late 0']);
    });
  }

  it('a waiter that is killed leaves nothing behind', async () => {
    const { name, words } = section();
    const child = startChild(`
const { wait } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
console.log('waiting');
wait(words, 0, 0);`);
    assert.strictEqual(await firstLine(child), 'waiting');
    await sleep(200);
    child.kill('SIGKILL');
    await exited(child);
    // A dead waiter is not woken, nor counted.
    assert.strictEqual(notify(words, 0), 0);
    const later = waitAsync(words, 0, 0);
    await sleep(200);
    assert.strictEqual(await notifyAll(notify, words, 0, 1), 1);
    assert.strictEqual(await later, 'ok');
  });

  it('meet by file, not by name: after the name is removed and made again, each file\'s waits wake by its own notifies', { skip: onlyLinux }, async () => {
    const name = uniqueName('vt_sync_refile');
    const old = new Int32Array(new SharedMemory(name, 64, true).buffer);
    // Enough of them that waits grouped by name would put the new file's wait in with them.
    const oldWaits = Array.from({ length: 300 }, () => waitAsync(old, 0, 0, 30000));
    await sleep(300);
    // As another program would: the name now names a new file.
    fs.unlinkSync(`/dev/shm/${name}`);
    const fresh = new Int32Array(new SharedMemory(name, 64, true).buffer);
    const freshWait = waitAsync(fresh, 0, 0, 30000);
    assert.strictEqual(await notifyAll(notify, fresh, 0, 1), 1);
    assert.strictEqual(await freshWait, 'ok');
    let oldEnded = 0;
    for (const each of oldWaits) each.then(() => { oldEnded++; });
    await sleep(50);
    assert.strictEqual(oldEnded, 0, 'a notify on the new file ended the old file\'s waits');
    assert.strictEqual(await notifyAll(notify, old, 0, 300), 300);
    assert.deepStrictEqual(new Set(await Promise.all(oldWaits)), new Set(['ok']));
  });

  it('a C program on plain futex calls takes part', { skip: onlyLinux }, () => {
    const result = spawn(process.execPath, [path.join(root, 'examples', 'node-to-c-wait.js')], { encoding: 'utf8' });
    return new Promise((resolve, reject) => {
      let output = '';
      result.stdout.on('data', (chunk) => { output += chunk; });
      result.stderr.on('data', (chunk) => { output += chunk; });
      result.on('exit', (code) => {
        try {
          assert.strictEqual(code, 0, output);
          assert.strictEqual(output, 'c answered 1000 rounds: wait 1000, waitAsync 1000\n');
          resolve();
        } catch (error) {
          reject(error);
        }
      });
    });
  });
});

describe('waitAsync', () => {
  it('a thousand pending waits leave fs and crypto work free', async () => {
    const { words } = section();
    const waits = Array.from({ length: 1000 }, () => waitAsync(words, 0, 0));
    const file = path.join(root, 'package.json');
    const work = await Promise.all([
      ...Array.from({ length: 16 }, () => fs.promises.readFile(file, 'utf8').then((text) => text.length > 0)),
      ...Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
        crypto.pbkdf2('secret', 'salt', 1000, 32, 'sha256', (error, key) => (error ? reject(error) : resolve(key.length === 32)));
      })),
    ]);
    assert.ok(work.every(Boolean));
    // The value stays, so each waiter ends only by a wake of its own.
    assert.strictEqual(await notifyAll(notify, words, 0, 1000), 1000);
    const results = await Promise.all(waits);
    assert.ok(results.every((result) => result === 'ok'));
  });

  it('keeps the process alive as a timer does, unless asked not to', () => {
    const child = runChild(`
const { waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory('vt_sync_alive_' + process.pid, 64, true).buffer);
waitAsync(words, 0, 0, 300).then((result) => process.stderr.write(result));
waitAsync(words, 1, 0, Infinity, { ref: false }).then((result) => process.stderr.write('never ' + result));`);
    assert.deepStrictEqual([child.status, child.stderr], [0, 'timed-out']);
  });

  it('rejects when its buffer is let go of while it waits', { skip: !Symbol.dispose && 'no Symbol.dispose' }, async () => {
    const { name } = section();
    const memory = new SharedMemory(name, 64, false);
    const pending = waitAsync(new Int32Array(memory.buffer), 0, 0);
    memory[Symbol.dispose]();
    await assert.rejects(pending, { message: 'the buffer was let go of while waiting' });
  });

  // Deno runs no Node-API cleanup hook for a terminated worker, so its waits stay.
  it('of a worker that is terminated end with it, and the process goes on', { skip: process.versions.deno && 'Deno keeps a terminated worker\'s waits' }, async () => {
    const { name, words } = section();
    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
const { waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
for (let i = 0; i < 50; i++) waitAsync(words, 0, 0);
require('worker_threads').parentPort.postMessage('waiting');`, { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    await sleep(200);
    await worker.terminate();
    assert.strictEqual(notify(words, 0), 0);
    const later = waitAsync(words, 0, 0);
    assert.strictEqual(await notifyAll(notify, words, 0, 1), 1);
    assert.strictEqual(await later, 'ok');
  });
});

describe('bad input', () => {
  const plain = new Int32Array(8);
  const shared = new Int32Array(new SharedArrayBuffer(32));
  const { words } = section(64);
  const gone = (() => {
    if (!Symbol.dispose) return null;
    const memory = new SharedMemory(uniqueName('vt_sync_gone'), 64, true);
    const array = new Int32Array(memory.buffer);
    memory[Symbol.dispose]();
    return array;
  })();
  const cases = [
    ['not an Int32Array', [new Uint32Array(words.buffer), 0, 0], TypeError, /argument 0 must be an Int32Array/],
    ['no array at all', [undefined, 0, 0], TypeError, /argument 0 must be an Int32Array/],
    ['an Int32Array over an ArrayBuffer', [plain, 0, 0], TypeError, /not over a SharedMemory buffer/],
    ['an Int32Array over a SharedArrayBuffer', [shared, 0, 0], TypeError, /not over a SharedMemory buffer/],
    ['a buffer let go of', [gone, 0, 0], TypeError, /buffer was let go of/],
    ['an index past the end', [words, 16, 0], RangeError, /index 16 is out of range for an Int32Array of 16/],
    ['a negative index', [words, -1, 0], RangeError, /out of range/],
    ['a fractional index', [words, 1.5, 0], RangeError, /out of range/],
    ['an index that is not a number', [words, '0', 0], TypeError, /argument 1 \(index\) must be a number/],
  ];
  const waitCases = [
    ['a value that is not a number', [words, 0, '0'], TypeError, /argument 2 \(value\) must be a number/],
    ['a timeout that is not a number', [words, 0, 0, '10'], TypeError, /argument 3 \(timeout\) must be a number/],
    ['a timeout of null', [words, 0, 0, null], TypeError, /argument 3 \(timeout\) must be a number/],
  ];
  for (const [what, args, type, message] of [...cases, ...waitCases]) {
    it(`wait and waitAsync throw at once on ${what}`, { skip: args[0] === null && 'no Symbol.dispose' }, () => {
      assert.throws(() => wait(...args), (error) => error instanceof type && message.test(error.message) && /^wait: /.test(error.message));
      assert.throws(() => waitAsync(...args), (error) => error instanceof type && message.test(error.message));
    });
  }
  for (const [what, args, type, message] of [...cases, ['a count that is not a number', [words, 0, '1'], TypeError, /argument 2 \(count\) must be a number/]]) {
    it(`notify throws on ${what}`, { skip: args[0] === null && 'no Symbol.dispose' }, () => {
      assert.throws(() => notify(...args), (error) => error instanceof type && message.test(error.message) && /^notify: /.test(error.message));
    });
  }
  it('waitAsync throws on options that are not an object with a boolean ref', () => {
    for (const options of [true, { ref: 1 }]) {
      assert.throws(() => waitAsync(words, 0, 0, 10, options), { name: 'TypeError', message: /argument 4/ });
    }
  });
});
