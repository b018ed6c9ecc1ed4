'use strict';
// On Windows, each wake that notify counts ends exactly one live wait: under
// load, while another process takes the word's lock 1 ms at a time, beside
// disposes, timeouts and ending workers, and when notifiers are killed
// part-way through. The word never changes, so each 'ok' is a counted wake.
// The stress leg runs these longer (VESNARA_WAKES_SECONDS, _KILLS, _WAITERS).
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { root, moduleFile, uniqueName, firstLine, exited } = require('./helpers');
const { objectsOf, listed } = require('./win32-objects');

const onlyWindows = process.platform !== 'win32' && 'Windows only';
const { SharedMemory } = require(root);
const { wait, waitAsync, notify } = require(path.join(root, 'sync'));
const holderPath = process.env.VESNARA_LOCK_HOLDER;
const needsHolder = !holderPath && 'needs VESNARA_LOCK_HOLDER, which scripts/test-cross.sh builds';
const SECONDS = Number(process.env.VESNARA_WAKES_SECONDS) || 2;
const KILLS = Number(process.env.VESNARA_WAKES_KILLS) || 6;
const WAITERS = Number(process.env.VESNARA_WAKES_WAITERS) || 2000;
// How far past its deadline a timed-out wait may settle: wine on two busy
// cores, not the design, sets this.
const LATE_MS = 2000;
const waker = path.join(__dirname, 'fixtures', 'win32-waker.js');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sum = (values) => values.reduce((total, value) => total + value, 0);

function section() {
  const name = uniqueName('vt_wakes');
  const memory = new SharedMemory(name, 4096, true);
  return { name, memory, words: new Int32Array(memory.buffer) };
}

// Wakers still running when a test ends (it failed) are killed.
const running = new Set();

function startWaker(config) {
  const child = spawn(process.execPath, [waker, JSON.stringify(config)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { err += chunk; });
  child.ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, out, err })));
  running.add(child);
  child.ended.then(() => running.delete(child));
  return child;
}

afterEach(() => {
  for (const child of running) child.kill('SIGKILL');
});

async function report(child, label) {
  const { code, signal, out, err } = await child.ended;
  assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, `${label}: ${err}`);
  return JSON.parse(out.trim().split(/\r?\n/).pop());
}

// Until word `index` reaches `count`: the wakers started so far have begun.
async function started(words, index, count) {
  for (const deadline = Date.now() + 60000; Atomics.load(words, index) < count;) {
    assert.ok(Date.now() < deadline, 'a waker did not start');
    await sleep(10);
  }
}

// Tells the wakers to stop and wakes what is left until they have all ended;
// returns the wakes it counted. A wait that no wake can reach any more keeps
// its process, and fails this.
async function drain(words, children, label, quiet = 0) {
  Atomics.store(words, 1, 1);
  // A wake handed on after this started could find every waiter woken.
  await started(words, 4, quiet);
  let counted = 0;
  let running = children.length;
  for (const child of children) child.ended.then(() => { running--; });
  for (const deadline = Date.now() + 30000; running > 0;) {
    assert.ok(Date.now() < deadline, `${label}: ${running} processes still wait, their waits stranded`);
    counted += notify(words, 0);
    await sleep(20);
  }
  return counted;
}

async function takeLock(name, ...options) {
  const holder = spawn(holderPath, [`${objectsOf(name, 0)}-lock`, ...options], { stdio: ['pipe', 'pipe', 'inherit'] });
  assert.strictEqual(await firstLine(holder), 'held');
  return holder;
}

async function letGo(holder) {
  holder.stdin.end();
  assert.deepStrictEqual(await exited(holder), { code: 0, signal: null });
}

// The entries listed twice, read with the lock held. A wait of ours takes the
// lock first, and so mends what a killed holder left, which the fixture does
// not; what that wait ends with is returned too.
async function duplicates(name, words) {
  const result = wait(words, 0, 0, 20);
  const holder = await takeLock(name);
  const entries = listed(objectsOf(name, 0));
  await letGo(holder);
  const seen = new Set();
  return { ok: result === 'ok' ? 1 : 0, twice: entries.filter((entry) => seen.size === seen.add(entry).size) };
}

