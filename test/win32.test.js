'use strict';
// What only Windows shows: binding to the hosting executable, the system's own
// error texts, section lifetime by handle and a 32-bit address space.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, uniqueName, runChild, startChild, firstLine, exited } = require('./helpers');

const windows = process.platform === 'win32';
const onlyWindows = !windows && 'Windows only';
const { SharedMemory } = require(root);

function errorOf(make) {
  try {
    make();
  } catch (error) {
    return error;
  }
  assert.fail('no error was thrown');
}

function messageOf(make) {
  return errorOf(make).message;
}

describe('the host binding', { skip: onlyWindows }, () => {
  it('binds Node-API to a host executable that is not called node.exe', () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-host-'));
    const host = path.join(folder, 'host.exe');
    try {
      fs.copyFileSync(process.execPath, host);
      const name = uniqueName();
      const result = spawnSync(host, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const bytes = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 8, true).buffer);
bytes[7] = 99;
const again = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 8, false).buffer);
process.stdout.write(require('path').basename(process.execPath) + ' ' + again[7]);`],
      // No node.exe beside the host or in the working folder to fall back on.
      { cwd: folder, encoding: 'utf8' });
      assert.strictEqual(result.stderr, '');
      assert.strictEqual(result.stdout, 'host.exe 99');
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe('system error texts', { skip: onlyWindows }, () => {
  it('carry the system text of each failure, on one line and trimmed', () => {
    const made = uniqueName();
    const keep = new SharedMemory(made, 4096, true);
    const cases = [
      ['could not open', uniqueName('vt_missing'), (name) => new SharedMemory(name, 16, false), 'ENOENT'],
      ['could not open', uniqueName('vt_empty'), (name) => new SharedMemory(name, 0, true), 'EINVAL'],
      ['could not map:', made, (name) => new SharedMemory(name, 8192, false), undefined],
    ];
    const texts = cases.map(([action, name, make, code]) => {
      const { message, cause: { code: given } } = errorOf(() => make(name));
      // The code is what a program tests; the text is in the system's language.
      if (code) assert.strictEqual(given, code, message);
      else assert.match(given, /^E[A-Z0-9]+$/, message);
      const match = /^\[SharedMemory\] (.+?) "(.*)" \(ERROR: (.+)\)$/.exec(message);
      assert.ok(match, message);
      assert.deepStrictEqual([match[1], match[2]], [action, name]);
      const text = match[3];
      // The system ends its texts with CRLF.
      assert.strictEqual(text, text.trim(), message);
      assert.doesNotMatch(text, /[\r\n]/, message);
      return text;
    });
    assert.strictEqual(new Set(texts).size, texts.length, `one text for different errors: ${texts}`);
    assert.strictEqual(keep.buffer.byteLength, 4096);
  });
});

describe('section names', { skip: onlyWindows }, () => {
  it('go to the system unchanged', () => {
    const plain = uniqueName();
    const local = new SharedMemory(`Local\\${plain}`, 16, true);
    new Uint8Array(local.buffer)[0] = 5;
    // Unprefixed names live in the session's own namespace.
    assert.strictEqual(new Uint8Array(new SharedMemory(plain, 16, false).buffer)[0], 5);

    const accented = `${uniqueName()}_\u00e9\u4e2d`;
    new Uint8Array(new SharedMemory(accented, 16, true).buffer)[1] = 6;
    assert.strictEqual(new Uint8Array(new SharedMemory(accented, 16, false).buffer)[1], 6);
    assert.match(messageOf(() => new SharedMemory(`${accented}x`, 16, false)), new RegExp(`"${accented}x"`));

    const nested = `vt\\${uniqueName()}`;
    assert.match(messageOf(() => new SharedMemory(nested, 16, true)), /^\[SharedMemory\] could not open ".*" \(ERROR: .+\)$/);
  });
});

describe('between Windows processes', { skip: onlyWindows }, () => {
  it('share one section while both hold it', async () => {
    const name = uniqueName();
    const bytes = new Uint8Array(new SharedMemory(name, 16, true).buffer);
    bytes[0] = 1;
    const child = startChild(`
const bytes = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 16, false).buffer);
bytes[1] = bytes[0] + 1;
console.log('ready');
process.stdin.on('data', () => {}).on('end', () => console.log(bytes[2]));`);
    assert.strictEqual(await firstLine(child), 'ready');
    assert.strictEqual(bytes[1], 2);
    bytes[2] = 3;
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stdin.end();
    assert.deepStrictEqual(await exited(child), { code: 0, signal: null });
    assert.match(output, /^3\r?\n$/);
  });

  it('lose a section with its last handle, when its only holder exits', () => {
    const name = uniqueName();
    const child = runChild(`new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 16, true).buffer).fill(7);`);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(messageOf(() => new SharedMemory(name, 16, false)), /could not open/);
    assert.ok(new Uint8Array(new SharedMemory(name, 16, true).buffer).every((byte) => byte === 0));
  });
});

describe('the 32-bit address space', { skip: onlyWindows }, () => {
  it('is not used up by a script that maps and drops large sections', () => {
    // No --expose-gc: the host's own collections must give the views back.
    const result = spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
(async () => {
  for (let i = 0; i < 200; i++) {
    const memory = new SharedMemory('vt_churn_' + process.pid + '_' + i, 64 << 20, true);
    new Uint8Array(memory.buffer)[i] = 1;
    if (i % 4 === 3) await new Promise((resolve) => setImmediate(resolve));
  }
  process.stdout.write('done');
})();`], { encoding: 'utf8' });
    assert.strictEqual(result.stderr, '');
    assert.strictEqual(result.stdout, 'done');
  });
});
