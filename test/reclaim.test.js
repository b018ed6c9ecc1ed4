'use strict';
// What becomes of a section whose holders all died without releasing it.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const {
  root, moduleFile, linux, onlyLinux, uniqueName, collect, runChild, startChild, firstLine, exited, inPrivateFolder,
} = require('./helpers');

const { SharedMemory } = require(root);
const asRoot = linux && process.getuid() === 0;

const entry = (name) => `/dev/shm/${name}`;
const exists = (name) => fs.existsSync(entry(name));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the milliseconds it took `name` to go, or fails after `limit`.
async function goneWithin(name, limit, since = Date.now()) {
  while (exists(name)) {
    assert.ok(Date.now() - since < limit, `${name} still there after ${limit} ms`);
    await sleep(5);
  }
  return Date.now() - since;
}

// A section that lost every holder looks like this: marked, ours, unlocked.
function makeDead(name, byte = 0) {
  fs.writeFileSync(entry(name), Buffer.alloc(4096, byte), { mode: 0o600 });
  fs.chmodSync(entry(name), 0o1600);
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

// A holder in a process group of its own, as a shell starts a program.
function startGroupHolder(name) {
  const child = spawn(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
globalThis.kept = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 1 << 20, true).buffer).fill(1);
console.log('ready');
setInterval(() => {}, 1000);`], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  child.ready = firstLine(child);
  return child;
}

describe('sections whose holders all died', { skip: onlyLinux }, () => {
  it('are gone within a second of the death, however it came, and the host dies as it would', async (t) => {
    const endings = [
      { how: 'SIGKILL', signal: 'SIGKILL' },
      { how: 'SIGINT', signal: 'SIGINT' },
      { how: 'SIGTERM', signal: 'SIGTERM' },
      { how: 'process.abort()', signal: 'SIGABRT', source: 'process.abort();' },
    ];
    const took = [];
    for (const { how, signal, source = '' } of endings) {
      const name = uniqueName('vt_dead');
      const child = startChild(`
new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 1 << 20, true).buffer).fill(3);
new SharedMemory(${JSON.stringify(name)}, 0, false);
console.log('ready');
setTimeout(() => { ${source} }, 10);
setInterval(() => {}, 1000);`);
      assert.strictEqual(await firstLine(child), 'ready');
      if (!source) child.kill(signal);
      assert.strictEqual((await exited(child)).signal, signal, how);
      const since = Date.now();
      took.push(`${how} ${await goneWithin(name, 1000, since)} ms`);
    }
    t.diagnostic(`gone after: ${took.join(', ')}`);
  });

  it('are gone when the last survivor let go while a killed holder still seemed to hold them', async () => {
    for (let round = 0; round < 3; round++) {
      const name = uniqueName('vt_window');
      const child = startChild(`
globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 64, true).buffer;
console.log('ready');
setInterval(() => {}, 1000);`);
      assert.strictEqual(await firstLine(child), 'ready');
      let memory = new SharedMemory(name, 64, false);
      child.kill('SIGKILL');
      await exited(child);
      // Released at once, while the kernel may still show the dead holder's lock.
      memory = null;
      await collect();
      const since = Date.now();
      await goneWithin(name, 1000, since);
    }
  });

  // Every process's watcher sweeps at its start, so a dead section of the
  // shared folder may go before the one under test gets to it: these run
  // with a folder of their own.
  it('are swept by the next process to start when their watcher died too', { skip: !asRoot && 'needs root for a private mount' }, () => {
    const out = inPrivateFolder(`
