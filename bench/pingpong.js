'use strict';
// The far end of the cross-process latency measure: opens the section that the
// driver made and answers every odd value in word 0 with the next even one.
const { SharedMemory } = require('..');

const [name, total] = process.argv.slice(2);
const memory = new SharedMemory(name, 4096, false);
const words = new Int32Array(memory.buffer);
Atomics.store(words, 1, 1); // ready
const last = 2 * Number(total);
for (let value = 1; value <= last; value += 2) {
  while (Atomics.load(words, 0) !== value) {}
  Atomics.store(words, 0, value + 1);
}
