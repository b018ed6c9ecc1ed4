'use strict';
// The wake ledger: processes with workers, and C programs, wait, notify,
// time out, dispose and die on a few words that never change, and book every
// wake that a notify or FUTEX_WAKE counted and every wait that a wake ended.
// On such words the two books agree: a wake counted and lost, or a wait
// ended by no counted wake (a cancel that woke another), shows at once.
// VESNARA_LEDGER_MS sets how long it runs; VESNARA_STRESS_SEED its seed.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { root, moduleFile, linux, onlyLinux, uniqueName, fixtureProgram } = require('./helpers');

const { SharedMemory } = require(root);
const hidden = require(moduleFile)[Symbol.for('vesnara.sync')];
const agent = path.join(__dirname, 'fixtures', 'ledger-agent.js');
const runFor = Number(process.env.VESNARA_LEDGER_MS) || 2500;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Timeouts may come late by this much on 2 busy cores.
const lateBound = 2000;

// The C peer, built for this machine, or null.
function peer() {
  const binary = fixtureProgram('ledger-peer');
  if (!binary) return null;
  // A peer of another machine (node under an emulator) cannot run beside it.
  const probe = spawnSync(binary, [], { encoding: 'utf8' });
  return probe.status === 2 ? binary : null;
}

function ended(child) {
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { err += chunk; });
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out, err })));
}