const name = 'vt_group';
const child = spawn(process.execPath, ['-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
globalThis.kept = new SharedMemory('vt_group', 1 << 20, true).buffer;
console.log('ready');
setInterval(() => {}, 1000);\`], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
child.stdout.once('data', async () => {
  // The whole group at once, watcher and all.
  process.kill(-child.pid, 'SIGKILL');
  await new Promise((resolve) => child.on('exit', resolve));
  await sleep(300);
  out.push(exists(name));
  execFileSync(process.execPath, ['-e', \`new (require(\${JSON.stringify(root)}).SharedMemory)('vt_next', 64, true)\`]);
  const since = Date.now();
  while (exists(name) && Date.now() - since < 1000) await sleep(5);
  out.push(exists(name));
  done();
});`);
    assert.deepStrictEqual(out, [true, false]);
  });

  it('are swept by the first construction when no watcher can be started', { skip: !asRoot && 'needs root for a private mount' }, () => {
    // A module file alone in its folder has no watcher beside it.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-alone-'));
    try {
      const binary = path.join(folder, 'vesnara.node');
      fs.copyFileSync(moduleFile, binary);
      const out = inPrivateFolder(`
fs.writeFileSync('/dev/shm/vt_dead', Buffer.alloc(64), { mode: 0o600 });
fs.chmodSync('/dev/shm/vt_dead', 0o1600);
const alone = require(${JSON.stringify(binary)});
out.push(exists('vt_dead'));
const memory = new alone.SharedMemory('vt_fresh', 64, true);
out.push(exists('vt_dead'), new Uint8Array(memory.buffer).length);
done();`);
      assert.deepStrictEqual(out, [true, false, 64]);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  it('never include what a live process holds, nor files that are not ours', async () => {
    const held = uniqueName('vt_held');
    const memory = new SharedMemory(held, 64, true);
    new Uint8Array(memory.buffer)[0] = 5;
    const plain = uniqueName('vt_plain');
    fs.writeFileSync(entry(plain), Buffer.alloc(64, 6));
    const others = uniqueName('vt_others');
    if (asRoot) {
      makeDead(others, 7);
      fs.chownSync(entry(others), 65534, 65534);
    }
    try {
      // A holder that dies, and a fresh process that sweeps at its start.
      const child = startChild(`new SharedMemory(${JSON.stringify(held)}, 64, false); console.log('ready'); setInterval(() => {}, 1000);`);
      assert.strictEqual(await firstLine(child), 'ready');
      child.kill('SIGKILL');
      await exited(child);
      assert.strictEqual(runChild(`new SharedMemory(${JSON.stringify(uniqueName('vt_next'))}, 64, true);`).status, 0);
      await sleep(300);
      assert.strictEqual(new Uint8Array(new SharedMemory(held, 64, false).buffer)[0], 5);
      assert.strictEqual(fs.readFileSync(entry(plain))[0], 6);
      if (asRoot) assert.strictEqual(fs.readFileSync(entry(others))[0], 7);
    } finally {
      fs.rmSync(entry(plain), { force: true });
      fs.rmSync(entry(others), { force: true });
    }
  });
});

describe('the watcher', { skip: onlyLinux }, () => {
  it('holds none of the script\'s descriptors and outlives the Ctrl-C that ends its process', async () => {
    const name = uniqueName('vt_ctrlc');
    const child = startGroupHolder(name);
    assert.strictEqual(await child.ready, 'ready');
    const [watcher] = watchersOf(child.pid);
    try {
      assert.ok(watcher, 'a watcher runs');
      const descriptors = fs.readdirSync(`/proc/${watcher}/fd`).map(Number).sort((a, b) => a - b);
      assert.deepStrictEqual(descriptors, [0, 1, 2, 3, 4]);
      for (const fd of [0, 1, 2]) assert.strictEqual(fs.readlinkSync(`/proc/${watcher}/fd/${fd}`), '/dev/null');
      assert.match(fs.readlinkSync(`/proc/${watcher}/fd/3`), /^pipe:/);
    } catch (error) {
      child.kill('SIGKILL');
      throw error;
    }

    // What a terminal does on Ctrl-C: SIGINT to the whole foreground group.
    process.kill(-child.pid, 'SIGINT');
    assert.strictEqual((await exited(child)).signal, 'SIGINT');
    await goneWithin(name, 1000);
    const deadline = Date.now() + 5000;
    while (fs.existsSync(`/proc/${watcher}`) && !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${watcher}/status`, 'utf8'))) {
      assert.ok(Date.now() < deadline, 'the watcher ends once its work is done');
      await sleep(10);
    }
  });
});
