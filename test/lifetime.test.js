'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const {
  root, linux, onlyLinux, uniqueName, collect, runChild, startChild, firstLine, exited, inPrivateFolder,
} = require('./helpers');

const { SharedMemory } = require(root);

function exists(name) {
  return fs.existsSync(`/dev/shm/${name}`);
}

function opens(name) {
  try {
    new SharedMemory(name, 0, false);
    return true;
  } catch (error) {
    assert.match(error.message, /could not open/);
    return false;
  }
}

// Live views of sections in this process, from the kernel's own account.
function liveViews() {
  return fs.readFileSync('/proc/self/maps', 'utf8').split('\n').filter((line) => line.includes('/dev/shm/')).length;
}

// A killed process's locks go when the kernel has finished tearing it down,
// which can be seconds after its parent hears of its death on a busy machine;
// its watcher removes the name then. One read of /proc/locks can miss a line
// while other processes' locks come and go, so the name's going is the event
// waited for. Gives the milliseconds both took.
async function killAndWait(child, name) {
  const inode = fs.statSync(`/dev/shm/${name}`).ino;
  child.kill('SIGKILL');
  assert.strictEqual((await exited(child)).signal, 'SIGKILL');
  const since = Date.now();
  const locked = () => fs.readFileSync('/proc/locks', 'utf8').split('\n').some((line) => line.includes(`:${inode} `));
  while (locked() || exists(name)) {
    assert.ok(Date.now() - since < 20000, `the killed holder's section still there after 20 s (locked: ${locked()})`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return Date.now() - since;
}

const hasPython = linux && spawnSync('python3', ['-c', 'import multiprocessing.shared_memory']).status === 0;
const hasPlanter = linux && spawnSync('python3', ['-c', 'import fcntl']).status === 0;

describe('section lifetime', () => {
  it('lasts while a buffer lives and goes with the last one', async () => {
    const name = uniqueName();
    let memory = new SharedMemory(name, 64, true);
    let bytes = new Uint8Array(memory.buffer);
    bytes[0] = 7;
    memory = null;
    await collect();
    assert.strictEqual(opens(name), true, 'a live typed array keeps the section');
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 7);
    bytes = null;
    await collect();
    assert.strictEqual(opens(name), false);
    if (linux) assert.strictEqual(exists(name), false);
  });

  it('releases nothing when the object alone is collected', async () => {
    const name = uniqueName();
    const keep = (() => new SharedMemory(name, 64, true).buffer)();
    await collect();
    new Uint8Array(keep)[1] = 3;
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[1], 3);
  });

  it('survives the exit of one holder while another holds it', async () => {
    const name = uniqueName();
    const memory = new SharedMemory(name, 16, true);
    const child = runChild(`new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 16, false).buffer)[2] = 9;`);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.strictEqual(new Uint8Array(memory.buffer)[2], 9);
    assert.strictEqual(opens(name), true);
  });

  it('leaves no entry behind when a process exits, however it exits', { skip: onlyLinux }, () => {
    const endings = ['', 'process.exit(3);', 'throw new Error("boom");'];
    for (const ending of endings) {
      const name = uniqueName();
      const child = runChild(`
const a = new SharedMemory(${JSON.stringify(name)}, 4096, true);
const b = new SharedMemory(${JSON.stringify(name)}, 4096, false);
${ending}`);
      assert.notStrictEqual(child.status, null);
      assert.strictEqual(exists(name), false, ending || 'normal exit');
    }
  });

  it('is gone when its only holder is killed: opening fails, creating starts afresh', { skip: onlyLinux }, async (t) => {
    const name = uniqueName();
    const child = startChild(`
const memory = new SharedMemory(${JSON.stringify(name)}, 64, true);
new Uint8Array(memory.buffer).fill(0xee);
console.log('ready');
setInterval(() => {}, 1000);`);
    assert.strictEqual(await firstLine(child), 'ready');
    const took = [await killAndWait(child, name)];
    assert.strictEqual(opens(name), false);
    assert.strictEqual(exists(name), false);

    const other = uniqueName();
    const second = startChild(`new SharedMemory(${JSON.stringify(other)}, 64, true).buffer; new Uint8Array(new SharedMemory(${JSON.stringify(other)}, 64, false).buffer)[5] = 1; console.log('ready'); setInterval(() => {}, 1000);`);
    assert.strictEqual(await firstLine(second), 'ready');
    took.push(await killAndWait(second, other));
    t.diagnostic(`gone ${took.join(' and ')} ms after the kills`);
    assert.ok(new Uint8Array(new SharedMemory(other, 64, true).buffer).every((byte) => byte === 0));
  });

  it('keeps the data of survivors when a holder is killed', { skip: onlyLinux }, async () => {
    const name = uniqueName();
    const memory = new SharedMemory(name, 64, true);
    const child = startChild(`
const bytes = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
bytes[0] = 77;
console.log('ready');
setInterval(() => {}, 1000);`);
    assert.strictEqual(await firstLine(child), 'ready');
    child.kill('SIGKILL');
    await exited(child);
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 77);
    assert.strictEqual(new Uint8Array(memory.buffer)[0], 77);
  });

  it('shows its name in the views and descriptors of every holder, the creator too', { skip: onlyLinux }, () => {
    const name = uniqueName();
    const created = new SharedMemory(name, 4096, true);
    const child = runChild(`
const memory = new SharedMemory(${JSON.stringify(name)}, 4096, false);
const fs = require('fs');
const fds = fs.readdirSync('/proc/self/fd').map((fd) => { try { return fs.readlinkSync('/proc/self/fd/' + fd); } catch { return ''; } });
process.stdout.write(JSON.stringify(fds.filter((link) => link.startsWith('/dev/shm/vt_'))));`);
    assert.deepStrictEqual(JSON.parse(child.stdout), [`/dev/shm/${name}`]);
    const views = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').filter((line) => line.includes(`/dev/shm/${name}`));
    assert.strictEqual(views.length, 1);
    assert.match(views[0], new RegExp(`/dev/shm/${name}$`), 'a name that lsof and fuser can find');
    assert.strictEqual(created.buffer.byteLength, 4096);
  });

  it('maps views of one length once, in every thread, and unmaps them with the last', { skip: onlyLinux }, async () => {
    const name = uniqueName();
    const mappings = () => fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
      .filter((line) => line.endsWith(`/dev/shm/${name}`)).length;
    let first = new Uint8Array(new SharedMemory(name, 8192, true).buffer);
    let second = new Uint8Array(new SharedMemory(name, 8192, false).buffer);
    let shorter = new Uint8Array(new SharedMemory(name, 4096, false).buffer);
    assert.strictEqual(mappings(), 2, 'one mapping per length');
    // A worker's views share the mapping too, and its exit releases only its own.
    const worker = new Worker(`
const { SharedMemory } = require(${JSON.stringify(root)});
new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 8192, false).buffer)[3] = 4;`, { eval: true });
    assert.strictEqual(await new Promise((resolve) => worker.once('exit', resolve)), 0);
    first[0] = 1;
    first = null;
    await collect();
    // The mapping outlives the view that made it: these would fault otherwise.
    second[1] = 2;
    shorter[2] = 3;
    assert.deepStrictEqual([...second.subarray(0, 4)], [1, 2, 3, 4]);
    assert.strictEqual(mappings(), 2);
    second = null;
    await collect();
    assert.strictEqual(mappings(), 1);
    assert.deepStrictEqual([...shorter.subarray(0, 4)], [1, 2, 3, 4]);
    shorter = null;
    await collect();
    assert.strictEqual(mappings(), 0);
    assert.strictEqual(exists(name), false);
  });

  it('keeps few views mapped when a script maps and drops large sections', { skip: onlyLinux }, async () => {
    let most = 0;
    for (let i = 0; i < 200; i++) {
      const memory = new SharedMemory(uniqueName('vt_churn'), 16 << 20, true);
      new Uint8Array(memory.buffer)[i] = 1;
      if (i % 4 === 3) await new Promise((resolve) => setImmediate(resolve));
      most = Math.max(most, liveViews());
    }
    // 64 views would be a gigabyte: far more than collection should ever let pile up.
    assert.ok(most < 64, `${most} views were mapped at once`);
  });
});

