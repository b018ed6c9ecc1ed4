'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, onlyLinux } = require('./helpers');

const hasCmake = spawnSync('cmake', ['--version']).status === 0;

describe('native unit tests', { skip: onlyLinux || (!hasCmake && 'needs cmake') }, () => {
  it('build and pass under CTest', () => {
    const build = path.join(root, 'build', 'native-tests');
    const steps = [
      ['cmake', ['-S', root, '-B', build, '-DVESNARA_NATIVE_TESTS=ON', '-DCMAKE_BUILD_TYPE=Debug']],
      ['cmake', ['--build', build, '--target', 'native_tests']],
      ['ctest', ['--test-dir', build, '--output-on-failure']],
    ];
    for (const [command, args] of steps) {
      const result = spawnSync(command, args, { encoding: 'utf8' });
      assert.strictEqual(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
    }
  });
});
