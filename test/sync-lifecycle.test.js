'use strict';
// Pending waits against everything else a process does: cancels of other
// waits, disposes, workers that come and go, the end of the process.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const { root, moduleFile, linux, onlyLinux, uniqueName, refusing } = require('./helpers');

const { SharedMemory } = require(root);
const { waitAsync, notify } = require(path.join(root, 'sync'));
const syncPath = JSON.stringify(path.join(root, 'sync'));
const hidden = require(moduleFile)[Symbol.for('vesnara.sync')];
// Where each pending wait has a thread of its own, thousands of them are as
// many tasks of the machine's, whose process ids other programs need too.
const crowd = process.platform === 'linux' && hidden.method() !== 'io_uring' ? 2000 : 10000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const noDispose = !Symbol.dispose && 'no Symbol.dispose';

function section(bytes = 4096) {
  const name = uniqueName('vt_life');
  const memory = new SharedMemory(name, bytes, true);
  return { name, memory, words: new Int32Array(memory.buffer) };
}

// Wakes the word until one waiter has woken; a waiter on a thread of ours
// reaches the kernel a moment after its call.
async function wakeOne(words, index) {
  for (let tries = 0; tries < 500; tries++) {
    if (notify(words, index, 1) === 1) return 1;
    await sleep(10);
  }
  return 0;
}

// Runs `source` in a new Node process with the module loaded, and returns its
// status, output and how long it took.
function runTimed(source, { prefix = [], timeout = 60000 } = {}) {
  const started = process.hrtime.bigint();
  const command = [...prefix, process.execPath, '--expose-gc', '-e',
    `const { SharedMemory } = require(${JSON.stringify(root)});\n${source}`];
  const result = spawnSync(command[0], command.slice(1), { encoding: 'utf8', timeout });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, seconds };
}

