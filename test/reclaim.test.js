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
  watchersOf,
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
function startGroupHolder(name) {
  return startGroupCommand(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
globalThis.kept = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 1 << 20, true).buffer).fill(1);
console.log('ready');
setInterval(() => {}, 1000);`]);
}

function startGroupCommand(command, args) {
  const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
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
  // watcher; the sections made then and after it must still go at a kill.
  // UBSan checks each virtual call through a pipe of its own, which this test leaves no descriptor for.
  const sanitized = process.env.ASAN_OPTIONS && 'the sanitizers need the descriptors this test takes away';
  it('go with a holder whose first watcher could not start for want of descriptors', { skip: (!asRoot && 'needs root for a private mount') || sanitized }, () => {
    const out = inPrivateFolder(`
const { firstLine } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
(async () => {
  for (const free of [1, 2, 3, 4, 5]) {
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
  globalThis.kept = [first, new SharedMemory('vt_after_\${free}', 64, true).buffer];
  console.log('ready');
}, 300);
setInterval(() => {}, 1000);\`], { stdio: ['ignore', 'pipe', 'inherit'] });
    await firstLine(child);
    child.kill('SIGKILL');
    await new Promise((resolve) => child.on('exit', resolve));
    const since = Date.now();
    const left = () => fs.readdirSync('/dev/shm').filter((entry) => entry.endsWith('_' + free));
    while (left().length > 0 && Date.now() - since < 20000) await sleep(10);
    out.push([free, ...left(), Date.now() - since]);
  }
  done();
})();`);
    const took = out.map((each) => each.pop());
    assert.deepStrictEqual(out, [[1], [2], [3], [4], [5]], `left after ${took.join(', ')} ms`);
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

