'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { root, linux, onlyLinux, uniqueName, runChild } = require('./helpers');

const { SharedMemory } = require(root);

// A message of ours: class, action, name, then the system's own text.
function systemError(action, name, text = '.*\\S') {
  const quoted = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return (error) => {
    assert.strictEqual(error.constructor, Error);
    assert.strictEqual(error.code, undefined);
    assert.match(error.cause.code, /^E[A-Z0-9]+$/);
    assert.match(error.message, new RegExp(`^\\[SharedMemory\\] ${action} "${quoted}" \\(ERROR: ${text}\\)$`));
    return true;
  };
}

describe('new SharedMemory', () => {
  it('reports the first wrong argument, with primitives only accepted', () => {
    const n = 'vt_never_made';
    const cases = [
      [[], 'needs mapName, mapSize, create'],
      [[n, 16], 'needs mapName, mapSize, create'],
      [[undefined, undefined, undefined], 'argument 0 needs to be a valid mapName'],
      [[1, 'x', 'y'], 'argument 0 needs to be a valid mapName'],
      [[new String(n), 16, true], 'argument 0 needs to be a valid mapName'],
      [[Symbol('n'), 16, true], 'argument 0 needs to be a valid mapName'],
      [[n, '16', 1], 'argument 1 needs to be a valid mapLength'],
      [[n, new Number(16), true], 'argument 1 needs to be a valid mapLength'],
      [[n, 16n, true], 'argument 1 needs to be a valid mapLength'],
      [[n, undefined, true], 'argument 1 needs to be a valid mapLength'],
      [[n, 16, 1], 'argument 2 needs to be a valid create flag'],
      [[n, 16, 'true'], 'argument 2 needs to be a valid create flag'],
      [[n, 16, new Boolean(true)], 'argument 2 needs to be a valid create flag'],
      [[n, 16, undefined], 'argument 2 needs to be a valid create flag'],
    ];
    for (const [args, message] of cases) {
      assert.throws(() => new SharedMemory(...args), (error) => {
        assert.strictEqual(error.constructor, Error, message);
        assert.strictEqual(error.message, message);
        return true;
      });
    }
  });

  it('creates and opens a section and exposes the view, name and length', () => {
    const name = uniqueName();
    const made = new SharedMemory(name, 4096, true, 'ignored');
    assert.deepStrictEqual(Object.keys(made), ['buffer', 'name', 'length']);
    assert.ok(made.buffer instanceof ArrayBuffer);
    assert.strictEqual(made.buffer.byteLength, 4096);
    assert.strictEqual(made.name, name);
    assert.strictEqual(made.length, 4096);
    assert.ok(new Uint8Array(made.buffer).every((byte) => byte === 0));

    const opened = new SharedMemory(name, 4096, false);
    assert.notStrictEqual(opened.buffer, made.buffer);
    new Uint8Array(made.buffer)[4095] = 0xab;
    assert.strictEqual(new Uint8Array(opened.buffer)[4095], 0xab);

    // Creating an existing name maps the existing section.
    new Float64Array(opened.buffer)[1] = Math.PI;
    assert.strictEqual(new Float64Array(new SharedMemory(name, 4096, true).buffer)[1], Math.PI);
  });

  it('takes the low 32 bits of the integer part as the size', () => {
    const cases = [
      [10.7, 10],
      [2 ** 32 + 16, 16],
      [64, 64],
    ];
    for (const [length, bytes] of cases) {
      const memory = new SharedMemory(uniqueName(), length, true);
      assert.strictEqual(memory.buffer.byteLength, bytes, String(length));
      assert.strictEqual(memory.length, length);
    }
  });

  it('maps the whole section behind an empty buffer when opened with length 0', () => {
    const name = uniqueName();
    const made = new SharedMemory(name, 256, true);
    for (const length of [0, NaN, Infinity, -Infinity]) {
      const opened = new SharedMemory(name, length, false);
      assert.strictEqual(opened.buffer.byteLength, 0);
      assert.strictEqual(Object.is(opened.length, length), true);
    }
    assert.strictEqual(made.buffer.byteLength, 256);
  });

  it('throws the system error when a section cannot be opened or created', () => {
    const missing = uniqueName('vt_missing');
    assert.throws(() => new SharedMemory(missing, 16, false),
      systemError('could not open', missing, linux ? 'No such file or directory' : undefined));
    for (const length of [0, NaN, Infinity]) {
      const name = uniqueName();
      assert.throws(() => new SharedMemory(name, length, true),
        systemError('could not open', name, linux ? 'Invalid argument' : undefined));
    }
    const long = `vt_${'q'.repeat(200)}_${process.pid}`;
    assert.throws(() => new SharedMemory(long, 16, false), systemError('could not open', long));
  });

  it('refuses a view longer than its section instead of crashing', () => {
    const name = uniqueName();
    const made = new SharedMemory(name, 4096, true);
    for (const [length, create] of [[8192, false], [8192, true], [-1, false]]) {
      assert.throws(() => new SharedMemory(name, length, create),
        systemError('could not map:', name, linux ? 'Invalid argument' : undefined));
    }
    assert.strictEqual(made.buffer.byteLength, 4096);
  });

  it('gives two objects on one name separate views of the same memory', () => {
    const name = uniqueName();
    const first = new SharedMemory(name, 64, true);
    const second = new SharedMemory(name, 64, false);
    const a = new Int32Array(first.buffer);
    const b = new Int32Array(second.buffer);
    a[3] = -7;
    b[4] = 9;
    assert.deepStrictEqual([b[3], a[4]], [-7, 9]);
  });
});

