'use strict';
// What only Windows shows of vesnara/sync: the named objects of a word's
// waits, what they cost a 32-bit process, and what another process can do to
// them (hold a word's lock, write its list).
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawn } = require('child_process');
const { root, uniqueName, runChild, startChild, firstLine, exited, notifyAll } = require('./helpers');
const { objectsOf, openList } = require('./win32-objects');

const windows = process.platform === 'win32';
const onlyWindows = !windows && 'Windows only';
const { SharedMemory } = require(root);
const { wait, waitAsync, notify } = require(path.join(root, 'sync'));
const syncPath = JSON.stringify(path.join(root, 'sync'));
const holderPath = process.env.VESNARA_LOCK_HOLDER;
// A node.exe of the other architecture, with the module built for it.
const otherNode = process.env.VESNARA_OTHER_NODE;
const otherBinary = process.env.VESNARA_OTHER_BINARY;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function section(bytes = 4096) {
  const name = uniqueName('vt_wsync');
  return { name, words: new Int32Array(new SharedMemory(name, bytes, true).buffer) };
}

// Whether the word's list still exists, once our own waits have let it go.
async function listGone(objects) {
  for (let tries = 0; tries < 200; tries++) {
    const list = openList(objects);
    if (list === null) return true;
    list[Symbol.dispose]();
    await sleep(10);
  }
  return false;
}


// Counts the MiB of address space that 1 MiB views can still take, up to `cap`.
const probeSource = `
function freeMiB(cap = 4096) {
  const held = [];
  try {
    while (held.length < cap) held.push(new SharedMemory('vt_probe_' + process.pid + '_' + held.length, 1 << 20, true));
  } catch {}
  for (const memory of held) memory[Symbol.dispose]();
  return held.length;
}`;

