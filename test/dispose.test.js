'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { Worker } = require('worker_threads');
const { root, linux, uniqueName, collect, runChild, startChild, firstLine, exited } = require('./helpers');

const { SharedMemory } = require(root);
const noDispose = !Symbol.dispose && 'the runtime has no Symbol.dispose';
const hasUsing = (() => {
  try {
    new Function('{ using held = null; }');
    return true;
  } catch {
    return false;
  }
})();
const opens = (name) => {
  try {
    return new SharedMemory(name, 0, false).buffer.byteLength >= 0;
  } catch {
    return false;
  }
};

describe('[Symbol.dispose]()', { skip: noDispose }, () => {
  it('detaches the buffer under every typed array, and the name goes with its last holder', () => {
    const name = uniqueName('vt_dispose');
    const memory = new SharedMemory(name, 4096, true);
    const bytes = new Uint8Array(memory.buffer);
    const words = new Int32Array(memory.buffer, 8, 4);
    bytes[0] = 1;
    assert.strictEqual(memory[Symbol.dispose](), undefined);
    assert.deepStrictEqual([bytes.length, words.length, memory.buffer.byteLength, bytes[0]], [0, 0, 0, undefined]);
    assert.strictEqual(opens(name), false);
    if (linux) assert.strictEqual(fs.existsSync(`/dev/shm/${name}`), false);
    // The object keeps its other properties; a second call does nothing.
    assert.deepStrictEqual([memory.name, memory.length], [name, 4096]);
    memory[Symbol.dispose]();
  });

  it('runs at the end of a using block', { skip: !hasUsing && 'the runtime has no using declarations' }, () => {
    const name = uniqueName('vt_dispose_using');
    const block = new Function('SharedMemory', 'name', `
let bytes;
{
  using memory = new SharedMemory(name, 64, true);
  bytes = new Uint8Array(memory.buffer);
  bytes[0] = 1;
}
return bytes.length;`);
    assert.strictEqual(block(SharedMemory, name), 0);
    assert.strictEqual(opens(name), false);
  });

  it('prints nothing, and lets go after close() too', () => {
    const child = runChild(`
const memory = new SharedMemory('vt_dispose_quiet_' + process.pid, 64, true);
const bytes = new Uint8Array(memory.buffer);
memory[Symbol.dispose]();
memory[Symbol.dispose]();
const closed = new SharedMemory('vt_dispose_closed_' + process.pid, 64, true);
const kept = new Uint8Array(closed.buffer);
closed.close();
closed[Symbol.dispose]();
let reopened = true;
try { new SharedMemory('vt_dispose_closed_' + process.pid, 0, false); } catch { reopened = false; }
process.stderr.write(JSON.stringify([bytes.length, kept.length, reopened]));`);
    assert.deepStrictEqual([child.status, child.stderr], [0, '[0,0,false]']);
    assert.strictEqual(child.stdout.replace(/\r?\n/g, '|'), 'Shared Memory closed |');
  });

  it('leaves other objects of the name working, the ones sharing its mapping too', async () => {
    const name = uniqueName('vt_dispose_shared');
    const first = new SharedMemory(name, 4096, true);
    const same = new Uint8Array(new SharedMemory(name, 4096, false).buffer);
    const shorter = new Uint8Array(new SharedMemory(name, 16, false).buffer);
    first[Symbol.dispose]();
    same[5] = 55;
    assert.strictEqual(shorter[5], 55);
    same.fill(1);
    assert.strictEqual(opens(name), true);
  });

  it('leaves nothing for the finaliser to release twice', async () => {
    const name = uniqueName('vt_dispose_final');
    (() => {
      const memory = new SharedMemory(name, 64, true);
      memory[Symbol.dispose]();
    })();
    // A new section of the same name, which a second release would take away.
    const again = new SharedMemory(name, 64, true);
    const bytes = new Uint8Array(again.buffer);
    await collect();
    bytes[0] = 9;
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 9);
  });

  it('keeps a section that another process holds, with its bytes', async () => {
    const name = uniqueName('vt_dispose_other');
    const child = startChild(`
const memory = new SharedMemory(${JSON.stringify(name)}, 64, true);
new Uint8Array(memory.buffer)[0] = 42;
console.log('ready');
process.stdin.on('data', () => { console.log(new Uint8Array(memory.buffer)[1]); process.exit(0); });`);
    assert.strictEqual(await firstLine(child), 'ready');
    const memory = new SharedMemory(name, 64, false);
    const bytes = new Uint8Array(memory.buffer);
    bytes[1] = bytes[0] + 1;
    memory[Symbol.dispose]();
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 42);
    const answer = new Promise((resolve) => child.stdout.on('data', (chunk) => resolve(String(chunk).trim())));
    child.stdin.write('x');
    assert.strictEqual(await answer, '43');
    await exited(child);
  });

  it('in workers at once, each over a name the main thread holds too', async () => {
    const name = uniqueName('vt_dispose_workers');
    const main = new Int32Array(new SharedMemory(name, 64, true).buffer);
    const source = `const { SharedMemory } = require(${JSON.stringify(root)});
const { parentPort, workerData } = require('worker_threads');
for (let i = 0; i < 200; i++) {
  const memory = new SharedMemory(workerData.name, i % 2 ? 64 : 32, false);
  const words = new Int32Array(memory.buffer);
  Atomics.add(words, 0, 1);
  memory[Symbol.dispose]();
  if (words.length !== 0) throw new Error('still attached');
}
parentPort.postMessage('done');`;
    const runs = [1, 2, 3, 4].map(() => new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true, workerData: { name } });
      worker.on('message', resolve);
      worker.on('error', reject);
    }));
    assert.deepStrictEqual(await Promise.all(runs), ['done', 'done', 'done', 'done']);
    assert.strictEqual(Atomics.load(main, 0), 800);
  });

  it('throws on an object that carries no instance', () => {
    const dispose = SharedMemory.prototype[Symbol.dispose];
    // Node throws a TypeError here; Bun and Deno a plain Error of their own.
    for (const self of [{}, Object.create(SharedMemory.prototype), undefined]) {
      assert.throws(() => dispose.call(self), Error);
    }
  });
});
