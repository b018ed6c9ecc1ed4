'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { linux, onlyLinux, runChild, uniqueName } = require('./helpers');

describe('worker threads', () => {
  it('share a section by its name; a posted buffer is a copy, and one listed for transfer no better', () => {
    const child = runChild(`
const { Worker } = require('worker_threads');
const name = ${JSON.stringify(uniqueName('vt_posted'))};
const memory = new SharedMemory(name, 16, true);
const bytes = new Uint8Array(memory.buffer);
const source = 'const { parentPort, workerData } = require("worker_threads");'
  + 'const { SharedMemory } = require(' + JSON.stringify(${JSON.stringify(path.join(__dirname, '..'))}) + ');'
  + 'parentPort.once("message", (posted) => {'
  + '  new Uint8Array(posted)[0] = 7;'
  + '  new Uint8Array(new SharedMemory(workerData, 16, false).buffer)[1] = 9;'
  + '  parentPort.postMessage(posted.byteLength);'
  + '});';
(async () => {
  const seen = [];
  for (const transfer of [[], [memory.buffer]]) {
    bytes.fill(0);
    const worker = new Worker(source, { eval: true, workerData: name });
    try {
      worker.postMessage(memory.buffer, transfer);
    } catch (error) {
      seen.push(error.name + ': ' + error.message);
      await worker.terminate();
      continue;
    }
    const posted = await new Promise((resolve) => worker.once('message', resolve));
    seen.push([posted, memory.buffer.byteLength, bytes[0], bytes[1]]);
    await worker.terminate();
  }
  process.stdout.write(JSON.stringify(seen));
})();`);
    assert.strictEqual(child.stderr, '');
    // The worker got 16 bytes, ours stay 16, its write to the copy is not here, through the name it is.
    const copied = [16, 16, 0, 9];
    // Node 22 on refuses the transfer; Node 20 copies instead.
    const transferred = Number(process.versions.node.split('.')[0]) >= 22
      ? 'DataCloneError: Cannot transfer object of unsupported type.' : copied;
    assert.deepStrictEqual(JSON.parse(child.stdout), [copied, transferred]);
  });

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

  it('that open the same names at once all see one section per name, and leave none behind', () => {
    // Threads that all miss this process's hold of a name make two holders of
    // it; the older one can go first while the newer one stays indexed.
    const names = [0, 1, 2].map(() => uniqueName('vt_same'));
    const child = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'fixtures', 'same-names.js'),
      JSON.stringify({ names, rounds: 150, threads: 5 })], { encoding: 'utf8', timeout: 120000 });
    // A crashed child leaves its names to an opener that will never come.
    const left = linux ? names.filter((name) => fs.existsSync(`/dev/shm/${name}`)) : [];
    for (const name of left) fs.rmSync(`/dev/shm/${name}`, { force: true });
    assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
    // Under the sanitizers a report ends the process with status 0, and no report line.
    const report = /^report (.*)$/m.exec(child.stderr);
    assert.ok(report, `no report: ${child.stderr}`);
    assert.deepStrictEqual(JSON.parse(report[1]), { codes: [0, 0, 0, 0], left: [] });
    assert.deepStrictEqual(left, []);
  });

  it('a held name that another program replaced: the older hold can go first', { skip: onlyLinux }, () => {
    // In a child: a use of freed memory ends it before its last line.
    const name = uniqueName('vt_swap');
    const file = `/dev/shm/${name}`;
    try {
      const child = runChild(`
const fs = require('fs');
const name = ${JSON.stringify(name)};
let first = new SharedMemory(name, 4096, true);
fs.unlinkSync('/dev/shm/' + name);
fs.writeFileSync('/dev/shm/' + name, Buffer.alloc(4096, 7));
const second = new Uint8Array(new SharedMemory(name, 4096, false).buffer);
first = null;
(async () => {
  for (let i = 0; i < 4; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  const third = new Uint8Array(new SharedMemory(name, 4096, false).buffer);
  third[1] = 9;
  process.stderr.write(JSON.stringify([second[0], second[1], third[0]]));
})();`);
      assert.deepStrictEqual([child.status, child.stderr], [0, '[7,9,7]']);
      // The other program's file is its own to remove.
      assert.ok(fs.existsSync(file));
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
});
