'use strict';
// What becomes of a section whose holders all died without releasing it.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const {
  root, moduleFile, linux, onlyLinux, uniqueName, collect, runChild, startChild, firstLine, exited, inPrivateFolder,
  watchersOf, refusing,
} = require('./helpers');

const { SharedMemory } = require(root);
const asRoot = linux && process.getuid() === 0;
const hasPlanter = linux && spawnSync('python3', ['-c', 'import fcntl']).status === 0;
const planterFile = path.join(__dirname, 'fixtures', 'planter.py');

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

// Resolves with the pid of a watcher of `pid` other than those in `known`
// (one pid or a list): one is started with the first section, but it takes
// a moment to show in /proc, and a replacement can wait for the keeper's
// longest pause.
async function watcherOf(pid, known = []) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const found = watchersOf(pid).find((watcher) => ![].concat(known).includes(watcher));
    if (found) return found;
    assert.ok(Date.now() < deadline, `no watcher of ${pid} after 20 s`);
    await sleep(5);
  }
}

// A holder with a section folder of its own (a private mount; needs root),
// so that no other process's sweep removes what a fault leaves there. Its
// group is its own, as a shell starts a program. Gives the holder's pid once
// it has run `source`, and `left(name)`, true while the name is there.
// `launcher` is a command prefix to start it with.
async function startPrivateHolder(source, launcher = []) {
  const anchor = spawn('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=16m tmpfs /dev/shm && { "$@" & echo $!; exec sleep 1000; }', 'sh',
    ...launcher, process.execPath, '-e', `const { SharedMemory } = require(${JSON.stringify(root)});\n${source}\nconsole.log('ready');\nsetInterval(() => {}, 1000);`],
  { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  anchor.stdout.setEncoding('utf8');
  const lines = new Promise((resolve, reject) => {
    anchor.stdout.on('data', (chunk) => {
      text += chunk;
      if (/\nready\n/.test(text)) resolve(text.split('\n'));
    });
    anchor.on('exit', () => reject(new Error(`the private holder ended: ${text}`)));
  });
  const [pid] = await lines;
  // The anchor keeps the folder mounted after the holder and its watchers are gone.
  const left = (name) => fs.existsSync(`/proc/${anchor.pid}/root/dev/shm/${name}`);
  return { pid: Number(pid), left, end: () => anchor.kill('SIGKILL') };
}

// Resolves once `name` is gone from a private holder's folder, or fails after `limit`.
async function privateGoneWithin(holder, name, limit) {
  const since = Date.now();
  while (holder.left(name)) {
    assert.ok(Date.now() - since < limit, `${name} still there after ${limit} ms`);
    await sleep(5);
  }
}

const sigkill = (pid) => {
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
};

// The state letter of every thread of `pid`.
const states = (pid) => fs.readdirSync(`/proc/${pid}/task`).map((task) => fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8').split(') ')[1][0]);

// CPU time of `pid` and of the children it reaped, in ms.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  // utime, stime, cutime and cstime are fields 14 to 17 of the line.
  return fields.slice(11, 15).reduce((sum, ticks) => sum + Number(ticks), 0) * 10;
}

// Resolves with the two watchers of `pid`, once both run.
async function bothWatchersOf(pid) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const found = watchersOf(pid);
    if (found.length === 2) return found;
    assert.ok(found.length < 2 && Date.now() < deadline, `watchers of ${pid}: ${found.join(', ')}`);
    await sleep(5);
  }
}

// What is left of `pid`'s sections: `names`, and temporaries it was making.
function leftBy(pid, names) {
  return fs.readdirSync('/dev/shm').filter((entry) => names.includes(entry) || entry.startsWith(`.vesnara-${pid}-`));
}

// A holder in a process group of its own, as a shell starts a program.
function startGroupHolder(name, module = root) {
  return startGroupCommand(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(module)});
globalThis.kept = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 1 << 20, true).buffer).fill(1);
console.log('ready');
setInterval(() => {}, 1000);`]);
}

function startGroupCommand(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'inherit'], ...options });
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

  it('leave nothing when the holder is killed during its first construction', async (t) => {
    // A worker kills the process at a random moment of the construction,
    // which starts the watcher and publishes the section.
    const child = (name, delay) => startChild(`
