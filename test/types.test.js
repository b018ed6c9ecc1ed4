'use strict';
// Not on: cross, node-versions, sanitizers (tsc checks the typings; no binary is loaded)
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { root } = require('./helpers');

let tsc;
try {
  tsc = require.resolve('typescript/bin/tsc', { paths: [root] });
} catch {
  tsc = null;
}

function check(file) {
  return spawnSync(process.execPath, [tsc, '--noEmit', '--strict',
    '--lib', 'es2022', path.join(__dirname, 'fixtures', file)], { encoding: 'utf8' });
}

describe('the typings', { skip: (!tsc && 'needs typescript') || (process.platform === 'win32' && 'checked on Linux') }, () => {
  it('accept the documented use', () => {
    const result = check('types-good.ts');
    assert.strictEqual(result.status, 0, result.stdout + result.stderr);
  });

  it('reject wrong arguments, wrong property and result types and a call without new', () => {
    const result = check('types-bad.ts');
    const lines = result.stdout.split('\n').filter((line) => line.includes('error TS'));
    assert.deepStrictEqual(lines.map((line) => Number(/\((\d+),/.exec(line)[1])), [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], result.stdout);
  });
});
