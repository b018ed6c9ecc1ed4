'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { pathToFileURL } = require('url');
const { root, uniqueName } = require('./helpers');

// Bun, Deno and Node each wrap a module's exports their own way; these
// tests run under all three.
describe('the exports', () => {
  it('are exactly SharedMemory from require(), from the package folder and its main file alike', () => {
    for (const request of [root, path.join(root, 'index.js')]) {
      assert.deepStrictEqual(Reflect.ownKeys(require(request)), ['SharedMemory'], request);
    }
  });

  it('are SharedMemory and a default that is what require() returns, from import', async () => {
    const required = require(root);
    const imported = await import(pathToFileURL(path.join(root, 'index.mjs')).href);
    assert.deepStrictEqual(Object.keys(imported).sort(), ['SharedMemory', 'default']);
    assert.strictEqual(imported.default, required);
    assert.strictEqual(imported.SharedMemory, required.SharedMemory);
    const name = uniqueName();
    const made = new imported.SharedMemory(name, 16, true);
    new Uint8Array(made.buffer)[3] = 9;
    assert.strictEqual(new Uint8Array(new required.SharedMemory(name, 16, false).buffer)[3], 9);
  });
});
