'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { linux, runChild } = require('./helpers');

describe('worker threads', () => {
  it('can be terminated in the middle of a construction without ending the process', () => {
    // Terminating a worker stops its JS from another thread, so some Node-API
    // call inside the constructor finds it can no longer throw.
    const child = runChild(`
const { Worker } = require('worker_threads');
const source = 'const { SharedMemory } = require(' + JSON.stringify(require.resolve(${JSON.stringify(require('path').join(__dirname, '..'))})) + ');'
  + 'require("worker_threads").parentPort.postMessage("up");'
  + 'for (let i = 0; ; i++) { const memory = new SharedMemory("vt_term_" + process.pid + "_" + (i % 3), 4096, true); if (i % 2) memory.close(); }';
let left = 12;
(function next() {
  if (left-- === 0) return process.stderr.write('done');
  const worker = new Worker(source, { eval: true, stdout: true });
  worker.once('message', () => setTimeout(() => worker.terminate().then(next), Math.random() * 5));
})();`, { load: false });
    assert.deepStrictEqual([child.status, child.signal, child.stderr], [0, null, 'done']);
    if (linux) assert.deepStrictEqual(fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith(`vt_term_${child.pid}_`)), []);
  });
});
