'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { Worker } = require('worker_threads');
const { root, runChild } = require('./helpers');

const addon = require(root);
const { SharedMemory } = addon;

function runWorker(source) {
  return new Promise((resolve, reject) => {
    const prelude = `const { parentPort } = require('worker_threads');
const { SharedMemory } = require(${JSON.stringify(root)});\n`;
    const worker = new Worker(prelude + source, { eval: true });
    let message;
    worker.on('message', (value) => { message = value; });
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`exit ${code}`))));
  });
}

describe('the module', () => {
  it('exports exactly the SharedMemory class', () => {
    assert.deepStrictEqual(Reflect.ownKeys(addon), ['SharedMemory']);
    assert.strictEqual(typeof SharedMemory, 'function');
    assert.strictEqual(SharedMemory.name, 'SharedMemory');
    assert.deepStrictEqual(Object.getOwnPropertyNames(SharedMemory.prototype).sort(), ['close', 'constructor']);
    // The only other key is the symbol of letting go, where the runtime has one.
    assert.deepStrictEqual(Object.getOwnPropertySymbols(SharedMemory.prototype), Symbol.dispose ? [Symbol.dispose] : []);
  });

  it('refuses a call without new before making anything', () => {
    assert.throws(() => SharedMemory('never', 16, true), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
    assert.throws(() => new SharedMemory('never', 16, false), /could not open "never"/);
  });

  it('loads in several worker threads at once', async () => {
    const results = await Promise.all([1, 2, 3, 4].map((n) => runWorker(`
const name = 'vt_worker_' + process.pid + '_${n}';
const memory = new SharedMemory(name, 64, true);
new Uint32Array(memory.buffer)[0] = ${n};
const again = new SharedMemory(name, 64, false);
parentPort.postMessage(new Uint32Array(again.buffer)[0]);`)));
    assert.deepStrictEqual(results, [1, 2, 3, 4]);
  });

  it('loads in the main thread after a worker that loaded it first has exited', () => {
    const child = runChild(`
const { Worker } = require('worker_threads');
const path = ${JSON.stringify(root)};
const source = 'const { SharedMemory } = require(' + JSON.stringify(path) + '); new SharedMemory("vt_first_" + process.pid, 16, true);';
new Worker(source, { eval: true }).on('exit', (code) => {
  setTimeout(() => {
    delete require.cache[require.resolve(path)];
    const again = require(path);
    const memory = new again.SharedMemory('vt_after_' + process.pid, 16, true);
    process.stdout.write(code + ' ' + memory.buffer.byteLength + '\\n');
  }, 50);
});`, { load: false, timeout: 60000, killSignal: 'SIGKILL' });
    // A deadlock between the unload and the watchers' keepers would hang here.
    assert.strictEqual(child.signal, null, 'still running after 60 s');
    assert.strictEqual(child.stderr, '');
    assert.strictEqual(child.stdout, '0 16\n');
  });

  // Another build is one under an emulator, whose worker starts are too slow for 660 of them.
  const slow = (process.platform !== 'linux' && 'Linux only') || (process.env.VESNARA_BINARY && 'another build, under an emulator');
  it('leaves no memory behind when workers that alone load it end, one after another', { skip: slow }, (t) => {
    // Each worker loads the module and Node unloads it at the worker's end;
    // a process whose workers do not load it shows what their churn costs alone.
    const grown = (source) => {
      const child = runChild(`
const { Worker } = require('worker_threads');
(async () => {
  let before;
  for (let round = -30; round < 300; round++) {
    if (round === 0) before = process.memoryUsage().rss;
    const worker = new Worker(${JSON.stringify(source)}, { eval: true });
    await new Promise((resolve) => worker.once('exit', resolve));
  }
  process.stdout.write(String((process.memoryUsage().rss - before) / 1048576));
})();`, { load: false, timeout: 120000 });
      assert.deepStrictEqual([child.status, child.signal], [0, null], child.stderr);
      return Number(child.stdout);
    };
    const plain = grown('0');
    const loading = grown(`require(${JSON.stringify(root)})`);
    t.diagnostic(`RSS grew ${plain.toFixed(2)} MiB over 300 workers, ${loading.toFixed(2)} MiB over 300 that loaded and unloaded the module`);
    // A leak of the C++ runtime's exception pool alone was 71 KiB a load: 21 MiB here.
    assert.ok(loading - plain < 6, `${(loading - plain).toFixed(2)} MiB more`);
  });

  it('can be required again in the same environment', () => {
    for (const key of Object.keys(require.cache)) {
      if (key.endsWith('.node')) delete require.cache[key];
    }
    delete require.cache[require.resolve(root)];
    const again = require(root);
    const memory = new again.SharedMemory(`vt_again_${process.pid}`, 8, true);
    assert.strictEqual(memory.buffer.byteLength, 8);
  });
});
