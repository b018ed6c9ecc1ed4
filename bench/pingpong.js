'use strict';
// The two ends of the cross-process latency measure, over a section that the
// driver made: `echo` answers every odd value in word 0 with the next even
// one; `lead` writes the odd values, times the round trips and prints
// {"oneWay": [ns, ...]}, one figure per round after a warm-up round.
const { SharedMemory } = require('..');

const [role, name, trips, rounds] = process.argv.slice(2);
const memory = new SharedMemory(name, 4096, false);
const words = new Int32Array(memory.buffer);
const total = (Number(rounds) + 1) * Number(trips);

if (role === 'echo') {
  Atomics.store(words, 1, 1); // ready
  for (let value = 1; value <= 2 * total; value += 2) {
    while (Atomics.load(words, 0) !== value) {}
    Atomics.store(words, 0, value + 1);
  }
} else {
  while (Atomics.load(words, 1) !== 1) {}
  const oneWay = [];
  let value = 1;
  for (let round = -1; round < Number(rounds); round++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < Number(trips); i++, value += 2) {
      Atomics.store(words, 0, value);
      while (Atomics.load(words, 0) !== value + 1) {}
    }
    if (round >= 0) oneWay.push(Number(process.hrtime.bigint() - start) / Number(trips) / 2);
  }
  process.stdout.write(`${JSON.stringify({ oneWay })}\n`);
}