describe('a cancel ends its own wait and no other', () => {
  it('a wake still reaches a waiter after a dispose and a worker ended other waits', { skip: noDispose }, async () => {
    const { words } = section();
    const pending = waitAsync(words, 0, 0, 8000);
    const other = section();
    const otherWait = waitAsync(other.words, 0, 0);
    other.memory[Symbol.dispose]();
    await assert.rejects(otherWait, { message: 'the buffer was let go of while waiting' });
    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
const { waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(uniqueName('vt_life_w'))}, 64, true).buffer);
waitAsync(words, 0, 0);
require('worker_threads').parentPort.postMessage('waiting');`, { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    // The word stays 0: only the wake can end this wait before its timeout.
    assert.strictEqual(await wakeOne(words, 0), 1);
    assert.strictEqual(await pending, 'ok');
  });
});

describe('[Symbol.dispose]() and pending waits', { skip: noDispose }, () => {
  it('rejects every wait on its own buffer and none on a twin that shares the mapping', async () => {
    const { name, memory, words } = section();
    const twin = new Int32Array(new SharedMemory(name, 4096, false).buffer);
    const mine = Array.from({ length: 10 }, () => waitAsync(words, 0, 0));
    const theirs = Array.from({ length: 3 }, () => waitAsync(twin, 0, 0, 20000));
    memory[Symbol.dispose]();
    const settled = await Promise.allSettled(mine);
    assert.deepStrictEqual(settled.map((each) => each.status), Array(10).fill('rejected'));
    Atomics.store(twin, 0, 1);
    notify(twin, 0);
    assert.deepStrictEqual(await Promise.all(theirs), ['ok', 'ok', 'ok']);
  });

  it('rejects thousands of waits on one word at once', async (t) => {
    const { memory, words } = section();
    const pending = Array.from({ length: crowd }, () => waitAsync(words, 0, 0));
    const started = process.hrtime.bigint();
    memory[Symbol.dispose]();
    const took = Number(process.hrtime.bigint() - started) / 1e6;
    const settled = await Promise.allSettled(pending);
    t.diagnostic(`dispose with ${crowd} waits pending took ${took.toFixed(1)} ms`);
    assert.strictEqual(settled.filter((each) => each.status === 'rejected').length, crowd);
    assert.ok(took < 20000, `${took} ms`);
  });

  it('after transfer() leaves the memory to the moved buffer', { skip: !ArrayBuffer.prototype.transfer && 'no ArrayBuffer.prototype.transfer' }, () => {
    const child = runTimed(`
const memory = new SharedMemory('vt_life_moved_' + process.pid, 4096, true);
const moved = new Uint8Array(memory.buffer.transfer());
memory[Symbol.dispose]();
moved[0] = 7;
gc();
moved[4095] = 9;
process.stdout.write(moved[0] + ' ' + moved[4095] + ' ' + memory.buffer.byteLength);`);
    assert.deepStrictEqual([child.status, child.signal, child.stdout], [0, null, '7 9 0'], child.stderr);
  });
  it('rejects the waits on a buffer that transfer(n) let go of', { skip: !ArrayBuffer.prototype.transfer && 'no ArrayBuffer.prototype.transfer' }, async () => {
    const { memory, words } = section();
    const pending = [waitAsync(words, 0, 0), waitAsync(words, 1, 0, 20000)];
    // A copy of another length: the section's memory is let go of now.
    memory.buffer.transfer(8192);
    const settled = await Promise.allSettled(pending);
    assert.deepStrictEqual(settled.map((each) => each.status === 'rejected' && each.reason.message),
      Array(2).fill('the buffer was let go of while waiting'));
  });
});

describe('waits and the end of workers and processes', () => {
  // Under Deno and Bun, on one CPU, this ends in a crash inside the runtime's
  // own code since pending waits there each have a thread; still open.
  it('workers that load the module alone and end, pending or not, unload it cleanly', {
    skip: (typeof Deno !== 'undefined' || process.versions.bun)
      && 'crashes inside Deno and Bun on one CPU where waits take threads: an open fault',
  }, () => {
    // On one CPU the module's unload and our threads' last steps interleave most.
    const pin = spawnSync('taskset', ['-c', '0', 'true']).status === 0 ? ['taskset', '-c', '0'] : [];
    const source = `
const { Worker } = require('worker_threads');
let left = 20;
for (let i = 0; i < 20; i++) {
  const worker = new Worker(\`
const { SharedMemory } = require(${JSON.stringify(JSON.stringify(root)).slice(1, -1)});
const { waitAsync } = require(${JSON.stringify(syncPath).slice(1, -1)});
const words = new Int32Array(new SharedMemory('vt_life_unload_' + process.pid + '_\${i}', 4096, true).buffer);
const waits = [];
for (let j = 0; j < 300; j++) waits.push(waitAsync(words, j % 50, 0, \${i % 2 ? 20 : 1e6}));
\${i % 2 ? 'Promise.all(waits).then(() => process.exit(0))' : 'setTimeout(() => process.exit(0), 30)'};\`, { eval: true });
  // Lingers, so that a thread left running in an unloaded module would crash the process.
  worker.on('exit', () => { if (--left === 0) setTimeout(() => process.stdout.write('ended'), 300); });
}`;
    for (let run = 0; run < 3; run++) {
      const command = [...pin, process.execPath, '-e', source];
      const child = spawnSync(command[0], command.slice(1), { encoding: 'utf8', timeout: 60000 });
      assert.deepStrictEqual([child.status, child.signal, child.stdout], [0, null, 'ended'], child.stderr);
    }
  });

  it('a script with thousands of unref\'d waits on one word ends as quickly as without', async (t) => {
    const child = runTimed(`
const { waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory('vt_life_end_' + process.pid, 64, true).buffer);
for (let i = 0; i < ${crowd}; i++) waitAsync(words, 0, 0, Infinity, { ref: false });`);
    t.diagnostic(`ended in ${child.seconds.toFixed(2)} s`);
    assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
    // Under wine each wait's start alone is a few wineserver round trips, and
    // where each wait has a thread (older kernels, emulators) each start makes one.
    const bound = process.platform === 'win32' ? 90 : hidden.method() === 'futex' ? 120 : 20;
    assert.ok(child.seconds < bound, `${child.seconds} s`);
  });

  it('process.exit() ends the process while a worker is blocked in wait()', (t) => {
    const child = runTimed(`
const { Worker } = require('worker_threads');
const name = 'vt_life_exit_' + process.pid;
const memory = new SharedMemory(name, 64, true);
const worker = new Worker(\`
const { SharedMemory } = require(${JSON.stringify(JSON.stringify(root)).slice(1, -1)});
const { wait } = require(${JSON.stringify(syncPath).slice(1, -1)});
const words = new Int32Array(new SharedMemory('\${name}', 64, false).buffer);
require('worker_threads').parentPort.postMessage('waiting');
wait(words, 0, 0);\`, { eval: true });
worker.once('message', () => setTimeout(() => process.exit(3), 100));`, { timeout: 30000 });
    t.diagnostic(`ended in ${child.seconds.toFixed(2)} s`);
    assert.deepStrictEqual([child.status, child.signal], [3, null], child.stderr);
  });

  it('terminate() ends a worker blocked in wait()', async () => {
    const { name, memory } = section();
    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
require('worker_threads').parentPort.postMessage('waiting');
wait(words, 0, 0);`, { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    await sleep(100);
    assert.strictEqual(await worker.terminate(), 1);
    assert.strictEqual(memory.buffer.byteLength, 4096);
  });
});

describe('memory that pending waits hold', { skip: onlyLinux }, () => {
  // What a wait holds in the binding is the same on every way; elsewhere than
  // io_uring each wait is a thread, and 450,000 of them would take minutes.
  // Another build (a sanitizer's, an emulated one) keeps memory of its own.
  const ways = (hidden.method() !== 'io_uring' && `waits take threads here (${hidden.method()})`)
    || (process.env.VESNARA_BINARY && 'another build, whose memory tells nothing of this one');
  it('terminated workers free everything their pending waits held', { skip: ways }, (t) => {
    // Rounds without waits first, so that what worker churn costs by itself is known.
    const child = runTimed(`
const { Worker } = require('worker_threads');
require(${syncPath});
const rounds = 150, waits = 3000;
const code = (count, round) => \`
const { SharedMemory } = require(${JSON.stringify(JSON.stringify(root)).slice(1, -1)});
const { waitAsync } = require(${JSON.stringify(syncPath).slice(1, -1)});
const words = new Int32Array(new SharedMemory('vt_life_leak_' + process.pid + '_\${round}', 4096, true).buffer);
for (let j = 0; j < \${count}; j++) waitAsync(words, j % 1000, 0);
require('worker_threads').parentPort.postMessage(0);\`;
async function grown(count) {
  const before = process.memoryUsage().rss;
  for (let round = 0; round < rounds; round++) {
    const worker = new Worker(code(count, round), { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
  }
  gc();
  return process.memoryUsage().rss - before;
}
(async () => {
  await grown(0);
  const plain = await grown(0);
  const waiting = await grown(waits);
  process.stdout.write(JSON.stringify([plain, waiting].map((bytes) => bytes / 1048576)));
})();`, { timeout: 120000 });
    assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
    const [plain, waiting] = JSON.parse(child.stdout);
    t.diagnostic(`RSS grew ${plain.toFixed(1)} MiB over 150 workers, ${waiting.toFixed(1)} MiB over 150 that each left 3000 waits pending`);
    // Each wait held about 84 bytes: 36 MiB in all.
    assert.ok(waiting - plain < 12, `${(waiting - plain).toFixed(1)} MiB more`);
  });
});