// What the notifiers that were killed counted for sure, and what the calls
// they died in asked for at most.
function killedCounts(words, slots) {
  const at = Array.from({ length: slots }, (_, slot) => 64 + 2 * slot);
  return { counted: sum(at.map((index) => words[index])), inFlight: sum(at.map((index) => words[index + 1])) };
}

describe('the wake ledger', { skip: onlyWindows }, () => {
  const waiter = (mix) => ({ role: 'waiter', pool: 0, timed: 4, longest: 15, notifies: true, ...mix });
  const blocker = { role: 'blocker', longest: 15, notifies: true };
  const cases = [
    ['two processes looping wait and notify', { wakers: [waiter(), waiter()] }],
    ['six processes mixing asynchronous, blocking and worker waits', {
      wakers: [waiter({ workers: true }), waiter(), waiter({ workers: true }), waiter({ pool: 2 }), blocker, blocker],
    }],
    ['a process taking the lock 1 ms at a time', { wakers: [waiter(), waiter(), blocker], hammer: true }],
    ['disposes, ending workers and killed notifiers, at random', {
      wakers: [waiter({ pool: 30, disposes: true, workers: true, longest: 40 }),
        waiter({ pool: 30, disposes: true, longest: 40 }), waiter({ workers: true, longest: 40 }), blocker],
      kills: KILLS,
    }],
  ];
  for (const [label, { wakers, hammer = false, kills = 0 }] of cases) {
    it(`${label}: 'ok' results equal the counted wakes`, { skip: (hammer || kills > 0) && needsHolder }, async (t) => {
      const { name, words } = section();
      const seed = Math.floor(Math.random() * 2 ** 31);
      const children = wakers.map((config, i) => startWaker({ ...config, name, seed: seed + i }));
      await started(words, 3, children.length);
      const holder = hammer ? await takeLock(name, 'hammer') : null;
      const begun = Date.now();
      let extraOk = 0;
      const twice = [];
      let slots = 0;
      // Notifiers killed at random moments, while everything else goes on.
      for (; slots < kills; slots++) {
        const notifier = startWaker({ role: 'notifier', name, seed: seed + 100 + slots, slot: slots, most: 3, pauseMs: 1 });
        await started(words, 2, slots + 1);
        await sleep(5 + Math.random() * 100);
        notifier.kill('SIGKILL');
        await notifier.ended;
        const seen = await duplicates(name, words);
        extraOk += seen.ok;
        twice.push(...seen.twice);
      }
      await sleep(Math.max(0, SECONDS * 1000 - (Date.now() - begun)));
      if (holder) await letGo(holder);
      const drained = await drain(words, children, label, wakers.length);
      const reports = await Promise.all(children.map((child, i) => report(child, `${label}, waker ${i}`)));
      const killed = killedCounts(words, slots);
      const counted = drained + killed.counted + sum(reports.map((end) => end.counted));
      const ok = extraOk + sum(reports.map((end) => end.ok));
      const figure = (key) => sum(reports.map((end) => end[key]));
      const late = Math.max(...reports.map((end) => end.late));
      t.diagnostic(`${label}: ${counted} counted (up to ${killed.inFlight} more in killed calls), ${ok} 'ok', ` +
        `${figure('timedOut')} 'timed-out', ${figure('rejected')} rejected, ${figure('terminated')} workers ended, ` +
        `${slots} notifiers killed; latest timeout ${late} ms past its deadline; seed ${seed}`);
      // An ending worker can take an 'ok' with it untold, and a killed
      // notifier a count; nothing else can.
      assert.ok(ok >= counted - figure('terminated') && ok <= counted + killed.inFlight,
        `${ok} 'ok' for ${counted} counted wakes, seed ${seed}`);
      assert.ok(figure('timedOut') > 0, 'no wait timed out: nothing raced');
      assert.ok(late < LATE_MS, `a timeout settled ${late} ms late`);
      assert.deepStrictEqual(twice, [], 'a waiter listed twice after a kill');
    });
  }
});

