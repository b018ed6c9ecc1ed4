'use strict';
// How a program tells failures apart on every system without reading the
// system's text, which differs by system and language: SharedMemory's errors
// are plain, with no code, and a system failure is their cause, coded as Node
// codes its own; vesnara/sync's errors carry their code themselves.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const util = require('util');
const { root, linux, onlyLinux, uniqueName, runChild } = require('./helpers');

const { SharedMemory } = require(root);
const sync = require(`${root}/sync`);

function thrown(make) {
  try {
    make();
  } catch (error) {
    return error;
  }
  assert.fail('no error was thrown');
}

// Opens a section of root's from another user, or one whose file allows nobody.
function refusedOpen(create) {
  const name = uniqueName('vt_refused');
  if (process.getuid() === 0) {
    const keep = new SharedMemory(name, 16, true);
    const child = runChild(`
try { new SharedMemory(${JSON.stringify(name)}, 16, ${create}); } catch (error) {
  process.stdout.write(JSON.stringify({ own: 'code' in error, code: error.cause.code, message: error.message }));
}`, { uid: 65534, gid: 65534 });
    assert.strictEqual(child.stderr, '');
    assert.strictEqual(keep.length, 16);
    return { name, ...JSON.parse(child.stdout) };
  }
  fs.writeFileSync(`/dev/shm/${name}`, '', { mode: 0 });
  try {
    const error = thrown(() => new SharedMemory(name, 16, create));
    return { name, own: 'code' in error, code: error.cause.code, message: error.message };
  } finally {
    fs.unlinkSync(`/dev/shm/${name}`);
  }
}

// The system call behind each step, as the cause names it.
const calls = linux
  ? { create: 'shm_open', open: 'shm_open', map: 'mmap' }
  : { create: 'CreateFileMappingA', open: 'OpenFileMappingA', map: 'MapViewOfFile' };

describe('system failures', () => {
  it('are plain Errors with no code whose cause is the system error, coded as Node codes it', () => {
    const kept = uniqueName();
    const keep = new SharedMemory(kept, 4096, true);
    const cases = [
      ['a name that does not exist', uniqueName('vt_missing'), 16, false, 'could not open', 'open', 'ENOENT',
        'No such file or directory'],
      ['creating with length 0', uniqueName('vt_empty'), 0, true, 'could not open', 'create', 'EINVAL',
        'Invalid argument'],
      ['a view longer than its section', kept, 8192, false, 'could not map:', 'map', linux ? 'EINVAL' : undefined,
        'Invalid argument'],
    ];
    if (linux) {
      cases.push(['a name too long for the system', 'n'.repeat(256), 16, true, 'could not open', 'create',
        'ENAMETOOLONG', 'File name too long']);
    }
    for (const [what, name, length, create, action, step, code, text] of cases) {
      const error = thrown(() => new SharedMemory(name, length, create));
      assert.strictEqual(error.constructor, Error, what);
      assert.strictEqual(error.code, undefined, what);
      assert.ok(!('code' in error), what);
      const match = /^\[SharedMemory\] (.+?) "(.*)" \(ERROR: (.+)\)$/.exec(error.message);
      assert.ok(match, error.message);
      assert.deepStrictEqual([match[1], match[2]], [action, name], what);
      if (linux) assert.strictEqual(match[3], text, what);

      const { cause } = error;
      assert.strictEqual(cause.constructor, Error, what);
      if (code) assert.strictEqual(cause.code, code, what);
      else assert.match(cause.code, /^E[A-Z0-9]+$/, what);
      // The number is Node's for that name on this system, as its own errors carry.
      assert.strictEqual(util.getSystemErrorName(cause.errno), cause.code, what);
      assert.strictEqual(cause.syscall, calls[step], what);
      assert.strictEqual(cause.message, `${cause.code}: ${match[3]}, ${calls[step]}`, what);
    }
    assert.strictEqual(keep.buffer.byteLength, 4096);
  });

  it('hold their cause as the Error constructor does', () => {
    const error = thrown(() => new SharedMemory(uniqueName('vt_missing'), 16, false));
    const made = new Error(error.message, { cause: error.cause });
    assert.deepStrictEqual(Object.getOwnPropertyDescriptor(error, 'cause'),
      Object.getOwnPropertyDescriptor(made, 'cause'));
    assert.deepStrictEqual(Object.keys(error), []);
  });

  it('give EACCES for a section this user may not open, created or not', { skip: onlyLinux }, () => {
    for (const create of [false, true]) {
      const { name, own, code, message } = refusedOpen(create);
      assert.strictEqual(own, false);
      assert.strictEqual(code, 'EACCES');
      assert.strictEqual(message, `[SharedMemory] could not open "${name}" (ERROR: Permission denied)`);
    }
  });
});

describe('argument errors', () => {
  it('of SharedMemory are plain Errors with no code and no cause; those of vesnara/sync carry Node\'s code', () => {
    const memory = new SharedMemory(uniqueName(), 16, true);
    const words = new Int32Array(memory.buffer);
    const cases = [
      [() => new SharedMemory(), Error, undefined, 'needs mapName, mapSize, create'],
      [() => new SharedMemory(1, 16, true), Error, undefined, 'argument 0 needs to be a valid mapName'],
      [() => new SharedMemory('x', '16', true), Error, undefined, 'argument 1 needs to be a valid mapLength'],
      [() => new SharedMemory('x', 16, 1), Error, undefined, 'argument 2 needs to be a valid create flag'],
      [() => sync.notify([], 0), TypeError, 'ERR_INVALID_ARG_TYPE', 'notify: argument 0 must be an Int32Array'],
      [() => sync.wait(new Int32Array(4), 0, 0, 0), TypeError, 'ERR_INVALID_ARG_VALUE',
        'wait: the Int32Array is not over a SharedMemory buffer'],
      [() => sync.wait(words, 'a', 0, 0), TypeError, 'ERR_INVALID_ARG_TYPE',
        'wait: argument 1 (index) must be a number'],
      [() => sync.notify(words, 4), RangeError, 'ERR_OUT_OF_RANGE',
        'notify: index 4 is out of range for an Int32Array of 4'],
    ];
    for (const [make, type, code, message] of cases) {
      const error = thrown(make);
      assert.strictEqual(error.constructor, type, message);
      assert.strictEqual(error.message, message);
      assert.strictEqual('code' in error, code !== undefined, message);
      assert.strictEqual(error.code, code, message);
      assert.ok(!('cause' in error), message);
    }
  });
});