function runJson(source) {
  const child = runChild(`const { wait, waitAsync, notify } = require(${syncPath});\n${probeSource}\n${source}`);
  assert.strictEqual(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

describe('the objects of a word\'s waits', { skip: onlyWindows }, () => {
  it('exist while a wait is pending, under the names every process derives, and go with the last wait', async () => {
    const { name, words } = section();
    const objects = objectsOf(name, 12);
    assert.strictEqual(openList(objects), null);
    assert.strictEqual(notify(words, 3), 0);
    // A notify on a word that nobody waits on keeps nothing.
    assert.strictEqual(openList(objects), null);

    const pending = waitAsync(words, 3, 0);
    // "Local\x" is the section "x", and its waits meet.
    const local = new Int32Array(new SharedMemory(`Local\\${name}`, 4096, false).buffer);
    const other = waitAsync(local, 3, 0);
    const list = openList(objects);
    assert.ok(list, 'no list while waits are pending');
    // A count, three words of its own, then (process, number) for each waiter.
    const entries = new Uint32Array(list.buffer);
    assert.deepStrictEqual([entries[0], entries[4], entries[6]], [2, process.pid, process.pid]);
    assert.ok(entries[5] < entries[7], 'listed oldest first');
    list[Symbol.dispose]();

    assert.strictEqual(await notifyAll(notify, words, 3, 2), 2);
    assert.deepStrictEqual(await Promise.all([pending, other]), ['ok', 'ok']);
    assert.ok(await listGone(objects), 'the list outlived its waits');
    assert.strictEqual(wait(words, 3, 0, 20), 'timed-out');
    assert.ok(await listGone(objects), 'the list outlived a timed-out wait');
  });

  it('cost nothing once their waits are over: tens of thousands of words, thousands of disposed sections', (t) => {
    // A first round before the count: the wait threads it starts, and the
    // heap it grows, are what one round costs while it runs; the rest must
    // cost nothing more.
    const figures = runJson(`
(async () => {
  const words = new Int32Array(new SharedMemory('vt_words_' + process.pid, 20000 * 4, true).buffer);
  const rounds = async (first, count) => {
    for (let round = first; round < first + count; round++) {
      const sections = Array.from({ length: 100 }, (_, i) => new SharedMemory('vt_gone_' + process.pid + '_' + round + '_' + i, 4096, true));
      const results = await Promise.all(sections.map((memory) => {
        const array = new Int32Array(memory.buffer);
        wait(array, 1, 0, 0);
        return waitAsync(array, 0, 0, 1);
      }));
      if (!results.every((result) => result === 'timed-out')) throw new Error(results.join());
      for (const memory of sections) memory[Symbol.dispose]();
    }
  };
  const free = async () => {
    for (let i = 0; i < 4; i++) {
      gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    return freeMiB();
  };
  for (let i = 0; i < 1000; i++) wait(words, i, 0, 0);
  await rounds(0, 1);
  const before = await free();
  for (let i = 0; i < 20000; i++) {
    if (wait(words, i, 0, 0) !== 'timed-out' || notify(words, i) !== 0) throw new Error('word ' + i);
  }
  await rounds(1, 30);
  const after = await free();
  // A large allocation still fits.
  const large = new Uint8Array(Math.min(after - 64, 256) << 20).fill(1);
  process.stdout.write(JSON.stringify({ before, after, large: large.length >> 20 }));
})();`);
    t.diagnostic(`free address space in 1 MiB views: ${figures.before} before, ${figures.after} after; then ${figures.large} MiB allocated`);
    assert.ok(figures.after >= figures.before - 16, JSON.stringify(figures));
    assert.ok(figures.large >= 128, JSON.stringify(figures));
  });

  it('leave most of a 32-bit process free while 3,000 waitAsync calls are pending on distinct words', (t) => {
    const figures = runJson(`
(async () => {
  const before = freeMiB();
  const words = new Int32Array(new SharedMemory('vt_pending_' + process.pid, 3000 * 4, true).buffer);
  const pending = Array.from({ length: 3000 }, (_, i) => waitAsync(words, i, 0));
  const during = freeMiB();
  let woken = 0;
  for (let i = 0; i < 3000; i++) woken += notify(words, i);
  const results = await Promise.all(pending);
  process.stdout.write(JSON.stringify({ before, during, woken, ok: results.filter((result) => result === 'ok').length }));
})();`);
    t.diagnostic(`free address space in 1 MiB views: ${figures.before} before, ${figures.during} with 3,000 pending`);
    assert.deepStrictEqual([figures.woken, figures.ok], [3000, 3000]);
    // Our threads cost about 2 MiB each under wine; a view per word, or a
    // host-sized stack per 63 waits, would take hundreds more.
    assert.ok(figures.during >= Math.max(150, figures.before - 160), JSON.stringify(figures));
  });
});

describe('a word whose lock another process holds', { skip: onlyWindows || (!holderPath && 'needs VESNARA_LOCK_HOLDER, which scripts/test-cross.sh builds') }, () => {
  async function holdLock(name, offset) {
    const holder = spawn(holderPath, [`${objectsOf(name, offset)}-lock`], { stdio: ['pipe', 'pipe', 'inherit'] });
    assert.strictEqual(await firstLine(holder), 'held');
    return holder;
  }

  it('holds neither waitAsync\'s caller nor a timed wait, and a notify that cannot get it fails clearly', async () => {
    const { name, words } = section();
    const listed = waitAsync(words, 3, 0);
    const holder = await holdLock(name, 12);
    // Started while the lock is taken: its thread lists it once it is free.
    const later = waitAsync(words, 3, 0);
    const timed = waitAsync(words, 3, 0, 100);
    assert.strictEqual(wait(words, 3, 0, 100), 'timed-out');
    assert.strictEqual(await timed, 'timed-out');
    assert.throws(() => notify(words, 3), /^Error: notify: could not wake \(ERROR: .+\)$/);
    assert.strictEqual(holder.exitCode, null, 'the holder let go before the waits ended');
    holder.stdin.end();
    assert.deepStrictEqual(await exited(holder), { code: 0, signal: null });
    assert.strictEqual(await notifyAll(notify, words, 3, 2), 2);
    assert.deepStrictEqual(await Promise.all([listed, later]), ['ok', 'ok']);
  });

  it('is taken over when its holder dies holding it', async () => {
    const { name, words } = section();
    const holder = await holdLock(name, 0);
    holder.kill();
    await exited(holder);
    assert.strictEqual(wait(words, 0, 0, 20), 'timed-out');
    const pending = waitAsync(words, 0, 0);
    assert.strictEqual(await notifyAll(notify, words, 0, 1), 1);
    assert.strictEqual(await pending, 'ok');
  });
});

describe('a corrupted waiter list', { skip: onlyWindows }, () => {
  it('costs wakes at most, never a crash', () => {
    const name = uniqueName('vt_wsync');
    const words = new Int32Array(new SharedMemory(name, 4096, true).buffer);
    const cases = [
      ['a count far past the end', (list) => { list[0] = 0x100000; }],
      ['a negative count', (list) => { list[0] = -4; }],
      ['a full list of waiters that never were', (list) => { list[0] = 8191; list.fill(-1, 2); }],
      ['entries of processes that are gone', (list) => { list[0] = 3; list.fill(0x7ffffff0, 2, 8); }],
    ];
    const indices = cases.map((_, i) => i + 1);
    const lists = indices.map((index) => `${objectsOf(name, index * 4)}-list`);
    const results = runJson(`
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 4096, false).buffer);
const lists = ${JSON.stringify(lists)};
const corrupt = [${cases.map(([, write]) => write.toString()).join(', ')}];
const out = [];
(async () => {
  for (let i = 0; i < lists.length; i++) {
    const index = i + 1;
    const list = new SharedMemory(lists[i], 64 * 1024, true);
    const counts = new Int32Array(list.buffer);
    corrupt[i](counts);
    const first = notify(words, index);
    const timed = [wait(words, index, 0, 20), await waitAsync(words, index, 0, 20)];
    const pending = waitAsync(words, index, 0);
    const count = counts[0];
    let woken = 0;
    for (let tries = 0; woken < 1 && tries < 200; tries++) woken += notify(words, index);
    out.push([first, ...timed, count, woken, await pending]);
    list[Symbol.dispose]();
  }
  process.stdout.write(JSON.stringify(out));
})();`);
    cases.forEach(([what], i) => {
      assert.deepStrictEqual(results[i], [0, 'timed-out', 'timed-out', 1, 1, 'ok'], what);
    });
    assert.strictEqual(words[0], 0);
  });

  it('that is too small to be one fails the waits and wakes on its word', () => {
    const { name, words } = section();
    const small = new SharedMemory(`${objectsOf(name, 0)}-list`, 16, true);
    assert.throws(() => wait(words, 0, 0, 20), /^Error: wait: could not wait \(ERROR: .+\)$/);
    assert.throws(() => notify(words, 0), /^Error: notify: could not wake \(ERROR: .+\)$/);
    small[Symbol.dispose]();
    assert.strictEqual(wait(words, 0, 0, 20), 'timed-out');
  });
});

describe('the waiters of one word', { skip: onlyWindows }, () => {
  it('fill further lists past 8,190, oldest first; killed waiters give their places back', async () => {
    const { name, words } = section();
    const child = startChild(`
const { waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 4096, false).buffer);
for (let i = 0; i < 100; i++) waitAsync(words, 0, 0);
console.log('ready');`);
    assert.strictEqual(await firstLine(child), 'ready');
    child.kill('SIGKILL');
    await exited(child);
    const pending = Array.from({ length: 10000 }, () => waitAsync(words, 0, 0));
    const ended = pending.map(() => null);
    pending.forEach((promise, i) => promise.then((result) => { ended[i] = result; }));
    // The killed child's entries, the oldest, made room in the first list.
    const objects = objectsOf(name, 0);
    const lists = [new SharedMemory(`${objects}-list`, 64 * 1024, false), new SharedMemory(`${objects}-list1`, 64 * 1024, false)];
    const [first, second] = lists.map((list) => new Uint32Array(list.buffer));
    assert.deepStrictEqual([first[0], second[0]], [8190, 1810]);
    assert.ok(first.subarray(4, 4 + 2 * 8190).every((word, i) => i % 2 === 1 || word === process.pid), 'a killed waiter kept its place');
    for (const list of lists) list[Symbol.dispose]();

    assert.strictEqual(notify(words, 0, 8190), 8190);
    assert.ok((await Promise.all(pending.slice(0, 8190))).every((result) => result === 'ok'));
    await sleep(200);
    assert.ok(ended.slice(8190).every((result) => result === null), 'a younger waiter woke first');
    assert.strictEqual(notify(words, 0), 1810);
    assert.ok((await Promise.all(pending.slice(8190))).every((result) => result === 'ok'));
  });
});

describe('wakes racing timeouts across processes', { skip: onlyWindows }, () => {
  it('are counted by notify exactly as the waits that end with \'ok\'', async (t) => {
    const { name, words } = section();
    // The word never changes, so each 'ok' is one of notify's wakes.
    const waiter = (blocking) => startChild(`
const { wait, waitAsync } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 4096, false).buffer);
let ok = 0, timedOut = 0;
const count = (result) => { if (result === 'ok') ok++; else if (result === 'timed-out') timedOut++; else throw new Error(result); };
const loop = async (i) => { for (let round = 0; Atomics.load(words, 1) === 0; round++) count(await waitAsync(words, 0, 0, 1 + ((round * 7 + i) % 15))); };
console.log('ready');
if (${blocking}) {
  for (let round = 0; Atomics.load(words, 1) === 0; round++) count(wait(words, 0, 0, 1 + (round % 15)));
  console.log(JSON.stringify({ ok, timedOut }));
} else {
  Promise.all([0, 1, 2, 3].map(loop)).then(() => console.log(JSON.stringify({ ok, timedOut })));
}`);
    const children = [waiter(false), waiter(false), waiter(true)];
    const outputs = children.map((child) => {
      let text = '';
      child.stdout.on('data', (chunk) => { text += chunk; });
      return exited(child).then((status) => ({ status, text }));
    });
    await Promise.all(children.map((child) => new Promise((resolve) => child.stdout.once('data', resolve))));
    let woken = 0;
    for (let i = 0; i < 3000; i++) {
      woken += notify(words, 0, 1 + (i % 3));
      if (i % 50 === 49) await sleep(1);
    }
    Atomics.store(words, 1, 1);
    const ends = (await Promise.all(outputs)).map(({ status, text }) => {
      assert.deepStrictEqual(status, { code: 0, signal: null }, text);
      return JSON.parse(text.trim().split(/\r?\n/).pop());
    });
    const ok = ends.reduce((sum, end) => sum + end.ok, 0);
    const timedOut = ends.reduce((sum, end) => sum + end.timedOut, 0);
    t.diagnostic(`${woken} woken by notify, ${ok} 'ok', ${timedOut} 'timed-out'`);
    assert.ok(woken > 100 && timedOut > 100, `too few of either to race: ${woken} woken, ${timedOut} timed out`);
    assert.strictEqual(ok, woken);
  });
});

describe('x86 and x64 processes', { skip: onlyWindows || (!(otherNode && otherBinary) && 'needs VESNARA_OTHER_NODE and VESNARA_OTHER_BINARY, which scripts/test-cross.sh sets in the x64 leg') }, () => {
  it('take turns on one word, each waking the other', async () => {
    const { name, words } = section();
    const rounds = 200;
    // Its standard streams do not reach us under wine: it answers through the section.
    const child = spawn(otherNode, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait, notify } = require(${syncPath});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 4096, false).buffer);
words[2] = process.arch === 'ia32' ? 32 : 64;
for (let i = 0; i < ${rounds}; i++) {
  for (let seen; (seen = Atomics.load(words, 0)) !== 2 * i + 1;) {
    if (wait(words, 0, seen, 10000) === 'timed-out') process.exit(1);
  }
  Atomics.store(words, 0, 2 * i + 2);
  notify(words, 0);
}`], { env: { ...process.env, VESNARA_BINARY: otherBinary }, stdio: 'ignore' });
    for (let i = 0; i < rounds; i++) {
      Atomics.store(words, 0, 2 * i + 1);
      notify(words, 0);
      for (let seen; (seen = Atomics.load(words, 0)) !== 2 * i + 2;) {
        assert.notStrictEqual(await waitAsync(words, 0, seen, 10000), 'timed-out', `round ${i}`);
      }
    }
    assert.deepStrictEqual(await exited(child), { code: 0, signal: null });
    assert.strictEqual(words[2], process.arch === 'ia32' ? 64 : 32);
  });
});
