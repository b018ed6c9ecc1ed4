'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, onlyLinux } = require('./helpers');

const examples = path.join(root, 'examples');
const works = (command, args) => spawnSync(command, args).status === 0;
const hasPython = works('python3', ['-c', 'import multiprocessing.shared_memory']);
// On Windows the C peer comes ready-built (the wine run cross-compiles it).
const windowsPeer = process.platform === 'win32' ? process.env.VESNARA_C_PEER : undefined;
const hasCompiler = process.platform === 'linux' && works(process.env.CC || 'cc', ['--version']);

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

  it('node to c', { skip: !hasCompiler && !windowsPeer && 'needs a C compiler, or a built peer on Windows' }, () => {
    const output = windowsPeer ? run('node-to-c.js', windowsPeer) : run('node-to-c.js');
    assert.strictEqual(output.replace(/\r\n/g, '\n'), 'c read: hello from node\nnode read: hello from c\n');
  });

  it('the demo streams every value across processes', () => {
    const output = run('demo.js', '200000');
    assert.match(output, /^done: 200000 values in [\d.]+ s, 0 wrong, /m);
    assert.match(output, /Shared Memory closed \r?\n$/);
  });
});