describe('sections of other programs', { skip: !hasPython && 'needs python3 on Linux' }, () => {
  it('reads and writes a section Python made and never removes it', async () => {
    const name = uniqueName('vt_py');
    const python = require('child_process').spawn('python3', ['-c', `
import sys
from multiprocessing import shared_memory
shm = shared_memory.SharedMemory(${JSON.stringify(name)}, create=True, size=64)
shm.buf[0] = 21
print('ready', flush=True)
sys.stdin.readline()
print(shm.buf[1], flush=True)
shm.close()
shm.unlink()
`], { stdio: ['pipe', 'pipe', 'inherit'] });
    assert.strictEqual(await firstLine(python), 'ready');
    let memory = new SharedMemory(name, 64, false);
    const bytes = new Uint8Array(memory.buffer);
    assert.strictEqual(bytes[0], 21);
    bytes[1] = bytes[0] * 2;
    memory = null;
    await collect();
    await collect();
    assert.strictEqual(exists(name), true);
    assert.strictEqual(opens(name), true);
    await collect();
    let answer = '';
    python.stdout.on('data', (chunk) => { answer += chunk; });
    python.stdin.end('\n');
    assert.strictEqual((await exited(python)).code, 0);
    assert.strictEqual(answer.trim(), '42');
  });

  it('takes none of our locks on a section Python made, so a lock of its own stalls nothing', async () => {
    const name = uniqueName('vt_pylock');
    // Python locks its whole file, as fcntl.lockf does with no length.
    const python = require('child_process').spawn('python3', ['-c', `
import fcntl, os, sys
from multiprocessing import shared_memory
shm = shared_memory.SharedMemory(${JSON.stringify(name)}, create=True, size=64)
shm.buf[0] = 33
fcntl.lockf(shm._fd, fcntl.LOCK_EX)
print(os.fstat(shm._fd).st_ino, flush=True)
sys.stdin.readline()
shm.close()
shm.unlink()
`], { stdio: ['pipe', 'pipe', 'inherit'] });
    const inode = await firstLine(python);
    try {
      // In a child, so that a stall fails the test instead of hanging it.
      const child = runChild(`
const bytes = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 64, false).buffer);
const ours = require('fs').readFileSync('/proc/locks', 'utf8').split('\\n')
  .filter((line) => line.includes(':${inode} ') && line.includes('OFDLCK')).length;
process.stdout.write(JSON.stringify([bytes[0], ours]));`, { timeout: 20000 });
      assert.deepStrictEqual([child.signal, child.stderr, child.stdout], [null, '', '[33,0]']);
    } finally {
      python.stdin.end('\n');
      await exited(python);
    }
  });
});

