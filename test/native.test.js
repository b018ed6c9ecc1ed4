'use strict';
// Not on: cross, node-versions, sanitizers (it builds the C++ unit tests for this machine; the cross leg runs them for each ARM target under CTest)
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
    // A program started by a relative path is named so in its own account.
    const relative = spawnSync('./section_threads_test', ['the watcher starts'], { cwd: build, encoding: 'utf8' });
    assert.strictEqual(relative.status, 0, `${relative.stdout}${relative.stderr}`);
    assert.match(relative.stdout, /1 passed, 0 failed/);
  });
});
