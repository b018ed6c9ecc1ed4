'use strict';
// The tests of waiting and waking, run once for each way a process can wait
// asynchronously on Linux; the newer ways are refused to a child to force the
// older ones on this kernel.
const { describe, it, before } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, moduleFile, linux, onlyLinux, uniqueName, refusing } = require('./helpers');

const files = ['sync.test.js', 'sync-lifecycle.test.js', 'sync-ledger.test.js'].map((file) => path.join(__dirname, file)).filter(fs.existsSync);

// Best first: a process takes the first way its kernel and filter allow.
const ways = [
  { method: 'io_uring', refused: [] },
  { method: 'futex_waitv', refused: ['io-uring'] },
  { method: 'futex', refused: ['io-uring', 'futex-waitv'] },
];
const rank = (method) => ways.findIndex((way) => way.method === method);

// A child run of the nested test runner must not take itself for one of ours.
const env = { ...process.env };
delete env.NODE_TEST_CONTEXT;

function run(prefix, args, timeout) {
  const command = [...prefix, process.execPath, ...args];
  return spawnSync(command[0], command.slice(1), { encoding: 'utf8', env, timeout, maxBuffer: 64 << 20 });
}

// The way a child under `prefix` waits, once a waitAsync has slept and woken.
function methodUnder(prefix) {
  const source = `
const { SharedMemory } = require(${JSON.stringify(root)});
const { waitAsync, notify } = require(${JSON.stringify(path.join(root, 'sync'))});
const words = new Int32Array(new SharedMemory(${JSON.stringify(uniqueName('vt_paths'))}, 64, true).buffer);
const pending = waitAsync(words, 0, 0);
(async () => {
  while (notify(words, 0) === 0) await new Promise((resolve) => setTimeout(resolve, 5));
  if (await pending !== 'ok') throw new Error('the wait did not end ok');
  const { method } = require(${JSON.stringify(moduleFile)})[Symbol.for('vesnara.sync')];
  if (typeof method !== 'function') throw new Error('the binary reports no wait method');
  console.log(method());
})();`;
  const result = run(prefix, ['-e', source], 60000);
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout.trim();
}

// The failing tests of a nested run, each with its error, and what it wrote to stderr.
function failures(result) {
  const lines = result.stdout.split('\n');
  const failed = lines.flatMap((line, at) => (/^\s*not ok /.test(line) ? lines.slice(at, at + 16) : []));
  const ended = result.error ? `not over by the deadline (${result.error.code})` : `exit status ${result.status}`;
  return [ended, ...failed, result.stderr.slice(-2000)].join('\n');
}

// Its children run Node's own test runner.
const notNode = (process.versions.bun || process.versions.deno) && 'it runs the files under Node\'s test runner';

describe('every way of waiting asynchronously', { skip: onlyLinux || notNode }, () => {
  let plain;
  before(() => {
    plain = methodUnder([]);
  });

  for (const { method, refused } of ways) {
    const how = refused.length ? `with ${refused.join(' and ')} refused` : 'by default';
    const prefix = refused.length ? linux && refusing(refused) : [];
    const skip = !prefix && 'needs a C compiler for the machine this node runs on';
    it(`passes the tests of waiting with ${method} (${how})`, { skip }, (t) => {
      assert.notStrictEqual(rank(plain), -1, `plain node reports an unknown method ${plain}`);
      // A refusal can only lower the way; this kernel or its container may be lower already.
      if (rank(plain) > rank(method)) {
        t.skip(`node waits with ${plain} here even unrefused`);
        return;
      }
      assert.strictEqual(refused.length ? methodUnder(prefix) : plain, method);
      // The suite itself runs these files the default way.
      if (!refused.length) return;
      // A generous deadline, so that a wait that never ends fails the leg instead of the whole run.
      const result = run(prefix, ['--expose-gc', '--test', '--test-reporter=tap', ...files], 180000);
      const report = failures(result);
      assert.strictEqual(result.status, 0, report);
      assert.match(result.stdout, /^# pass [1-9]/m, report);
    });
  }
});
