'use strict';
// Not on: cross, node-versions, sanitizers (it builds the C++ unit tests for this machine; the cross leg runs them for each ARM target under CTest)
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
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
    ];
    for (const [command, args] of steps) {
      const result = spawnSync(command, args, { encoding: 'utf8' });
      assert.strictEqual(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
    }
    // Every test has a deadline of its own.
    const listed = JSON.parse(spawnSync('ctest', ['--test-dir', build, '--show-only=json-v1'], { encoding: 'utf8' }).stdout);
    for (const test of listed.tests) {
      const timeout = (test.properties || []).find((property) => property.name === 'TIMEOUT');
      assert.ok(timeout && timeout.value > 0, `${test.name} has no TIMEOUT`);
    }
    // Output to a file, not a pipe: a hung grandchild holding a pipe would
    // keep this waiting after the deadline killed ctest.
    const log = path.join(build, 'ctest-output.log');
    const out = fs.openSync(log, 'w');
    let result;
    try {
      result = spawnSync('ctest', ['--test-dir', build, '--output-on-failure'], { stdio: ['ignore', out, out], timeout: 20 * 60 * 1000, killSignal: 'SIGKILL' });
    } finally {
      fs.closeSync(out);
    }
    assert.strictEqual(result.status, 0, `ctest ${result.error ? `(${result.error.message})` : ''}\n${fs.readFileSync(log, 'utf8')}`);
    // A program started by a relative path is named so in its own account.
    const relative = spawnSync('./section_threads_test', ['the watcher starts'], { cwd: build, encoding: 'utf8', timeout: 120000, killSignal: 'SIGKILL' });
    assert.strictEqual(relative.status, 0, `${relative.stdout}${relative.stderr}`);
    assert.match(relative.stdout, /1 passed, 0 failed/);
  });
});
