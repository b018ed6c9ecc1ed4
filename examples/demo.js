'use strict';
// Two processes, one section: a child process writes a stream of values into a
// ring in shared memory and this process reads them live, with no copies.
//   npm run demo [-- <count>]
const { fork } = require('child_process');
const { SharedMemory } = require('..');
const { wait, notify } = require('../sync');

const CAPACITY = 4096;
const HEADER = 16; // written, read, writer asleep (Int32 each), then padding
const BYTES = HEADER + CAPACITY * 8;

function ring(memory) {
  return {
    index: new Int32Array(memory.buffer, 0, 3),
    values: new Float64Array(memory.buffer, HEADER, CAPACITY),
  };
}

const valueAt = (i) => Math.sin(i / 1000) * 100;

function writer(name, count) {
  const { index, values } = ring(new SharedMemory(name, BYTES, false));
  for (let i = 0; i < count; i++) {
    if (i - Atomics.load(index, 1) >= CAPACITY) {
      // The ring is full: say so before looking again, so that a reader that
      // moves on from here notifies, then sleep until it has moved on. Only
      // the writer clears the word, once awake: a reader that cleared it could
      // take a notify meant for a move the writer had already seen.
      Atomics.store(index, 2, 1);
      for (let read; i - (read = Atomics.load(index, 1)) >= CAPACITY;) wait(index, 1, read);
      Atomics.store(index, 2, 0);
    }
    values[i % CAPACITY] = valueAt(i);
    Atomics.store(index, 0, i + 1);
  }
}

function reader(count) {
  const name = `vesnara_demo_${process.pid}`;
  const memory = new SharedMemory(name, BYTES, true);
  const { index, values } = ring(memory);
  console.log(`section "${name}": ${BYTES} bytes, a ring of ${CAPACITY} doubles`);
  const child = fork(__filename, ['--writer', name, String(count)]);
  const started = process.hrtime.bigint();
  let read = 0;
  let wrong = 0;
  let nextReport = count / 4;
  while (read < count) {
    const written = Atomics.load(index, 0);
    for (; read < written; read++) {
      if (values[read % CAPACITY] !== valueAt(read)) wrong++;
    }
    Atomics.store(index, 1, read);
    // A notify is a system call, so only while the writer says it sleeps.
    if (Atomics.load(index, 2)) notify(index, 1);
    if (read >= nextReport) {
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      console.log(`seen ${read} values, latest ${values[(read - 1) % CAPACITY].toFixed(3)}, `
        + `${(read / seconds / 1e6).toFixed(2)} million values/s`);
      nextReport += count / 4;
    }
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(`done: ${read} values in ${seconds.toFixed(3)} s, ${wrong} wrong, `
    + `${(read / seconds / 1e6).toFixed(2)} million values/s across processes`);
  child.on('exit', (code) => {
    memory.close();
    process.exitCode = code === 0 && wrong === 0 ? 0 : 1;
  });
}

if (process.argv[2] === '--writer') writer(process.argv[3], Number(process.argv[4]));
else reader(Number(process.argv[2]) || 2000000);
