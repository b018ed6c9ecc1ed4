'use strict';
// Shared bits of the test files: unique names, collection, child processes.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const v8 = require('v8');
const vm = require('vm');

const root = path.join(__dirname, '..');
// The module file that require(root) loads here: the local build, or the
// other build that VESNARA_BINARY names (a cross-built one under an emulator).
const moduleFile = process.env.VESNARA_BINARY
  ? path.resolve(process.env.VESNARA_BINARY)
  : path.join(root, 'build', 'Release', 'vesnara.node');
const linux = process.platform === 'linux';
const onlyLinux = !linux && 'Linux only';

let counter = 0;
function uniqueName(prefix = 'vt') {
  return `${prefix}_${process.pid}_${++counter}`;
}

v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

// Buffer finalisers run from the event loop, so collect and let it turn a few times.
async function collect() {
  for (let i = 0; i < 4; i++) {
    collectGarbage();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Runs `source` in a new Node process with the add-on loaded as `SharedMemory`
// (unless `load` is false).
function childArgs(source, load = true) {
  const prelude = load ? `const { SharedMemory } = require(${JSON.stringify(root)});\n` : '';
  return ['--expose-gc', '-e', prelude + source];
}

function runChild(source, { load, ...options } = {}) {
  return spawnSync(process.execPath, childArgs(source, load), { encoding: 'utf8', ...options });
}

function startChild(source, options = {}) {
  return spawn(process.execPath, childArgs(source), { stdio: ['pipe', 'pipe', 'pipe'], ...options });
}

// Resolves with the first line the child prints.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')).trim());
    });
    child.on('exit', (code) => reject(new Error(`child exited (${code}) before a line: ${text}`)));
  });
}

// Pids of the watchers of `pid`. Under an emulator's binfmt entry the
// emulator and the program's path come before the watcher's own arguments.
function watchersOf(pid) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
    try {
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      return args.length >= 3 && args.slice(-3).join(' ') === `vesnara_watcher ${pid} `;
    } catch {
      return false;
    }
  }).map(Number);
}

// Notifies the word with `notify` until `expected` waiters in all have woken
// (they may not all be asleep yet), or about 20 s have passed. Gives how many woke.
async function notifyAll(notify, words, index, expected) {
  let woken = 0;
  for (let tries = 0; woken < expected && tries < 2000; tries++) {
    woken += notify(words, index);
    if (woken < expected) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return woken;
}

function exited(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

// Runs `source` in a new Node process with a section folder of its own; the
// source pushes its findings to `out` and calls `done()`. Needs root.
function inPrivateFolder(source) {
  const script = `
const root = ${JSON.stringify(root)};
const fs = require('fs');
const childProcess = require('child_process');
const { spawnSync, execFileSync } = childProcess;
// A failure kills what the script started: a child left running would hold
// the output that the test waits to see end.
const started = [];
const spawn = (...args) => {
  const child = childProcess.spawn(...args);
  started.push(child);
  return child;
};
const fail = (error) => {
  for (const child of started) child.kill('SIGKILL');
  process.stderr.write(String((error && error.stack) || error));
  process.exit(1);
};
process.on('uncaughtException', fail);
process.on('unhandledRejection', fail);
// Nor may a wait that never ends hold the test up.
setTimeout(() => fail(new Error('still running after 120 s')), 120000).unref();
const { SharedMemory } = require(root);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const exists = (name) => fs.existsSync('/dev/shm/' + name);
const out = [];
const done = () => process.stdout.write(JSON.stringify(out));
const collect = async () => { for (let i = 0; i < 4; i++) { gc(); await new Promise((resolve) => setImmediate(resolve)); } };
${source}`;
  const result = spawnSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=16m tmpfs /dev/shm && exec "$0" --expose-gc -e "$1"', process.execPath, script], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`exited with ${result.status}: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// The launcher that refuses newer system calls to the program it starts
// (test/fixtures/refuse-syscalls.c), built once into build/fixtures. Null off
// Linux, without a C compiler, or when this node is another machine's under an
// emulator, whose calls the emulator makes as the host's.
let launcher;
const machineOf = (file) => {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, header, 0, 20, 0);
  fs.closeSync(fd);
  return header.readUInt16LE(18);
};
// The C program test/fixtures/<name>.c built for this machine into
// build/fixtures/, or null where it does not build.
function fixtureProgram(name) {
  const source = path.join(__dirname, 'fixtures', `${name}.c`);
  const binary = path.join(root, 'build', 'fixtures', name);
  if (!fs.existsSync(binary) || fs.statSync(binary).mtimeMs < fs.statSync(source).mtimeMs) {
    fs.mkdirSync(path.dirname(binary), { recursive: true });
    // Test files run in parallel: each builds its own copy and renames it into place.
    const built = `${binary}.${process.pid}`;
    const result = spawnSync(process.env.CC || 'cc', ['-O2', '-o', built, source], { encoding: 'utf8' });
    if (result.status !== 0) return null;
    fs.renameSync(built, binary);
  }
  return binary;
}

function refuser() {
  if (launcher !== undefined) return launcher;
  launcher = null;
  if (!linux) return launcher;
  const binary = fixtureProgram('refuse-syscalls');
  if (binary && machineOf(binary) === machineOf(process.execPath)) launcher = binary;
  return launcher;
}

// The command prefix that runs a program with the named calls refused
// ('io-uring', 'futex-waitv'), or null where the launcher cannot be built.
function refusing(kinds) {
  const binary = refuser();
  return binary && [binary, ...kinds.map((kind) => `--${kind}`), '--'];
}

module.exports = {
  root, moduleFile, linux, onlyLinux, uniqueName, collect, runChild, startChild, firstLine, exited, inPrivateFolder,
  refusing, watchersOf, notifyAll, fixtureProgram,
};