describe('the wake ledger', { skip: onlyLinux }, () => {
  it('books each wake counted on an unchanging word as exactly one wait ended \'ok\', through timeouts, disposes, kills and C peers', async (t) => {
    const words = 8;
    const name = uniqueName('vt_ledger');
    const memory = new SharedMemory(name, (4 * words + 1) * 4, true);
    const all = new Int32Array(memory.buffer);
    const seed = Number(process.env.VESNARA_STRESS_SEED) || 1 + Math.floor(Math.random() * 1e6);
    const start = (index, workers, victim) => {
      const settings = { root, name, words, seed: seed + index, workers, victim };
      const env = { ...process.env, VESNARA_LEDGER_AGENT: JSON.stringify(settings) };
      const child = spawn(process.execPath, [agent], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      return { child, end: ended(child) };
    };
    const agents = [start(1, 2, false), start(2, 2, false)];
    const binary = peer();
    const peers = binary ? ['wait', 'wake', 'wait'].map((role, i) => {
      const child = spawn(binary, [name, String(words), role, String(seed + 10 + i)], { stdio: ['ignore', 'pipe', 'pipe'] });
      return { child, end: ended(child) };
    }) : [];
    // Victims die with waits pending, one of them in the middle of the run.
    const victims = [];
    const deadline = Date.now() + runFor;
    for (let round = 0; Date.now() < deadline; round++) {
      const victim = start(20 + round, 1, true);
      victims.push(victim);
      await sleep(Math.min(runFor / 3, Math.max(0, deadline - Date.now())));
      victim.child.kill('SIGKILL');
    }
    Atomics.store(all, words, 1);
    const guard = setTimeout(() => {
      for (const each of [...agents, ...peers]) each.child.kill('SIGKILL');
    }, 60000);
    const results = await Promise.all([...agents, ...peers].map((each) => each.end));
    await Promise.all(victims.map((each) => each.end));
    clearTimeout(guard);
    for (const result of results) assert.deepStrictEqual([result.code, result.signal], [0, null], result.err);
    const reports = results.slice(0, agents.length).map((result) =>
      JSON.parse(result.out.split('\n').filter((line) => line.startsWith('{')).pop()));
    const books = [];
    for (let at = 0; at < words; at++) {
      books.push({ counted: all[words + 1 + at], ended: all[2 * words + 1 + at], slack: all[3 * words + 1 + at] });
    }
    const total = (key) => books.reduce((sum, each) => sum + each[key], 0);
    t.diagnostic(`${hidden.method()}, seed ${seed}, ${runFor} ms, ${binary ? 'with' : 'without'} C peers: ` +
      `${total('counted')} wakes counted, ${total('ended')} waits ended by them, slack ${total('slack')}, ` +
      `latest timeout ${Math.max(...reports.map((each) => each.latest)).toFixed(1)} ms late; ` +
      `per word [counted, ended, slack]: ${JSON.stringify(books.map((each) => [each.counted, each.ended, each.slack]))}`);
    for (const [at, { counted, ended: woken, slack }] of books.entries()) {
      assert.ok(woken <= counted, `word ${at}: ${woken} waits ended 'ok' by ${counted} counted wakes: a wait woke uncounted (seed ${seed})`);
      assert.ok(counted - woken <= slack, `word ${at}: ${counted} counted wakes ended only ${woken} waits (slack ${slack}) (seed ${seed})`);
    }
    assert.ok(total('counted') > 0, 'nothing was woken');
    for (const report of reports) {
      assert.strictEqual(report.notEqual, 0, `'not-equal' for a word that held the value (seed ${seed})`);
      assert.ok(report.latest < lateBound, `a timeout came ${report.latest} ms late (seed ${seed})`);
    }
  });

  it('a dispose ends its own waits only: no other wait of the process, of another process or of a C program wakes', { skip: !Symbol.dispose && 'no Symbol.dispose' }, async () => {
    const name = uniqueName('vt_ledger_cancel');
    const memory = new SharedMemory(name, 5 * 4, true);
    const all = new Int32Array(memory.buffer);
    const binary = peer();
    const c = binary && spawn(binary, [name, '1', 'wait', '7'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const cEnd = c && ended(c);
    const other = spawn(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const { waitAsync } = require(${JSON.stringify(path.join(root, 'sync'))});
const all = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 20, false).buffer);
for (let i = 0; i < 8; i++) waitAsync(all, 0, 0, 30000).then((result) => console.log(result));
setTimeout(() => console.log('ready'), 300);`], { stdio: ['ignore', 'pipe', 'pipe'] });
    const otherEnd = ended(other);
    let otherText = '';
    other.stdout.on('data', (chunk) => { otherText += chunk; });
    const { waitAsync, notify } = require(path.join(root, 'sync'));
    try {
      const ours = [];
      let settledEarly = 0;
      for (let i = 0; i < 10; i++) ours.push(waitAsync(all, 0, 0, 30000).finally(() => { settledEarly++; }));
      await sleep(300);
      for (let round = 0; round < 60; round++) {
        const view = new SharedMemory(name, 20, false);
        const disposed = waitAsync(new Int32Array(view.buffer), 0, 0);
        await sleep(2);
        view[Symbol.dispose]();
        await assert.rejects(disposed, /let go of while waiting/);
      }
      await sleep(200);
      const cWoken = all[3];
      const otherEarly = otherText.split('\n').filter((line) => line && line !== 'ready');
      assert.deepStrictEqual([settledEarly, otherEarly.length, cWoken], [0, 0, 0],
        'waits of this process, of another process and of a C program ended before any notify');
      // Now the same waits wake, each counted once.
      let counted = 0;
      for (let tries = 0; tries < 500 && counted - all[3] < 18; tries++) {
        const woke = notify(all, 0, 1);
        counted += woke;
        if (!woke) await sleep(5);
      }
      const results = await Promise.all(ours);
      Atomics.store(all, 1, 1);
      await (cEnd || Promise.resolve());
      const otherResult = await otherEnd;
      const otherOk = otherResult.out.split('\n').filter((line) => line === 'ok').length;
      assert.strictEqual(results.filter((result) => result === 'ok').length + otherOk + all[3], counted + all[2]);
      assert.deepStrictEqual([results.length, otherOk], [10, 8]);
    } finally {
      Atomics.store(all, 1, 1);
      other.kill('SIGKILL');
    }
  });
});
