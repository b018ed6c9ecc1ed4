'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const os = require('os');
const { spawn, spawnSync } = require('child_process');
const { root, onlyLinux, uniqueName, collect, runChild, exited } = require('./helpers');

const { SharedMemory } = require(root);
const LINE = `Shared Memory closed ${os.EOL}`;

// Runs a script whose only output should be close lines; returns its stdout.
function closeOutput(source) {
  const child = runChild(source);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  return child.stdout;
}

describe('close()', () => {
  it('is a fixed, hidden method of the prototype', () => {
    const descriptor = Object.getOwnPropertyDescriptor(SharedMemory.prototype, 'close');
    assert.strictEqual(typeof descriptor.value, 'function');
    assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false]);
    const memory = new SharedMemory(uniqueName(), 8, true);
    const keys = [];
    for (const key in memory) keys.push(key);
    assert.deepStrictEqual(keys, ['buffer', 'name', 'length']);
    assert.throws(() => { 'use strict'; SharedMemory.prototype.close = null; }, TypeError);
    assert.throws(() => { 'use strict'; delete SharedMemory.prototype.close; }, TypeError);
    assert.strictEqual(typeof SharedMemory.prototype.close, 'function');
  });

  it('strips the object, prints one line per call and keeps the mapping', () => {
    const output = closeOutput(`
const assert = require('assert');
const first = new SharedMemory('vt_close_' + process.pid, 16, true);
const bytes = new Uint8Array(first.buffer);
const other = new SharedMemory('vt_close_' + process.pid, 16, false);
assert.strictEqual(first.close(), undefined);
assert.deepStrictEqual([first.buffer, first.name, first.length, 'buffer' in first], [undefined, undefined, undefined, false]);
assert.strictEqual(first.close('any', 1, {}), undefined);
bytes[3] = 200;
assert.strictEqual(new Uint8Array(other.buffer)[3], 200);
new Uint8Array(other.buffer)[4] = 100;
assert.strictEqual(bytes[4], 100);
other.close();`);
    assert.strictEqual(output, LINE.repeat(3));
  });

  it('leaves what a frozen or partly fixed object will not give up', () => {
    const output = closeOutput(`
const assert = require('assert');
const frozen = Object.freeze(new SharedMemory('vt_frozen_' + process.pid, 16, true));
assert.strictEqual(frozen.close(), undefined);
assert.deepStrictEqual(Object.keys(frozen), ['buffer', 'name', 'length']);
const fixed = new SharedMemory('vt_fixed_' + process.pid, 16, true);
Object.defineProperty(fixed, 'name', { configurable: false });
fixed.close();
assert.deepStrictEqual(Object.keys(fixed), ['name']);
const sealed = Object.seal(new SharedMemory('vt_sealed_' + process.pid, 16, true));
sealed.close();
assert.deepStrictEqual(Object.keys(sealed), ['buffer', 'name', 'length']);`);
    assert.strictEqual(output, LINE.repeat(3));
  });

  it('throws and touches nothing on an object that carries no instance', () => {
    const output = closeOutput(`
const assert = require('assert');
const close = SharedMemory.prototype.close;
for (const self of [{}, Object.create(SharedMemory.prototype), 5, undefined]) {
  assert.throws(() => close.call(self), TypeError);
}
// An object of the class whose construction failed: a prototype setter sees it.
let orphan;
Object.defineProperty(SharedMemory.prototype, 'length', {
  set(value) { orphan = this; throw new Error('refused'); }, configurable: true,
});
assert.throws(() => new SharedMemory('vt_orphan_' + process.pid, 16, true), /refused/);
delete SharedMemory.prototype.length;
Object.defineProperty(orphan, 'name', { value: 'kept', configurable: true });
assert.throws(() => close.call(orphan), (error) => error instanceof Error && error.message.length > 0);
assert.strictEqual(orphan.name, 'kept');`);
    assert.strictEqual(output, '');
  });

  it('lets the object be collected without releasing the section', async () => {
    const name = uniqueName();
    const bytes = (() => {
      const memory = new SharedMemory(name, 16, true);
      const view = new Uint8Array(memory.buffer);
      memory.close();
      return view;
    })();
    await collect();
    bytes[0] = 11;
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 16, false).buffer)[0], 11);
  });

  it('goes on quietly when standard output is closed', { skip: onlyLinux }, () => {
    const script = `const { SharedMemory } = require(${JSON.stringify(root)});
const memory = new SharedMemory('vt_closed_out_' + process.pid, 16, true);
memory.close(); memory.close();
process.stderr.write('done');`;
    const result = spawnSync('sh', ['-c', '"$0" -e "$1" >&-', process.execPath, script], { encoding: 'utf8' });
    assert.deepStrictEqual([result.status, result.stderr], [0, 'done']);
  });

  it('goes on quietly when the reader of standard output has gone', async () => {
    const child = spawn(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const memory = new SharedMemory('vt_broken_' + process.pid, 16, true);
setTimeout(() => {
  for (let i = 0; i < 3; i++) memory.close();
  process.stderr.write('done');
}, 300);`], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.destroy();
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    assert.deepStrictEqual(await exited(child), { code: 0, signal: null });
    assert.strictEqual(errors, 'done');
  });
});
