'use strict';
// The two ends of the round-trip measures between Node processes:
//   node bench/syncpair.js lead <how> <name> <trips> <rounds> [<echo cpu>]
// starts the echo itself (on <echo cpu> when the driver pins the lead) and
// prints {"roundTrip": [ns, ...]}, one figure per round after a warm-up round.
// <how>: wait, waitAsync (on word 0 of the section <name>), socket (a Unix
// socket) or ipc (child_process messages). After waitAsync the output also
// names the way this process waited asynchronously ("method").
//   node bench/syncpair.js lead notify <name> <calls> <rounds>
// times notify on a word nobody waits on, after one waitAsync has settled the
// way of waiting: {"notify": [ns per call, ...], "method": ...}.
const net = require('net');
const path = require('path');
const { fork } = require('child_process');
const { SharedMemory } = require('..');
const { wait, waitAsync, notify } = require('../sync');

const [role, how, name, tripsText, roundsText, echoCpu] = process.argv.slice(2);
const trips = Number(tripsText);
const rounds = Number(roundsText);
const total = (rounds + 1) * trips;
const now = () => Number(process.hrtime.bigint());

// The way of waiting asynchronously that this process took, where the binary says.
function method() {
  const binary = process.env.VESNARA_BINARY || path.join(__dirname, '..', 'build', 'Release', 'vesnara.node');
  const reported = require(binary)[Symbol.for('vesnara.sync')].method;
  return typeof reported === 'function' ? reported() : null;
}

// Set once the lead has had all its answers; an echo that ends before is a failure, not a hang.
let finished = false;

async function lead(send, answered) {
  const roundTrip = [];
  let value = 1;
  for (let round = -1; round < rounds; round++) {
    const start = now();
    for (let i = 0; i < trips; i++, value += 2) {
      send(value);
      await answered(value);
    }
    if (round >= 0) roundTrip.push((now() - start) / trips);
  }
  finished = true;
  return roundTrip;
}

function startEcho(extra = {}) {
  const args = ['echo', how, name, tripsText, roundsText];
  const options = { stdio: ['inherit', 'inherit', 'inherit', 'ipc'], ...extra };
  const echo = echoCpu
    ? fork(path.join(__dirname, 'pinned.js'), [echoCpu, __filename, ...args], options)
    : fork(__filename, args, options);
  echo.once('exit', (code, signal) => {
    if (finished) return;
    process.stderr.write(`syncpair: the ${how} echo ended before the lead had its answers (${signal || `exit code ${code}`})\n`);
    process.exit(1);
  });
  return echo;
}

async function main() {
  if (how === 'wait' || how === 'waitAsync') {
    const words = new Int32Array(new SharedMemory(name, 64, role === 'lead').buffer);
    if (role === 'echo') {
      for (let value = 1; value < 2 * total; value += 2) {
        let seen;
        while ((seen = Atomics.load(words, 0)) !== value) {
          if (how === 'wait') wait(words, 0, seen);
          else await waitAsync(words, 0, seen);
        }
        Atomics.store(words, 0, value + 1);
        notify(words, 0);
      }
      return;
    }
    const echo = startEcho();
    const send = (value) => {
      Atomics.store(words, 0, value);
      notify(words, 0);
    };
    const answered = how === 'wait'
      ? (value) => { while (Atomics.load(words, 0) === value) wait(words, 0, value); }
      : async (value) => { while (Atomics.load(words, 0) === value) await waitAsync(words, 0, value); };
    const roundTrip = await lead(send, answered);
    await new Promise((resolve) => (echo.exitCode !== null ? resolve() : echo.once('exit', resolve)));
    return how === 'waitAsync' ? { roundTrip, method: method() } : { roundTrip };
  }
  if (how === 'notify') {
    const words = new Int32Array(new SharedMemory(name, 64, true).buffer);
    const pending = waitAsync(words, 0, 0);
    while (notify(words, 0) === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    await pending;
    const each = [];
    for (let round = -1; round < rounds; round++) {
      const start = now();
      for (let i = 0; i < trips; i++) notify(words, 0);
      if (round >= 0) each.push((now() - start) / trips);
    }
    return { notify: each, method: method() };
  }
  if (how === 'socket') {
    if (role === 'echo') {
      const socket = net.connect(name);
      socket.setNoDelay(true);
      socket.on('data', (chunk) => socket.write(chunk));
      socket.on('end', () => socket.end());
      return;
    }
    let connected;
    const server = net.createServer((socket) => connected(socket));
    await new Promise((resolve) => server.listen(name, resolve));
    const accepted = new Promise((resolve) => { connected = resolve; });
    const echo = startEcho();
    const socket = await accepted;
    let pending = null;
    socket.on('data', () => pending());
    const roundTrip = await lead(() => socket.write('x'), () => new Promise((resolve) => { pending = resolve; }));
    socket.end();
    server.close();
    await new Promise((resolve) => (echo.exitCode !== null ? resolve() : echo.once('exit', resolve)));
    return { roundTrip };
  }
  if (how === 'ipc') {
    if (role === 'echo') {
      let left = total;
      process.on('message', (value) => {
        process.send(value);
        if (--left === 0) process.disconnect();
      });
      return;
    }
    const echo = startEcho();
    let pending = null;
    echo.on('message', () => pending());
    const roundTrip = await lead((value) => echo.send(value), () => new Promise((resolve) => { pending = resolve; }));
    await new Promise((resolve) => (echo.exitCode !== null ? resolve() : echo.once('exit', resolve)));
    return { roundTrip };
  }
  throw new Error(`no way ${how}`);
}

main().then((result) => {
  if (result) process.stdout.write(`${JSON.stringify(result)}\n`);
});
