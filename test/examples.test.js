'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, onlyLinux } = require('./helpers');

const examples = path.join(root, 'examples');
const works = (command, args) => spawnSync(command, args).status === 0;
const hasPython = works('python3', ['-c', 'import multiprocessing.shared_memory']);
const hasCompiler = works(process.env.CC || 'cc', ['--version']);

function run(file, ...args) {
  const result = spawnSync(process.execPath, [path.join(examples, file), ...args], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, result.stdout + result.stderr);
  return result.stdout;
}

describe('the examples', () => {
  it('node to node', () => {
    assert.strictEqual(run('node-to-node.js').replace(/\r\n/g, '\n'),
      'child read: hello from the parent\nparent read: hello from the child\n');
  });

  it('node to python', { skip: (onlyLinux || (!hasPython && 'needs python3')) }, () => {
    assert.strictEqual(run('node-to-python.js'), 'python read: hello from node\nnode read: hello from python\n');
  });

  it('node to c', { skip: onlyLinux || (!hasCompiler && 'needs a C compiler') }, () => {
    assert.strictEqual(run('node-to-c.js'), 'c read: hello from node\nnode read: hello from c\n');
  });

  it('the demo streams every value across processes', () => {
    const output = run('demo.js', '200000');
    assert.match(output, /^done: 200000 values in [\d.]+ s, 0 wrong, /m);
    assert.match(output, /Shared Memory closed \r?\n$/);
  });
});