describe('what pending waits cost', { skip: onlyLinux }, () => {
  // Each pending wait is its own waiter in the kernel: on io_uring a ring
  // entry, else a thread of ours, which the next waits take again.
  for (const [what, index] of [['one word', '0'], ['distinct words', 'i']]) {
    it(`two thousand waits on ${what}, the words unchanged, end exactly as many as notify counts`, (t) => {
      const child = runTimed(`
const { waitAsync, notify } = require(${syncPath});
const fs = require('fs');
const words = new Int32Array(new SharedMemory('vt_life_cost_' + process.pid, 8000, true).buffer);
const ours = () => fs.readdirSync('/proc/self/task').filter((task) => {
  try { return fs.readFileSync('/proc/self/task/' + task + '/comm', 'utf8') === 'vesnara-wait\\n'; } catch { return false; }
}).length;
const tick = () => new Promise((resolve) => setTimeout(resolve, 2));
(async () => {
  const figures = [];
  for (let round = 0; round < 2; round++) {
    const pending = [];
    for (let i = 0; i < 2000; i++) pending.push(waitAsync(words, ${index}, 0, 60000));
    let counted = 0;
    // A wait on a thread of ours reaches the kernel a moment after its call.
    for (let i = 0; i < 2000 && counted < 2000; i++) {
      for (;;) {
        const woke = notify(words, ${index}, 1);
        counted += woke;
        if (woke > 0) break;
        await tick();
      }
    }
    const threads = ours();
    const results = await Promise.all(pending);
    figures.push([threads, counted, results.filter((result) => result === 'ok').length]);
  }
  process.stdout.write(JSON.stringify(figures));
})();`, { timeout: 120000 });
      assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
      const figures = JSON.parse(child.stdout);
      t.diagnostic(`${hidden.method()}: [threads of ours, counted, ended 'ok'] per round: ${child.stdout}`);
      for (const [, counted, ok] of figures) assert.deepStrictEqual([counted, ok], [2000, 2000]);
      // The second round takes the first round's threads again.
      assert.ok(figures[1][0] <= figures[0][0] + 50, child.stdout);
    });
  }

  // Another user, since root is not held to a process limit.
  const asRoot = linux && process.getuid() === 0 && spawnSync('setpriv', ['--version']).status === 0;
  // Bun itself aborts when it cannot start threads of its own under such a limit.
  const bunLimited = process.versions.bun && 'Bun cannot start under a process limit this low';
  it('a wait that cannot have a thread rejects its promise, and the call does not throw', { skip: (!asRoot && 'needs root and setpriv') || (!refusing([]) && 'needs a C compiler') || bunLimited }, () => {
    // A user of its own: the watcher it starts sweeps that user's dead sections, which other tests plant.
    const prefix = [...refusing(['io-uring', 'futex-waitv']), 'setpriv', '--reuid=65531', '--regid=65531', '--clear-groups', 'prlimit', '--nproc=40', '--'];
    const child = runTimed(`
const { waitAsync, notify } = require(${syncPath});
const words = new Int32Array(new SharedMemory('vt_life_nproc_' + process.pid, 4096, true).buffer);
const pending = [];
for (let i = 0; i < 200; i++) pending.push(waitAsync(words, 0, 0, 5000));
Atomics.store(words, 0, 1);
notify(words, 0);
Promise.allSettled(pending).then((settled) => {
  const refused = settled.filter((each) => each.status === 'rejected');
  const texts = [...new Set(refused.map((each) => each.reason.message.replace(/\\(ERROR: .*\\)/, '(ERROR: ...)')))];
  process.stdout.write(JSON.stringify([refused.length > 0, settled.length - refused.length > 0, texts]));
});`, { prefix });
    assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
    assert.deepStrictEqual(JSON.parse(child.stdout), [true, true, ['waitAsync: could not start a waiter (ERROR: ...)']]);
  });
});
