'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { spawnSync } = require('child_process');
const { root, linux, onlyLinux, inPrivateFolder } = require('./helpers');

const hasPrlimit = linux && spawnSync('prlimit', ['--version']).status === 0;

// Runs `body` in a new Node process, started by a shell that first runs
// `setup` (in a mount namespace of its own with `unshare`). The body pushes
// error messages and findings to `out`, which is the result.
function underLimit(setup, body, { unshare = false } = {}) {
  const script = `
const { SharedMemory } = require(${JSON.stringify(root)});
const fs = require('fs');
const out = [];
const attempt = (make) => { try { make(); return true; } catch (error) { out.push(error.message); return false; } };
const settle = async () => { for (let i = 0; i < 4; i++) { gc(); await new Promise((resolve) => setImmediate(resolve)); } };
const vmSize = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
(async () => {
${body}
})().then(() => process.stdout.write(JSON.stringify(out)));`;
  const command = unshare ? 'unshare' : 'sh';
  const args = [...(unshare ? ['-m', 'sh'] : []), '-c', `${setup} && exec "$0" --expose-gc -e "$1"`, process.execPath, script];
  // One malloc arena: new ones reserve 64 MiB of address space each.
  const result = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, MALLOC_ARENA_MAX: '1' } });
  assert.strictEqual(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

// Sections are made until the limit bites, then dropped. Reports the error,
// whether the dropped sections' names went, and whether as many could be made
// again.
// Both watchers are started first, by two constructions: a watcher started
// between the fill and the refill would hold descriptors of its own.
const fillDropRefill = (size) => `
const name = (round, i) => 'vt_limit_' + process.pid + '_' + round + '_' + i;
const { watchersOf } = require(${JSON.stringify(require.resolve('./helpers'))});
const starters = [new SharedMemory(name(2, 0), ${size}, true), new SharedMemory(name(2, 1), ${size}, true)];
for (let i = 0; i < 200 && watchersOf(process.pid).length < 2; i++) await new Promise((resolve) => setTimeout(resolve, 50));
let held = [];
while (held.length < 100000 && attempt(() => held.push(new Uint8Array(new SharedMemory(name(0, held.length), ${size}, true).buffer)))) {}
const first = held.length;
held.forEach((bytes) => bytes.fill(7));
held = [];
await settle();
out.push(fs.readdirSync('/dev/shm').some((entry) => entry.startsWith('vt_limit_' + process.pid + '_0_')) ? 'names left' : 'names gone');
while (held.length < first && attempt(() => held.push(new SharedMemory(name(1, held.length), ${size}, true)))) {}
out.push(first > 0 && held.length === first ? 'refilled' : 'made ' + first + ' then ' + held.length);`;

describe('resource limits', { skip: onlyLinux }, () => {
  it('out of descriptors: could not open, then sections work again', () => {
    const [error, ...rest] = underLimit('ulimit -n 64', fillDropRefill(4096));
    assert.match(error, /^\[SharedMemory\] could not open "vt_limit_\d+_0_\d+" \(ERROR: Too many open files\)$/);
    assert.deepStrictEqual(rest, ['names gone', 'refilled']);
  });

  it('a full /dev/shm: could not open, then sections work again', {
    skip: (!linux || process.getuid() !== 0) && 'needs root for a private mount',
  }, () => {
    const [error, ...rest] = underLimit('mount -t tmpfs -o size=2m tmpfs /dev/shm', fillDropRefill(256 << 10), { unshare: true });
    assert.match(error, /^\[SharedMemory\] could not open "vt_limit_\d+_0_\d+" \(ERROR: No space left on device\)$/);
    assert.deepStrictEqual(rest, ['names gone', 'refilled']);
  });

  it('out of address space: views of one length share a mapping, others could not map, then views work again', {
    skip: !hasPrlimit && 'needs prlimit',
  }, () => {
    // The process caps its own address space (as ulimit -v would) at what it
    // uses now, plus room for two views of a 64 MiB section and 40 MiB that
    // the engine can still grow its heap into once a view fails.
    const [shared, error, ...rest] = underLimit('true', `
const name = 'vt_limit_as_' + process.pid;
const section = new SharedMemory(name, 64 << 20, true);
const limit = (vmSize() + 2 * 65536 + 40 * 1024) * 1024;
require('child_process').execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + limit + ':']);
let views = [];
// Whole-section views have the creator's length, and use its mapping.
while (views.length < 1000 && attempt(() => views.push(new SharedMemory(name, 0, false)))) {}
out.push(views.length);
// Each other length needs a mapping of its own.
const other = () => new SharedMemory(name, (64 << 20) - 4096 * views.length, false);
while (views.length < 1100 && attempt(() => views.push(other()))) {}
const first = views.length - 1000;
views = [];
await settle();
out.push(first > 0 && attempt(() => views.push(other())) ? 'mapped again' : 'mapped ' + first);
out.push(section.buffer.byteLength);`);
    assert.strictEqual(shared, 1000);
    assert.match(error, /^\[SharedMemory\] could not map: "vt_limit_as_\d+" \(ERROR: Cannot allocate memory\)$/);
    assert.deepStrictEqual(rest, ['mapped again', 64 << 20]);
  });
  // The watcher's table of names needs room too; a section it cannot list
  // must not be made, or it would outlive a kill: neither past the limit at
  // which the table cannot grow, nor under one at which it cannot be made at
  // all (its first size is 256 KiB). Other processes' sweeps would hide one
  // that did, so the folder is our own.
  it('a file size that the watcher\'s table cannot reach: could not open, and a kill leaves nothing', {
    skip: (!hasPrlimit || !linux || process.getuid() !== 0) && 'needs prlimit and root for a private mount',
  }, () => {
    for (const [size, fewest, most] of [[614400, 1001, 2999], [255 << 10, 0, 0]]) {
      const out = inPrivateFolder(`
const { firstLine } = require(${JSON.stringify(require.resolve('./helpers'))});
const child = spawn('prlimit', ['--fsize=${size}', process.execPath, '-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
const held = [];
let error = '';
for (let i = 0; i < 3000 && !error; i++) {
  try { held.push(new SharedMemory('vt_table_' + i, 64, true).buffer); } catch (caught) { error = caught.message; }
}
globalThis.kept = held;
console.log(JSON.stringify([held.length, error]));
setInterval(() => {}, 1000);\`], { stdio: ['ignore', 'pipe', 'inherit'] });
firstLine(child).then(async (line) => {
  out.push(...JSON.parse(line));
  child.kill('SIGKILL');
  await new Promise((resolve) => child.on('exit', resolve));
  const since = Date.now();
  const left = () => fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith('vt_table_')).length;
  while (left() > 0 && Date.now() - since < 20000) await sleep(10);
  out.push(left(), Date.now() - since);
  done();
});`);
      const took = out.pop();
      const [made, error, left] = out;
      assert.strictEqual(left, 0, `${size}: ${left} of ${made} left ${took} ms after the kill`);
      assert.ok(made >= fewest && made <= most, `${size}: ${made} made`);
      assert.match(error, /^\[SharedMemory\] could not open "vt_table_\d+" \(ERROR: File too large\)$/, `${size}`);
    }
  });
});