describe('section names', { skip: onlyLinux }, () => {
  const fs = require('fs');

  it('follows shm_open: leading slashes are ignored and bytes after NUL are not seen', () => {
    const name = uniqueName();
    const made = new SharedMemory(`/${name}`, 32, true);
    assert.ok(fs.existsSync(`/dev/shm/${name}`));
    new Uint8Array(made.buffer)[0] = 5;
    for (const alias of [name, `//${name}`, `${name}\0tail`]) {
      assert.strictEqual(new Uint8Array(new SharedMemory(alias, 32, false).buffer)[0], 5, alias);
    }
  });

  it('refuses names that are not a single file of the shared-memory folder', () => {
    const cases = [
      ['', 'Invalid argument'],
      ['/', 'Invalid argument'],
      ['.', 'Invalid argument'],
      ['..', 'Invalid argument'],
      ['a/b', 'Invalid argument'],
      ['../../tmp/vt_escape', 'Invalid argument'],
      ['n'.repeat(256), 'File name too long'],
    ];
    for (const [name, text] of cases) {
      for (const create of [true, false]) {
        assert.throws(() => new SharedMemory(name, 16, create), systemError('could not open', name, text));
      }
    }
    assert.strictEqual(fs.existsSync('/tmp/vt_escape'), false);
    assert.strictEqual(new SharedMemory('n'.repeat(255), 16, true).buffer.byteLength, 16);
  });

  it('does not follow a link planted in the shared-memory folder', () => {
    const name = uniqueName();
    const target = `/tmp/${name}_target`;
    fs.writeFileSync(target, 'keep');
    fs.symlinkSync(target, `/dev/shm/${name}`);
    try {
      for (const create of [true, false]) {
        assert.throws(() => new SharedMemory(name, 16, create),
          systemError('could not open', name, 'Too many levels of symbolic links'));
      }
      assert.strictEqual(fs.readFileSync(target, 'utf8'), 'keep');
    } finally {
      fs.unlinkSync(`/dev/shm/${name}`);
      fs.unlinkSync(target);
    }
  });
});

describe('across processes', () => {
  it('shares bytes both ways with a child process', () => {
    const name = uniqueName();
    const memory = new SharedMemory(name, 16, true);
    const words = new Int32Array(memory.buffer);
    words[0] = 41;
    const child = runChild(`
const words = new Int32Array(new SharedMemory(${JSON.stringify(name)}, 16, false).buffer);
words[1] = words[0] + 1;
process.stdout.write(String(words[0]));`);
    assert.strictEqual(child.stderr, '');
    assert.strictEqual(child.stdout, '41');
    assert.strictEqual(words[1], 42);
  });
});
