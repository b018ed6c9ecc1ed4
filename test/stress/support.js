'use strict';
// Shared bits of the stress files: fixture processes that talk in lines,
// seeded randomness, and the kernel's own account of sections and locks.
const assert = require('node:assert');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const fixtures = path.join(__dirname, 'fixtures');

// Every holder read-locks this byte of its section (see section_lifetime_posix.h).
const HOLDER_BYTE = String(2n ** 62n);

// xorshift32: small, and a seed printed with a failure replays the run.
function randomSource(seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 2 ** 32;
  };
  next.int = (n) => Math.floor(next() * n);
  next.pick = (list) => list[next.int(list.length)];
  return next;
}

function newSeed() {
  return Number(process.env.VESNARA_STRESS_SEED) || (Math.random() * 2 ** 32) >>> 0 || 1;
}

// Starts a fixture with one JSON argument. `lines()` resolves to every line of
// its stdout so far; `next(prefix)` to the first new line that starts so.
function startFixture(file, config, { execArgv = ['--expose-gc'], ...options } = {}) {
  const child = spawn(process.execPath, [...execArgv, path.join(fixtures, file), JSON.stringify(config)],
    { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const state = { out: '', err: '', waiters: [], seen: 0 };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const wake = () => {
    for (const waiter of state.waiters.slice()) waiter();
  };
  child.stdout.on('data', (chunk) => { state.out += chunk; wake(); });
  child.stderr.on('data', (chunk) => { state.err += chunk; });
  child.stdin.on('error', () => {});
  // 'close', not 'exit': the last lines can still be in the pipe when the
  // process has exited, and a report read too early is missing.
  const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const done = closed.then((result) => {
    wake();
    return { ...result, stdout: state.out, stderr: state.err };
  });
  let ended = false;
  done.then(() => { ended = true; wake(); });
  child.done = done;
  child.stderrText = () => state.err;
  child.next = (prefix) => new Promise((resolve, reject) => {
    const look = () => {
      const lines = state.out.split('\n');
      for (let i = state.seen; i < lines.length - 1; i++) {
        if (lines[i].startsWith(prefix)) {
          state.seen = i + 1;
          state.waiters.splice(state.waiters.indexOf(look), 1);
          resolve(lines[i].slice(prefix.length).trim());
          return;
        }
      }
      if (ended) {
        state.waiters.splice(state.waiters.indexOf(look), 1);
        reject(new Error(`${file} ended before "${prefix}": ${state.err || state.out.slice(-500)}`));
      }
    };
    state.waiters.push(look);
    look();
  });
  child.send = (line) => child.stdin.write(`${line}\n`);
  return child;
}

// Resolves with the fixture's last report once it has exited cleanly.
async function finished(child, label) {
  const result = await child.done;
  if (result.code !== 0) {
    throw new Error(`${label} exited with ${result.code ?? result.signal}: ${result.stderr}`);
  }
  const report = result.stdout.split('\n').filter((line) => line.startsWith('report ')).pop();
  return report && JSON.parse(report.slice('report '.length));
}

function shmEntries(prefix) {
  return fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith(prefix));
}

// Holder locks the kernel has on an inode of /dev/shm right now.
function holderLocks(inode) {
  return fs.readFileSync('/proc/locks', 'utf8').split('\n')
    .filter((line) => line.includes(`:${inode} `) && line.includes(' READ ') && line.endsWith(` ${HOLDER_BYTE}`))
    .length;
}

// A killed process's locks go when the kernel has finished tearing it down,
// which can be a little after its parent hears of its death.
async function waitForHolderLocks(inode, count) {
  const deadline = Date.now() + 10000;
  while (holderLocks(inode) !== count) {
    if (Date.now() > deadline) throw new Error(`inode ${inode}: ${holderLocks(inode)} holder locks, expected ${count}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs `processes` churners against three names that a holder keeps with a
// sentinel, plus one name nobody keeps, and checks what every churner and the
// holder saw: one close line per close and nothing else, every sentinel, every
// increment. Returns the holder, still running, and the churners' reports.
async function churnOnHeldNames({ prefix, processes, iterations, size, seed }) {
  const held = [0, 1, 2].map((k) => `${prefix}_held${k}`);
  const sentinels = held.map((_, k) => 0x5e470000 + k);
  const unheld = `${prefix}_free`;
  const holder = startFixture('holder.js', { names: held, size, create: true, sentinels, seed });
  await holder.next('ready');
  const churners = Array.from({ length: processes }, (_, slot) => startFixture('churner.js', {
    held, sentinels, unheld, slot, iterations, size, seed: seed + slot,
  }));
  const reports = await Promise.all(churners.map((child, slot) => finished(child, `churner ${slot} (seed ${seed})`)));
  for (const [slot, child] of churners.entries()) {
    const lines = (await child.done).stdout.split(/\r?\n/).filter((line) => line && !line.startsWith('report '));
    assert.deepStrictEqual(lines, Array(reports[slot].closes).fill('Shared Memory closed '), `churner ${slot}`);
  }
  holder.send('report');
  const { words } = JSON.parse(await holder.next('report'));
  held.forEach((name, k) => {
    assert.strictEqual(words[k][0], sentinels[k], name);
    assert.deepStrictEqual(words[k].slice(1, 1 + processes), reports.map((report) => report.added[k]), `${name} (seed ${seed})`);
  });
  return { holder, held, unheld, reports };
}

module.exports = {
  randomSource, newSeed, startFixture, finished, shmEntries, holderLocks, waitForHolderLocks, sleep,
  churnOnHeldNames,
};