describe('sections shared with another user', { skip: (!linux || process.getuid() !== 0) && 'needs root to run as another user' }, () => {
  // In a folder of its own: once the other user lets go, the section is dead
  // and ours, and any process of ours starting elsewhere would sweep it.
  it('are joined, not refused, when the other user was their last holder', () => {
    const out = inPrivateFolder(`
const asNobody = { uid: 65534, gid: 65534 };
let memory = new SharedMemory('vt_users', 64, true);
new Uint8Array(memory.buffer)[0] = 9;
fs.chmodSync('/dev/shm/vt_users', 0o1666);
const other = spawn(process.execPath, ['-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
new Uint8Array(new SharedMemory('vt_users', 64, false).buffer)[1] = 8;
console.log('ready');
process.stdin.on('end', () => process.exit(0)).resume();\`], { ...asNobody, stdio: ['pipe', 'pipe', 'inherit'] });
other.stdout.once('data', async () => {
  memory = null;
  await collect();
  other.stdin.end();
  out.push(await new Promise((resolve) => other.on('exit', resolve)), exists('vt_users'));
  const again = spawnSync(process.execPath, ['-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
const bytes = new Uint8Array(new SharedMemory('vt_users', 64, false).buffer);
process.stdout.write(bytes[0] + ',' + bytes[1]);\`], { ...asNobody, encoding: 'utf8' });
  out.push(again.stderr, again.stdout);
  // Its owner finds it unheld, and removes it.
  try { new SharedMemory('vt_users', 64, false); out.push('opened'); } catch (error) { out.push(error.message); }
  out.push(exists('vt_users'));
  done();
});`);
    assert.deepStrictEqual(out, [0, true, '', '9,8',
      '[SharedMemory] could not open "vt_users" (ERROR: No such file or directory)', false]);
  });

  it('are never removed by a user who does not own them, however they were left', async () => {
    const name = uniqueName('vt_users');
    fs.writeFileSync(`/dev/shm/${name}`, Buffer.alloc(64, 4), { mode: 0o600 });
    fs.chmodSync(`/dev/shm/${name}`, 0o1666);
    fs.chownSync(`/dev/shm/${name}`, 65534, 65534);
    try {
      // Root could unlink it; owning it is what counts.
      assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 4);
      assert.throws(() => new SharedMemory(name, 64, true), { message: `[SharedMemory] could not open "${name}" (ERROR: Permission denied)` });
      await collect();
      assert.strictEqual(exists(name), true);
    } finally {
      fs.rmSync(`/dev/shm/${name}`, { force: true });
    }
  });
});