describe('notifiers killed part-way through', { skip: onlyWindows || needsHolder }, () => {
  it('strand no wait, count none twice and leave no entry twice', async (t) => {
    const { name, memory, words } = section();
    // Waits left at the end, stranded, are let go of, so that the file ends.
    t.after(() => memory[Symbol.dispose]());
    let outstanding = 0;
    let ok = 0;
    let stopping = false;
    // Each wait that ends starts another, so that every kill finds waiters.
    const arm = () => {
      outstanding++;
      waitAsync(words, 0, 0).then((result) => {
        assert.strictEqual(result, 'ok');
        ok++;
        outstanding--;
        if (!stopping) arm();
      }, () => {});
    };
    for (let i = 0; i < WAITERS; i++) arm();
    const seed = Math.floor(Math.random() * 2 ** 31);
    const twice = [];
    for (let slot = 0; slot < KILLS; slot++) {
      // Large batches, then single wakes, which move the whole list.
      const notifier = startWaker({ role: 'notifier', name, seed: seed + slot, slot, most: slot % 2 === 0 ? 64 : 1 });
      await started(words, 2, slot + 1);
      await sleep(5 + Math.random() * 60);
      notifier.kill('SIGKILL');
      await notifier.ended;
      const seen = await duplicates(name, words);
      ok += seen.ok;
      twice.push(...seen.twice);
    }
    stopping = true;
    await sleep(500);
    const killed = killedCounts(words, KILLS);
    let drained = 0;
    for (let tries = 0; outstanding > 0 && tries < 500; tries++) {
      drained += notify(words, 0);
      await sleep(20);
    }
    t.diagnostic(`${KILLS} notifiers killed among ${WAITERS} waits: ${killed.counted + drained} counted ` +
      `(up to ${killed.inFlight} more in killed calls), ${ok} 'ok', ${outstanding} never ended; seed ${seed}`);
    assert.strictEqual(outstanding, 0, 'waits stranded');
    const counted = killed.counted + drained;
    assert.ok(ok >= counted && ok <= counted + killed.inFlight, `${ok} 'ok' for ${counted} counted wakes`);
    assert.deepStrictEqual(twice, [], 'a waiter listed twice after a kill');
  });
});

describe('a wait that no longer wants its wake', { skip: onlyWindows }, () => {
  it('hands it on when its buffer is let go of while another process notifies', async (t) => {
    const { name, words } = section();
    const memory = new SharedMemory(name, 4096, false);
    const array = new Int32Array(memory.buffer);
    // Older than the waits elsewhere, so that the notifies reach them first.
    const doomed = Array.from({ length: 2000 }, () => waitAsync(array, 0, 0).then(() => 'ok', (error) => {
      assert.match(error.message, /let go of/);
      return 'rejected';
    }));
    // Enough of them, and notifies slow enough, that a wake handed on finds
    // one still waiting: with none left, nobody could take it.
    const live = startWaker({ role: 'waiter', name, seed: 1, pool: 600, timed: 0 });
    await started(words, 3, 1);
    const notifier = startWaker({ role: 'notifier', name, seed: 2, slot: 0, most: 1, pauseMs: 1 });
    await started(words, 2, 1);
    await sleep(20 + Math.random() * 60);
    memory[Symbol.dispose]();
    const results = await Promise.all(doomed);
    // The wakes our waits got are handed on under the hold that unlists them.
    const ours = `${process.pid}:`;
    for (let tries = 0; listed(objectsOf(name, 0)).some((entry) => entry.startsWith(ours)); tries++) {
      assert.ok(tries < 1000, 'waits let go of stay listed');
      await sleep(10);
    }
    // The list is read without the lock: the hold that took the last of them
    // off may still be handing their wakes on.
    await sleep(300);
    const drained = await drain(words, [live, notifier], 'dispose');
    const { ok } = await report(live, 'live waiter');
    await report(notifier, 'notifier');
    const here = results.filter((result) => result === 'ok').length;
    const counted = drained + words[64];
    t.diagnostic(`${counted} counted, ${here} 'ok' here before the dispose, ${2000 - here} rejected, ${ok} 'ok' elsewhere`);
    assert.ok(2000 - here > 0, 'nothing was let go of while waiting');
    assert.strictEqual(here + ok, counted);
  });

  it('in a worker that keeps its place across slices goes to the oldest waiter', async () => {
    const { name, words } = section();
    const { Worker } = require('worker_threads');
    for (let round = 0; round < 3; round++) {
      const worker = new Worker(`
const { parentPort } = require('worker_threads');
const { SharedMemory } = require(${JSON.stringify(root)});
const { wait } = require(${JSON.stringify(path.join(root, 'sync'))});
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 4096, false).buffer);
parentPort.postMessage('waiting');
parentPort.postMessage(wait(words, 0, 0, 20000));`, { eval: true });
      const messages = [];
      worker.on('message', (message) => messages.push(message));
      while (messages.length === 0) await sleep(10);
      // Several slices go by before a younger waiter comes.
      await sleep(300);
      const younger = waitAsync(words, 0, 0);
      let youngerEnded = false;
      younger.then(() => { youngerEnded = true; });
      await sleep(200);
      assert.strictEqual(notify(words, 0, 1), 1, `round ${round}`);
      await new Promise((resolve) => worker.once('exit', resolve));
      assert.deepStrictEqual(messages, ['waiting', 'ok'], `round ${round}`);
      await sleep(50);
      assert.strictEqual(youngerEnded, false, `round ${round}: the younger waiter woke first`);
      assert.strictEqual(notify(words, 0, 1), 1);
      assert.strictEqual(await younger, 'ok');
    }
  });
});