const { Worker } = require('worker_threads');
const go = new Int32Array(new SharedArrayBuffer(4));
new Worker(\`
const { workerData: { go, delay } } = require('worker_threads');
Atomics.wait(go, 0, 0);
const until = process.hrtime.bigint() + BigInt(delay);
while (process.hrtime.bigint() < until);
process.kill(process.pid, 'SIGKILL');\`, { eval: true, workerData: { go, delay: ${delay} } }).on('online', () => {
  Atomics.store(go, 0, 1);
  Atomics.notify(go, 0);
  globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 1 << 20, true);
  setInterval(() => {}, 1000);
});`);
    const tries = 48;
    let left = [];
    let longest = 0;
    for (let done = 0; done < tries; done += 8) {
      const batch = Array.from({ length: 8 }, async () => {
        const name = uniqueName('vt_first');
        const holder = child(name, Math.floor(Math.random() * 1500000));
        assert.strictEqual((await exited(holder)).signal, 'SIGKILL');
        // Generous: a busy machine can keep a dead process's locks for seconds.
        const since = Date.now();
        while (leftBy(holder.pid, [name]).length > 0 && Date.now() - since < 20000) await sleep(10);
        longest = Math.max(longest, Date.now() - since);
        return leftBy(holder.pid, [name]);
      });
      left = left.concat(...await Promise.all(batch));
    }
    t.diagnostic(`${tries} kills in the first 1.5 ms of the first construction; all gone within ${longest} ms`);
    assert.deepStrictEqual(left, []);
  });

  // The dead holder's lock on a temporary can outlast its pipe, as on a busy
  // machine; here another program's lock stands in for it, in a folder of our
  // own so that no other process's sweep takes the temporary first.
  it('leave no temporary whose lock outlasted its killed maker', { skip: (!asRoot || !hasPlanter) && 'needs root and python3' }, () => {
    const out = inPrivateFolder(`
const { firstLine } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
const child = spawn(process.execPath, ['-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
globalThis.kept = new SharedMemory('vt_made', 64, true).buffer;
console.log('ready');
setInterval(() => {}, 1000);\`], { stdio: ['ignore', 'pipe', 'inherit'] });
firstLine(child).then(async () => {
  const temporary = '.vesnara-' + child.pid + '-7';
  // Marked only once locked: the sweep of a watcher starting meanwhile
  // would take a marked file that nobody holds.
  fs.writeFileSync('/dev/shm/' + temporary, Buffer.alloc(64), { mode: 0o600 });
  const planter = spawn('python3', [${JSON.stringify(planterFile)}, '/dev/shm/' + temporary, 'lock', '${2n ** 62n}'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await firstLine(planter);
  fs.chmodSync('/dev/shm/' + temporary, 0o1600);
  child.kill('SIGKILL');
  await new Promise((resolve) => child.on('exit', resolve));
  // The watcher has swept the temporaries once it has removed the section.
  for (const since = Date.now(); exists('vt_made') && Date.now() - since < 10000;) await sleep(5);
  out.push(exists('vt_made'), exists(temporary));
  planter.stdin.end();
  await new Promise((resolve) => planter.on('exit', resolve));
  const since = Date.now();
  while (exists(temporary) && Date.now() - since < 10000) await sleep(5);
  out.push(exists(temporary), Date.now() - since);
  done();
});`);
    const took = out.pop();
    assert.deepStrictEqual(out, [false, true, false], `the temporary still there ${took} ms after its lock went`);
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
// The holder is the first process of a PID namespace of its own, which dies
// with it: everything else in there goes at once.
const child = spawn('unshare', ['-p', '-f', '--kill-child', process.execPath, '-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
globalThis.kept = new SharedMemory('vt_group', 1 << 20, true).buffer;
console.log('ready');
setInterval(() => {}, 1000);\`], { stdio: ['ignore', 'pipe', 'inherit'] });
// A thread's children are listed with the thread: a keeper's watchers with the keeper.
const childrenOf = (pid) => fs.readdirSync('/proc/' + pid + '/task').flatMap((task) =>
  fs.readFileSync('/proc/' + pid + '/task/' + task + '/children', 'utf8').trim().split(' ').filter(Boolean).map(Number));
// Under an emulator's binfmt entry the emulator and the program's path come first.
const isWatcher = (pid) => { try { return fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\\0').slice(-3)[0] === 'vesnara_watcher'; } catch { return false; } };
const stopped = (pid) => fs.readdirSync('/proc/' + pid + '/task').every((task) => fs.readFileSync('/proc/' + pid + '/task/' + task + '/stat', 'utf8').split(') ')[1][0] === 'T');
child.stdout.once('data', async () => {
  // A watcher woken by its holder's end can beat the namespace's teardown;
  // with the holder stopped (all its threads, keepers included) and its two
  // watchers killed first, nothing can.
  const [holder] = childrenOf(child.pid);
  while (childrenOf(holder).filter(isWatcher).length < 2) await sleep(5);
  process.kill(holder, 'SIGSTOP');
  while (!stopped(holder)) await sleep(1);
  for (const watcher of childrenOf(holder)) process.kill(watcher, 'SIGKILL');
  child.kill('SIGKILL');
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

  // With a few descriptors free the first construction cannot start a
  // watcher; the sections made then and after it must still go at a kill,
  // whether the next ones come at once when descriptors are back or later.
  // UBSan checks each virtual call through a pipe of its own, which this test leaves no descriptor for.
  const sanitized = process.env.ASAN_OPTIONS && 'the sanitizers need the descriptors this test takes away';
  it('go with a holder whose first watcher could not start for want of descriptors', { skip: (!asRoot && 'needs root for a private mount') || sanitized }, () => {
    const out = inPrivateFolder(`
const { firstLine } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
(async () => {
  for (const [free, pause] of [1, 2, 3, 4, 5].flatMap((free) => [[free, 0], [free, 300]])) {
    const child = spawn('prlimit', ['--nofile=400:400', process.execPath, '-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
const fs = require('fs');
const fillers = [];
try { for (;;) fillers.push(fs.openSync('/dev/null', 'r')); } catch {}
for (const fd of fillers.splice(0, \${free})) fs.closeSync(fd);
let first;
try { first = new SharedMemory('vt_short_\${free}', 64, true).buffer; } catch (error) { first = error.cause?.code; }
for (const fd of fillers) fs.closeSync(fd);
setTimeout(() => {
  globalThis.kept = [first, ...[1, 2, 3].map((k) => new SharedMemory('vt_after_\${free}_' + k, 64, true).buffer)];
  console.log('ready');
}, \${pause});
setInterval(() => {}, 1000);\`], { stdio: ['ignore', 'pipe', 'inherit'] });
    await firstLine(child);
    child.kill('SIGKILL');
    await new Promise((resolve) => child.on('exit', resolve));
    const since = Date.now();
    const left = () => fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith('vt_short_' + free) || entry.startsWith('vt_after_' + free + '_'));
    while (left().length > 0 && Date.now() - since < 20000) await sleep(10);
    out.push([free, pause, ...left(), Date.now() - since]);
    for (const entry of left()) fs.rmSync('/dev/shm/' + entry);
  }
  done();
})();`);
    const took = out.map((each) => each.pop());
    assert.deepStrictEqual(out, [1, 2, 3, 4, 5].flatMap((free) => [[free, 0], [free, 300]]), `left after ${took.join(', ')} ms`);
  });

  // A module copied without its watcher, or with the watcher's mode lost
  // (copy tools and packagers drop it): constructions fail, cheaply, rather
  // than make sections that a kill would leave, and none sweeps the folder
  // on the script's thread, however full it is. Once the watcher can run,
  // they work again, and its sweep takes what is dead.
  it('fail with the reason while no watcher can be started, and work once one can', { skip: !asRoot && 'needs root for a private mount' }, (t) => {
    const cases = [
      ['missing', null, /\(ERROR: No such file or directory\)$/],
      ['not executable', 0o644, /\(ERROR: Permission denied\)$/],
    ];
    for (const [how, mode, reason] of cases) {
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-alone-'));
      try {
        const binary = path.join(folder, 'vesnara.node');
        const watcher = path.join(folder, 'vesnara_watcher');
        fs.copyFileSync(moduleFile, binary);
        if (mode !== null) {
          fs.copyFileSync(path.join(path.dirname(moduleFile), 'vesnara_watcher'), watcher);
          fs.chmodSync(watcher, mode);
        }
        const out = inPrivateFolder(`
fs.writeFileSync('/dev/shm/vt_dead', Buffer.alloc(64), { mode: 0o600 });
fs.chmodSync('/dev/shm/vt_dead', 0o1600);
for (let i = 0; i < 5000; i++) fs.writeFileSync('/dev/shm/vt_foreign_' + i, '');
const alone = require(${JSON.stringify(binary)});
const failures = [];
const since = process.hrtime.bigint();
for (let i = 0; i < 100; i++) {
  try { new alone.SharedMemory('vt_fresh', 64, true); } catch (error) { failures.push(error.message); }
}
out.push(Number(process.hrtime.bigint() - since) / 1e8, failures.length, failures[0], exists('vt_fresh'));
fs.copyFileSync(${JSON.stringify(path.join(path.dirname(moduleFile), 'vesnara_watcher'))}, ${JSON.stringify(watcher)});
fs.chmodSync(${JSON.stringify(watcher)}, 0o755);
const memory = new alone.SharedMemory('vt_fresh', 64, true);
out.push(new Uint8Array(memory.buffer).length);
(async () => {
  // The watcher sweeps at its start.
  const swept = Date.now();
  while (exists('vt_dead') && Date.now() - swept < 5000) await sleep(5);
  out.push(exists('vt_dead'));
  done();
})();`);
        const [perConstructionMs, ...rest] = out;
        assert.deepStrictEqual(rest.slice(0, 1), [100], how);
        assert.match(rest[1], /^\[SharedMemory\] could not open "vt_fresh" /, how);
        assert.match(rest[1], reason, how);
        assert.deepStrictEqual(rest.slice(2), [false, 64, false], `${how}: nothing made, then a section and the sweep`);
        // Generous: a failed start is an access(2); a sweep of 5,000 files takes tens of milliseconds.
        t.diagnostic(`${how}: ${perConstructionMs.toFixed(3)} ms per failed construction`);
        assert.ok(perConstructionMs < 10, `${how}: ${perConstructionMs} ms per failed construction`);
      } finally {
        fs.rmSync(folder, { recursive: true, force: true });
      }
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
      // Read here, so that no engine collects the holder's buffer before the end.
      void memory.buffer;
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
    let watcher;
    try {
      watcher = await watcherOf(child.pid);
      // Its own session: nothing sent to the holder's group or terminal reaches it.
      const session = Number(fs.readFileSync(`/proc/${watcher}/stat`, 'utf8').split(') ')[1].split(' ')[3]);
      assert.strictEqual(session, watcher);
      const descriptors = fs.readdirSync(`/proc/${watcher}/fd`).map(Number).sort((a, b) => a - b);
      assert.deepStrictEqual(descriptors, [0, 1, 2, 3, 4]);
      for (const fd of [0, 1, 2]) assert.strictEqual(fs.readlinkSync(`/proc/${watcher}/fd/${fd}`), '/dev/null');
      assert.match(fs.readlinkSync(`/proc/${watcher}/fd/3`), /^pipe:/);
      // Nor any of its environment, which the script may be changing meanwhile.
      assert.strictEqual(fs.readFileSync(`/proc/${watcher}/environ`, 'utf8'), '');
      // Its keepers are threads of the holder, named as such.
      await bothWatchersOf(child.pid);
      const names = fs.readdirSync(`/proc/${child.pid}/task`).map((task) => fs.readFileSync(`/proc/${child.pid}/task/${task}/comm`, 'utf8').trim());
      assert.deepStrictEqual(names.filter((name) => name === 'vesnara-keeper').length, 2, names.join(', '));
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

  it('outlives a kill of its holder\'s whole group, and is replaced when it dies first', async () => {
    const holder = (name) => `
const { SharedMemory } = require(${JSON.stringify(root)});
globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 1 << 20, true).buffer;
console.log('ready');
setInterval(() => {}, 1000);`;
    const endings = [
      { how: 'kill -9 -PGID', start: startGroupHolder, end: (child) => process.kill(-child.pid, 'SIGKILL') },
      // timeout(1) kills the group it made for the command, itself included.
      { how: 'timeout -s KILL', start: (name) => startGroupCommand('timeout', ['-s', 'KILL', '4', process.execPath, '-e', holder(name)]), end: () => {} },
      {
        how: 'the watcher, then the holder',
        start: startGroupHolder,
        end: async (child) => {
          const first = await watcherOf(child.pid);
          process.kill(first, 'SIGKILL');
          await watcherOf(child.pid, first);
          child.kill('SIGKILL');
        },
      },
    ];
    for (const { how, start, end } of endings) {
      const name = uniqueName('vt_group');
      const child = start(name);
      assert.strictEqual(await child.ready, 'ready', how);
      const ended = exited(child);
      await end(child);
      await ended;
      await goneWithin(name, 1000).catch((error) => assert.fail(`${how}: ${error.message}`));
    }
  });

  it('has a second beside it, so that a holder killed while one is being replaced leaves nothing', async () => {
    const cases = [
      {
        how: 'a watcher and the holder at once',
        end: async (child) => {
          const [first] = await bothWatchersOf(child.pid);
          process.kill(first, 'SIGKILL');
          child.kill('SIGKILL');
        },
      },
      {
        how: 'a watcher, its replacement 20 ms later, the holder 5 ms after that',
        end: async (child) => {
          const running = await bothWatchersOf(child.pid);
          process.kill(running[0], 'SIGKILL');
          const since = Date.now();
          const replacement = await watcherOf(child.pid, running);
          await sleep(20 - (Date.now() - since));
          process.kill(replacement, 'SIGKILL');
          await sleep(5);
          child.kill('SIGKILL');
        },
      },
    ];
    for (const { how, end } of cases) {
      for (let round = 0; round < 3; round++) {
        const name = uniqueName('vt_pair');
        const child = startGroupHolder(name);
        assert.strictEqual(await child.ready, 'ready', how);
        const ended = exited(child);
        await end(child).catch((error) => {
          child.kill('SIGKILL');
          throw error;
        });
        await ended;
        await goneWithin(name, 5000).catch((error) => assert.fail(`${how}: ${error.message}`));
      }
    }
  });

  it('is replaced once it can be, after a replacement failed for want of descriptors', async (t) => {
    const name = uniqueName('vt_respawn');
    const child = spawn('prlimit', ['--nofile=400:400', process.execPath, '-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const fs = require('fs');
globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 64, true).buffer;
const fillers = [];
console.log('ready');
const lines = require('readline').createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (line === 'fill') {
    try { for (;;) fillers.push(fs.openSync('/dev/null', 'r')); } catch {}
    // With the pipes of the two watchers closed, too few for a new one.
    fs.closeSync(fillers.pop());
    console.log('filled');
  } else {
    for (const fd of fillers) fs.closeSync(fd);
    console.log('freed');
  }
});
setInterval(() => {}, 1000);`], { stdio: ['pipe', 'pipe', 'inherit'] });
    assert.strictEqual(await firstLine(child), 'ready');
    const said = (word) => new Promise((resolve) => child.stdout.on('data', (chunk) => { if (String(chunk).includes(word)) resolve(); }));
    try {
      // Both run before the descriptors run out.
      const running = await bothWatchersOf(child.pid);
      const filled = said('filled');
      child.stdin.write('fill\n');
      await filled;
      for (const watcher of running) process.kill(watcher, 'SIGKILL');
      // Their replacements cannot start until the holder has descriptors again.
      await sleep(300);
      const meanwhile = watchersOf(child.pid).filter((pid) => !running.includes(pid));
      const freed = said('freed');
      child.stdin.write('free\n');
      await freed;
      const since = Date.now();
      await watcherOf(child.pid, running);
      t.diagnostic(`${meanwhile.length ? 'replaced at once' : `replaced ${Date.now() - since} ms after descriptors were free`}`);
    } finally {
      child.kill('SIGKILL');
      await exited(child);
    }
    await goneWithin(name, 20000);
  });

  it('is let go on when something stops it, so that its holder\'s kill still leaves nothing', async (t) => {
    const name = uniqueName('vt_stopped');
    const child = startGroupHolder(name);
    assert.strictEqual(await child.ready, 'ready');
    const watcher = await watcherOf(child.pid);
    const state = () => fs.readFileSync(`/proc/${watcher}/stat`, 'utf8').split(') ')[1][0];
    // SIGSTOP is signal 19: pending until the watcher has stopped.
    const stopPending = () => /^ShdPnd:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${watcher}/status`, 'utf8'))
      .slice(1).some((mask) => (BigInt(`0x${mask}`) & (1n << 18n)) !== 0n);
    try {
      process.kill(watcher, 'SIGSTOP');
      const since = Date.now();
      // Generous: a busy machine may delay the stop and the keeper both.
      while (Date.now() - since < 10000 && (stopPending() || state() === 'T')) await sleep(5);
      t.diagnostic(`running again after ${Date.now() - since} ms`);
      assert.notStrictEqual(state(), 'T', 'the watcher is still stopped');
    } finally {
      child.kill('SIGKILL');
      await exited(child);
      if (state() === 'T') process.kill(watcher, 'SIGCONT');
    }
    await goneWithin(name, 20000);
  });

  // Stand-ins for a watcher that cannot live: one that ends at once, one
  // killed outright at its start (as a security agent kills unknown
  // binaries), one killed by a syscall filter. Each start is a line in a log.
  it('that cannot live costs its process next to nothing, whatever ends it', async (t) => {
    const cases = [
      ['ends at once', 'exit 0'],
      ['SIGKILLed at its start', 'kill -KILL $$'],
      ['killed by a syscall filter', 'kill -SYS $$'],
    ];
    const results = await Promise.all(cases.map(async ([how, ending]) => {
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-doomed-'));
      const log = path.join(folder, 'starts');
      fs.copyFileSync(moduleFile, path.join(folder, 'vesnara.node'));
      fs.writeFileSync(path.join(folder, 'vesnara_watcher'), `#!/bin/sh\necho >> ${log}\n${ending}\n`, { mode: 0o755 });
      const starts = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').length : 0);
      const child = startGroupHolder(uniqueName('vt_doomed'), path.join(folder, 'vesnara.node'));
      try {
        assert.strictEqual(await child.ready, 'ready', how);
        await sleep(1000);
        const [startsBefore, cpuBefore] = [starts(), cpuMs(child.pid)];
        await sleep(5000);
        return [how, starts() - startsBefore, cpuMs(child.pid) - cpuBefore];
      } finally {
        child.kill('SIGKILL');
        await exited(child);
        fs.rmSync(folder, { recursive: true, force: true });
      }
    }));
    t.diagnostic(results.map(([how, count, cpu]) => `${how}: ${count} starts and ${cpu} ms of CPU in 5 s`).join('; '));
    for (const [how, count, cpu] of results) {
      // The pauses double from 100 ms to 5 s: a few starts in these 5 s.
      assert.ok(count <= 25, `${how}: ${count} starts in 5 s`);
      // Generous: a start costs about a millisecond.
      assert.ok(cpu <= 250, `${how}: ${cpu} ms of CPU in 5 s`);
    }
  });

  // A filter that predates close_range and kills what calls it.
  const closeRangeKiller = linux && refusing(['kill-close-range']);
  it('runs under a system call filter that kills on close_range', {
    skip: (!asRoot && 'needs root for a private mount') || (!closeRangeKiller && 'needs a C compiler for the filter')
      || (process.versions.bun && 'Bun closes descriptors with close_range itself when it spawns'),
  }, async () => {
    const holder = await startPrivateHolder(`globalThis.kept = new SharedMemory('vt_filtered', 64, true).buffer;`, closeRangeKiller);
    try {
      await bothWatchersOf(holder.pid);
      // Long enough for a watcher to have closed what it inherited.
      await sleep(200);
      assert.strictEqual(watchersOf(holder.pid).length, 2);
      sigkill(holder.pid);
      await privateGoneWithin(holder, 'vt_filtered', 5000);
    } finally {
      sigkill(holder.pid);
      holder.end();
    }
  });

  it('that dies young of any signal is replaced at once the first time', { skip: !asRoot && 'needs root for a private mount' }, async () => {
    for (let round = 0; round < 3; round++) {
      const holder = await startPrivateHolder(`globalThis.kept = new SharedMemory('vt_young', 64, true).buffer;`);
      try {
        // Just started, killed by a signal they do not ignore.
        for (const watcher of await bothWatchersOf(holder.pid)) process.kill(watcher, 'SIGUSR1');
        await sleep(50);
        sigkill(holder.pid);
        await privateGoneWithin(holder, 'vt_young', 5000).catch((error) => assert.fail(`round ${round}: ${error.message}`));
      } finally {
        sigkill(holder.pid);
        holder.end();
      }
    }
  });

  it('is let go on when it was stopped while its holder was stopped, once the holder is killed', { skip: !asRoot && 'needs root for a private mount' }, async () => {
    const holder = await startPrivateHolder(`globalThis.kept = new SharedMemory('vt_allstopped', 64, true).buffer;`);
    let running = [];
    try {
      running = await bothWatchersOf(holder.pid);
      // With the holder stopped, its keepers cannot see the watchers stop.
      process.kill(holder.pid, 'SIGSTOP');
      while (!states(holder.pid).every((state) => state === 'T')) await sleep(1);
      for (const watcher of running) process.kill(watcher, 'SIGSTOP');
      while (!running.every((watcher) => states(watcher).every((state) => state === 'T'))) await sleep(1);
      sigkill(holder.pid);
      await privateGoneWithin(holder, 'vt_allstopped', 5000);
    } finally {
      sigkill(holder.pid);
      for (const watcher of running) {
        try { process.kill(watcher, 'SIGCONT'); } catch { /* gone */ }
      }
      holder.end();
    }
  });

  // A user of its own, with a task limit that other processes of that user
  // fill but for one or two tasks at the first construction: whichever of
  // the keepers and watchers could not start then runs once those go.
  it('has both keepers and both watchers once tasks are free, after a task limit bound at the first start', { skip: !asRoot && 'needs root to run as another user with a task limit' }, async (t) => {
    const uid = 20000 + (process.pid % 20000);
    // Every task of that user counts, a finished holder's watchers too.
    const tasksOfUser = () => fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).reduce((count, pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/status`, 'utf8').includes(`Uid:\t${uid}\t`) ? count + fs.readdirSync(`/proc/${pid}/task`).length : count;
      } catch {
        return count;
      }
    }, 0);
    for (const room of [1, 2]) {
      for (const since = Date.now(); tasksOfUser() > 0;) {
        assert.ok(Date.now() - since < 20000, `user ${uid} still has ${tasksOfUser()} tasks`);
        await sleep(20);
      }
      const name = uniqueName('vt_tasks');
      const asUser = ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups'];
      const child = spawn('prlimit', ['--nproc=64:64', ...asUser, process.execPath, '-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
const fs = require('fs');
const kept = [];
let made = 0;
console.log('ready');
require('readline').createInterface({ input: process.stdin }).on('line', () => {
  let result = 'made';
  try { kept.push(new SharedMemory(${JSON.stringify(name)} + '_' + made++, 64, true).buffer); } catch (error) { result = error.message; }
  console.log(result);
});`], { stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = [];
      let waiting = null;
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        lines.push(...chunk.split('\n').filter(Boolean));
        if (waiting) waiting();
      });
      const nextLine = async () => {
        while (lines.length === 0) await new Promise((resolve) => { waiting = resolve; });
        return lines.shift();
      };
      const ended = exited(child);
      const fillers = [];
      try {
        await nextLine();
        for (let k = tasksOfUser() + room; k < 64; k++) fillers.push(spawn(asUser[0], [...asUser.slice(1), 'sleep', '1000'], { stdio: 'ignore' }));
        const counted = () => fillers.filter((filler) => {
          try { return fs.readFileSync(`/proc/${filler.pid}/status`, 'utf8').includes(`Uid:\t${uid}\t`); } catch { return false; }
        }).length;
        while (counted() < fillers.length) await sleep(5);
        child.stdin.write('make\n');
        const first = await nextLine();
        assert.ok(first === 'made' || /\(ERROR: Resource temporarily unavailable\)$/.test(first), first);
        await sleep(300);
        t.diagnostic(`room for ${room} task(s): the first construction gave ${first}`);
        for (const filler of fillers) filler.kill('SIGKILL');
        await Promise.all(fillers.map(exited));
        for (let k = 0; k < 4; k++) {
          child.stdin.write('make\n');
          assert.strictEqual(await nextLine(), 'made');
        }
        const watchers = await bothWatchersOf(child.pid);
        const names = fs.readdirSync(`/proc/${child.pid}/task`).map((task) => fs.readFileSync(`/proc/${child.pid}/task/${task}/comm`, 'utf8').trim());
        assert.strictEqual(names.filter((each) => each === 'vesnara-keeper').length, 2, `room for ${room}: ${names.join(', ')}`);
        // One of them and the holder killed together: the other remains.
        process.kill(watchers[0], 'SIGKILL');
      } finally {
        child.kill('SIGKILL');
        for (const filler of fillers) filler.kill('SIGKILL');
      }
      await ended;
      const since = Date.now();
      while (fs.readdirSync('/dev/shm').some((entry) => entry.startsWith(`${name}_`))) {
        assert.ok(Date.now() - since < 5000, `room for ${room}: ${fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith(`${name}_`)).join(', ')} left`);
        await sleep(5);
      }
    }
  });

  // A server started as root that drops to another user after its first section.
  it('removes what its holder made before and after a change of user', { skip: !asRoot && 'needs root to change user' }, async () => {
    const uid = 20000 + (process.pid % 20000);
    const holder = await startPrivateHolder(`
globalThis.kept = [new SharedMemory('vt_root', 64, true).buffer];
process.setgid(${uid});
process.setuid(${uid});
kept.push(new SharedMemory('vt_dropped', 64, true).buffer);`);
    try {
      assert.strictEqual(fs.statSync(`/proc/${holder.pid}/root/dev/shm/vt_dropped`).uid, uid);
      sigkill(holder.pid);
      await privateGoneWithin(holder, 'vt_root', 5000);
      await privateGoneWithin(holder, 'vt_dropped', 5000);
    } finally {
      sigkill(holder.pid);
      holder.end();
    }
  });

  // Bun ends a process without running its exit handlers, so its watcher is
  // left to be reaped by whoever reaps orphans, as after a kill.
  it('is reaped at a normal exit, even where nobody reaps orphans', { skip: (!asRoot && 'needs root for a PID namespace') || (process.versions.bun && 'Bun runs no exit handlers') }, () => {
    // Node as the first process of a PID namespace, as in a container
    // without an init: it never reaps what it did not start itself.
    const script = `
const { spawnSync } = require('child_process');
const fs = require('fs');
const endings = ['', 'process.exit(0);', 'setTimeout(() => {}, 10);'];
let failed = 0;
for (let i = 0; i < 30; i++) {
  const name = 'vt_zombie_${process.pid}_' + i;
  failed += spawnSync(process.execPath, ['-e', 'const { SharedMemory } = require(' + JSON.stringify(${JSON.stringify(root)}) + ');'
    + 'globalThis.kept = new SharedMemory(' + JSON.stringify(name) + ', 64, true);' + endings[i % 3]]).status === 0 ? 0 : 1;
}
if (failed) throw new Error(failed + ' holders failed');
const zombies = fs.readdirSync('/proc').filter((entry) => /^[0-9]+$/.test(entry)).filter((entry) => {
  try { return / Z /.test(fs.readFileSync('/proc/' + entry + '/stat', 'utf8').split(')')[1]); } catch { return false; }
});
process.stdout.write(JSON.stringify(zombies.length));`;
    const result = spawnSync('unshare', ['-p', '-f', '--mount-proc', process.execPath, '-e', script], { encoding: 'utf8' });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.strictEqual(JSON.parse(result.stdout), 0, 'zombies left by 30 processes that used the add-on');
    assert.deepStrictEqual(fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith(`vt_zombie_${process.pid}_`)), []);
  });
});