// Another program's file at a section's name, kept by a planter that holds
// it until its stdin closes; `user` runs the planter as someone else.
async function plant(name, args, user = {}) {
  const child = spawn('python3', [planter, `/dev/shm/${name}`, ...args], { stdio: ['pipe', 'pipe', 'inherit'], ...user });
  assert.strictEqual(await firstLine(child), 'ready');
  return async () => {
    child.stdin.end();
    await exited(child);
  };
}

// What `new SharedMemory(name, 4096, create)` does in a process of another
// user: the first byte it sees, after writing 9 to the second, or its error.
function constructAs(user, name, create) {
  const result = spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(root)});
try {
  const bytes = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 4096, ${create}).buffer);
  bytes[1] = 9;
  process.stdout.write(String(bytes[0]));
} catch (error) { process.stdout.write(error.message); }`], { encoding: 'utf8', ...user });
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

function construct(name, create) {
  try {
    return String(new Uint8Array(new SharedMemory(name, 4096, create).buffer)[0]);
  } catch (error) {
    return error.message;
  }
}

const planter = path.join(__dirname, 'fixtures', 'planter.py');
const asRoot = linux && process.getuid() === 0;
const nobody = { uid: 65534, gid: 65534 };
const someoneElse = { uid: 65533, gid: 65533 };

describe('a name that another user took first', { skip: (!asRoot || !hasPlanter) && 'needs root and python3 on Linux' }, () => {
  it('is never joined by a create; an open follows the file\'s permissions', async () => {
    const cases = [
      { mode: '1666', create: true, user: someoneElse, want: 'Permission denied' },
      { mode: '1666', create: true, user: {}, want: 'Permission denied' },
      { mode: '1666', create: false, user: someoneElse, want: '5' },
      { mode: '0666', create: false, user: someoneElse, want: '5' },
      { mode: '1644', create: false, user: someoneElse, want: 'Permission denied' },
    ];
    for (const { mode, create, user, want } of cases) {
      const name = uniqueName('vt_planted');
      const release = await plant(name, ['plant', mode, '5'], nobody);
      try {
        const got = user.uid ? constructAs(user, name, create) : construct(name, create);
        const label = `mode ${mode}, create ${create}, ${user.uid ? 'another user' : 'root'}`;
        assert.strictEqual(got, want === '5' ? want : `[SharedMemory] could not open "${name}" (ERROR: ${want})`, label);
        // Only an open that the file's permissions allow writes to it.
        assert.strictEqual(fs.readFileSync(`/dev/shm/${name}`)[1], want === '5' ? 9 : 5, label);
        assert.strictEqual(fs.statSync(`/dev/shm/${name}`).uid, 65534, label);
      } finally {
        await release();
        fs.rmSync(`/dev/shm/${name}`, { force: true });
      }
    }
  });
});

describe('a lock held too long', { skip: (!linux || !hasPlanter) && 'needs python3 on Linux' }, () => {
  it('fails a construction after about a second instead of stalling it', async () => {
    const cases = [
      // Another user's file, locked as lockf(3) locks: an open waits, then fails.
      { owner: nobody, mode: '1666', create: false, want: 'Device or resource busy', root: true },
      { owner: nobody, mode: '1666', create: true, want: 'Permission denied', root: true },
      // One of ours whose last holder stopped in the middle of its release.
      { owner: {}, mode: '1600', create: false, want: 'Device or resource busy' },
      { owner: {}, mode: '1600', create: true, want: 'Device or resource busy' },
    ];
    for (const { owner, mode, create, want, root: needsRoot } of cases) {
      if (needsRoot && !asRoot) continue;
      const name = uniqueName('vt_stuck');
      const release = await plant(name, ['plant', mode, '5', 'lock'], owner);
      try {
        const got = owner.uid ? constructAs(someoneElse, name, create) : construct(name, create);
        assert.strictEqual(got, `[SharedMemory] could not open "${name}" (ERROR: ${want})`, `${mode}, create ${create}`);
      } finally {
        await release();
      }
      // Once the lock goes, the name works as ever.
      if (!owner.uid) assert.strictEqual(construct(name, create), create ? '0' : '[SharedMemory] could not open "' + name + '" (ERROR: No such file or directory)');
      fs.rmSync(`/dev/shm/${name}`, { force: true });
    }
  });

  it('lets a release give up after about a second, leaving the name to its other holder', async () => {
    const name = uniqueName('vt_stuck');
    const child = startChild(`globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 64, true).buffer; new Uint8Array(kept)[0] = 4; console.log('ready'); setInterval(() => {}, 1000);`);
    assert.strictEqual(await firstLine(child), 'ready');
    try {
      let memory = new SharedMemory(name, 64, false);
      // Another program on the byte that releasers take turns on.
      const release = await plant(name, ['lock', String(2n ** 62n + 1n)]);
      try {
        memory = null;
        await collect();
      } finally {
        await release();
      }
      assert.strictEqual(new Uint8Array(new SharedMemory(name, 64, false).buffer)[0], 4);
    } finally {
      child.kill('SIGKILL');
      await exited(child);
    }
  });

  // In a folder of its own: once its holder has exited, the section is dead
  // and any process of ours starting elsewhere would sweep it.
  it('leaves the name of a release that gave up at exit to the watcher, which removes it', { skip: !asRoot && 'needs root for a private mount' }, (t) => {
    const out = inPrivateFolder(`
