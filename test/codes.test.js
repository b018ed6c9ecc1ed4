'use strict';
// The codes errors carry, so a program can tell failures apart on every system
// without reading the system's text, which differs by system and language.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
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
  process.stdout.write(JSON.stringify({ code: error.code, message: error.message }));
}`, { uid: 65534, gid: 65534 });
    assert.strictEqual(child.stderr, '');
    assert.strictEqual(keep.length, 16);
    return { name, ...JSON.parse(child.stdout) };
  }
  fs.writeFileSync(`/dev/shm/${name}`, '', { mode: 0 });
  try {
    const { code, message } = thrown(() => new SharedMemory(name, 16, create));
    return { name, code, message };
  } finally {
    fs.unlinkSync(`/dev/shm/${name}`);
  }
}

describe('system failures', () => {
  it('carry the POSIX code Node gives the same error, with the message unchanged', () => {
    const kept = uniqueName();
    const keep = new SharedMemory(kept, 4096, true);
    const cases = [
      ['a name that does not exist', uniqueName('vt_missing'), 16, false, 'could not open', 'ENOENT',
        'No such file or directory'],
      ['creating with length 0', uniqueName('vt_empty'), 0, true, 'could not open', 'EINVAL', 'Invalid argument'],
      ['a view longer than its section', kept, 8192, false, 'could not map:', linux ? 'EINVAL' : undefined,
        'Invalid argument'],
    ];
    if (linux) {
      cases.push(['a name too long for the system', 'n'.repeat(256), 16, true, 'could not open', 'ENAMETOOLONG',
        'File name too long']);
    }
    for (const [what, name, length, create, action, code, text] of cases) {
      const error = thrown(() => new SharedMemory(name, length, create));
      assert.strictEqual(error.constructor, Error, what);
      if (code) assert.strictEqual(error.code, code, what);
      else assert.match(error.code, /^E[A-Z0-9]+$/, what);
      const match = /^\[SharedMemory\] (.+?) "(.*)" \(ERROR: (.+)\)$/.exec(error.message);
      assert.ok(match, error.message);
      assert.deepStrictEqual([match[1], match[2]], [action, name], what);
      if (linux) assert.strictEqual(match[3], text, what);
    }
    assert.strictEqual(keep.buffer.byteLength, 4096);
  });

  it('give EACCES for a section this user may not open, created or not', { skip: onlyLinux }, () => {
    for (const create of [false, true]) {
      const { name, code, message } = refusedOpen(create);
      assert.strictEqual(code, 'EACCES');
      assert.strictEqual(message, `[SharedMemory] could not open "${name}" (ERROR: Permission denied)`);
    }
  });
});

describe('argument errors', () => {
  it('carry the code Node gives the same mistake, with the message unchanged', () => {
    const memory = new SharedMemory(uniqueName(), 16, true);
    const words = new Int32Array(memory.buffer);
    const cases = [
      [() => new SharedMemory(), Error, 'ERR_MISSING_ARGS', 'needs mapName, mapSize, create'],
      [() => new SharedMemory(1, 16, true), Error, 'ERR_INVALID_ARG_TYPE', 'argument 0 needs to be a valid mapName'],
      [() => new SharedMemory('x', '16', true), Error, 'ERR_INVALID_ARG_TYPE',
        'argument 1 needs to be a valid mapLength'],
      [() => new SharedMemory('x', 16, 1), Error, 'ERR_INVALID_ARG_TYPE', 'argument 2 needs to be a valid create flag'],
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
      assert.strictEqual(error.code, code, message);
    }
  });
});