describe('two copies of the module in one process', { skip: onlyWindows }, () => {
  it('have waiters of their own, each woken once', async () => {
    const { name, words } = section();
    const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vt-copy-')), 'vesnara-copy.node');
    // Another file is another module to the loader, as a second installed version is.
    fs.copyFileSync(moduleFile, copy);
    const other = { exports: {} };
    process.dlopen(other, copy);
    const otherSync = other.exports[Symbol.for('vesnara.sync')];
    assert.ok(otherSync, 'the copy has no waits');
    const otherWords = new Int32Array(new other.exports.SharedMemory(name, 4096, false).buffer);
    for (let round = 0; round < 3; round++) {
      const ended = [];
      // Timed, should a wake never come.
      const first = waitAsync(words, 0, 0, 10000).then((result) => ended.push(['first', result]));
      const second = otherSync.waitAsync(otherWords, 0, 0, 10000).then((result) => ended.push(['second', result]));
      assert.strictEqual(notify(words, 0, 1), 1);
      await sleep(200);
      assert.deepStrictEqual(ended, [['first', 'ok']], `round ${round}`);
      assert.strictEqual(otherSync.notify(otherWords, 0, 1), 1, `round ${round}`);
      await Promise.all([first, second]);
      assert.deepStrictEqual(ended, [['first', 'ok'], ['second', 'ok']], `round ${round}`);
    }
  });
});

describe('a timeout while another process takes the lock 1 ms at a time', { skip: onlyWindows || needsHolder }, () => {
  it('settles soon after its deadline, blocking or not', async (t) => {
    const { name, words } = section();
    const holder = await takeLock(name, 'hammer');
    const late = [];
    for (let round = 0; round < 5; round++) {
      const timed = Array.from({ length: 20 }, (_, i) => {
        const timeout = 20 + 5 * i;
        const begun = performance.now();
        return waitAsync(words, 0, 0, timeout).then((result) => {
          assert.strictEqual(result, 'timed-out');
          late.push(performance.now() - begun - timeout);
        });
      });
      const begun = performance.now();
      assert.strictEqual(wait(words, 0, 0, 50), 'timed-out');
      late.push(performance.now() - begun - 50);
      await Promise.all(timed);
    }
    await letGo(holder);
    late.sort((a, b) => a - b);
    const at = (share) => Math.round(late[Math.min(late.length - 1, Math.floor(late.length * share))]);
    t.diagnostic(`${late.length} timeouts settled past their deadlines by: median ${at(0.5)} ms, p90 ${at(0.9)} ms, most ${at(1)} ms`);
    // 100 ms on a quiet machine; the bound a lock that never came free would break is 1 s.
    assert.ok(at(1) < 600, `a timeout settled ${at(1)} ms late`);
  });
});