const { firstLine } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
(async () => {
  for (const [how, ending] of [['the end of its script', ''], ['process.exit()', 'process.exit(0);']]) {
    const name = 'vt_exit_' + out.length;
    // Made here and let go of once the child holds it: the child is then its
    // last holder, and one that did not make it, so it waits for its turn.
    let made = new SharedMemory(name, 64, true);
    const child = spawn(process.execPath, ['-e', \`
const { SharedMemory } = require(\${JSON.stringify(root)});
globalThis.kept = new SharedMemory(\${JSON.stringify(name)}, 64, false).buffer;
console.log('ready');
process.stdin.on('end', () => { \${ending} }).resume();\`], { stdio: ['pipe', 'pipe', 'inherit'] });
    await firstLine(child);
    made = null;
    await collect();
    // Another program on the byte that releasers take turns on.
    const other = spawn('python3', [${JSON.stringify(planter)}, '/dev/shm/' + name, 'lock', '${2n ** 62n + 1n}'], { stdio: ['pipe', 'pipe', 'inherit'] });
    await firstLine(other);
    const exiting = Date.now();
    child.stdin.end();
    const code = await new Promise((resolve) => child.on('exit', resolve));
    const exitMs = Date.now() - exiting;
    const since = Date.now();
    while (exists(name) && Date.now() - since < 20000) await sleep(10);
    out.push([how, code, exists(name), exitMs, Date.now() - since]);
    other.stdin.end();
    await new Promise((resolve) => other.on('exit', resolve));
  }
  done();
})();`);
    t.diagnostic(out.map(([how, , , exitMs, goneMs]) => `${how}: exit took ${exitMs} ms, name gone ${goneMs} ms after it`).join('; '));
    assert.deepStrictEqual(out.map(([how, code, left]) => [how, code, left]), [
      ['the end of its script', 0, false],
      ['process.exit()', 0, false],
    ]);
  });
});

describe('a full /dev/shm', { skip: (!linux || process.getuid() !== 0) && 'needs root on Linux for a private mount' }, () => {
  it('turns creation into an error instead of a bus error at first touch', () => {
    const script = `
const { SharedMemory } = require(${JSON.stringify(root)});
const out = [];
const attempt = (f) => { try { f(); out.push('ok'); } catch (e) { out.push(e.message); } };
attempt(() => new SharedMemory('big', 4 << 20, true));
attempt(() => new SharedMemory('huge', -1, true));
const small = new SharedMemory('small', 768 << 10, true);
new Uint8Array(small.buffer).fill(1);
attempt(() => new SharedMemory('more', 512 << 10, true));
attempt(() => new SharedMemory('small', 768 << 10, true));
small.buffer;
console.log(JSON.stringify(out));`;
    const result = spawnSync('unshare', ['-m', 'sh', '-c',
      'mount -t tmpfs -o size=1m tmpfs /dev/shm && exec "$0" -e "$1"', process.execPath, script], { encoding: 'utf8' });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.deepStrictEqual(JSON.parse(result.stdout), [
      '[SharedMemory] could not open "big" (ERROR: No space left on device)',
      '[SharedMemory] could not open "huge" (ERROR: No space left on device)',
      '[SharedMemory] could not open "more" (ERROR: No space left on device)',
      'ok',
    ]);
  });
});
