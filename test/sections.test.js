'use strict';
// vesnara/sections and the vesnara command: sizes of sections made here and by
// other programs, the exclusive create, what list() shows, and `vesnara ls`.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { root, linux, onlyLinux, uniqueName, startChild, firstLine, exited, collect, fixtureProgram } = require('./helpers');

const { SharedMemory } = require(root);
const sections = require(path.join(root, 'sections.js'));
const { stat, create, list } = sections;
const windows = process.platform === 'win32';
// wine sets this for the programs it runs.
const wine = windows && Boolean(process.env.WINELOADER);
const page = 4096;
// wine 8 keeps a section's size in whole pages: NtQuerySection's
// SectionBasicInformation gives 12288 for a section made with 10000 bytes.
const wineRounds = wine && 'wine keeps section sizes in whole pages (SectionBasicInformation gives 12288 for 10000)';
const command = path.join(root, 'bin', 'vesnara.js');
// How /proc names a node process.
// A holder's command as the system names it (Node 24 calls its main thread MainThread).
const commandOf = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();

function works(program, args) {
  try {
    return spawnSync(program, args, { stdio: 'ignore' }).status === 0;
  } catch {
    return false;
  }
}
const hasPython = linux && works('python3', ['-c', 'import multiprocessing.shared_memory']);

// The other program's section maker (test/fixtures/section_maker.c): built
// here with cc on Linux, ready-built by the wine run on Windows.
function sectionMaker() {
  if (windows) return process.env.VESNARA_SECTION_MAKER || null;
  if (!linux || !works(process.env.CC || 'cc', ['--version'])) return null;
  return fixtureProgram('section_maker');
}
const maker = sectionMaker();
const noMaker = !maker && (windows ? 'needs VESNARA_SECTION_MAKER (scripts/test-cross.sh builds it)' : 'needs cc');

// Starts a program that makes `name` with `size` bytes and holds it until its
// standard input ends; resolves once the section is there.
async function holdElsewhere(kind, name, size) {
  let child;
  if (kind === 'python') {
    child = spawn('python3', ['-c', `
import sys
from multiprocessing import shared_memory, resource_tracker
made = shared_memory.SharedMemory(name=${JSON.stringify(name)}, create=True, size=${size})
made.buf[0] = ord('P')
print('ready', flush=True)
sys.stdin.read()
made.close()
made.unlink()
`], { stdio: ['pipe', 'pipe', 'inherit'] });
  } else if (kind === 'c') {
    child = spawn(maker, [name, String(size)], { stdio: ['pipe', 'pipe', 'inherit'] });
  } else {
    child = startChild(`
const made = require(${JSON.stringify(path.join(root, 'sections.js'))}).create(${JSON.stringify(name)}, ${size});
console.log('ready');
process.stdin.resume();
process.stdin.on('end', () => { made.buffer; process.exit(0); });`);
  }
  assert.strictEqual(await firstLine(child), 'ready');
  return child;
}

async function release(child) {
  const ended = exited(child);
  child.stdin.end();
  await ended;
}

async function until(condition, what) {
  // Wide: the watcher of a killed process removes its sections on a busy machine too.
  for (let tries = 0; tries < 400; tries++) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`still waiting after 20 s for ${what}`);
}

function errorOf(make) {
  try {
    make();
  } catch (error) {
    return error;
  }
  return assert.fail('no error was thrown');
}

describe('stat()', () => {
  const sizes = [
    [page, false],
    [16 * page, false],
    [1, wineRounds],
    [10000, wineRounds],
    [65537, wineRounds],
  ];
  for (const [size, skip] of sizes) {
    it(`gives the size of a section of ${size} bytes made here, by new and by create()`, { skip }, () => {
      const [a, b] = [uniqueName(), uniqueName()];
      // Held to the end of the test, so that the names stay.
      const held = [new SharedMemory(a, size, true), create(b, size)];
      assert.deepStrictEqual(stat(a), { name: a, size });
      assert.deepStrictEqual(stat(b), { name: b, size });
      // Opening with length 0 maps the whole section: stat is what tells it.
      assert.strictEqual(new SharedMemory(b, 0, false).buffer.byteLength, 0);
      assert.strictEqual(new SharedMemory(b, stat(b).size, false).buffer.byteLength, size);
      assert.strictEqual(held.length, 2);
    });
  }

  const others = [
    ['Python\'s multiprocessing.shared_memory', 'python', !hasPython && 'needs python3 with multiprocessing.shared_memory'],
    ['a C program', 'c', noMaker],
  ];
  for (const [who, kind, skip] of others) {
    it(`gives the size of sections that ${who} made`, { skip }, async () => {
      for (const size of wine ? [page, 3 * page] : [10000, page, 1]) {
        const name = uniqueName(`vt_${kind}`);
        const child = await holdElsewhere(kind, name, size);
        try {
          assert.deepStrictEqual(stat(name), { name, size });
        } finally {
          await release(child);
        }
      }
    });
  }

  it('gives undefined for a name no section has, and throws coded errors for bad names', () => {
    assert.strictEqual(stat(uniqueName('vt_none')), undefined);
    const cases = [
      [undefined, TypeError, 'ERR_INVALID_ARG_TYPE'],
      [42, TypeError, 'ERR_INVALID_ARG_TYPE'],
      [new String('x'), TypeError, 'ERR_INVALID_ARG_TYPE'],
      ['', TypeError, 'ERR_INVALID_ARG_VALUE'],
      ['a\0b', TypeError, 'ERR_INVALID_ARG_VALUE'],
    ];
    for (const [name, kind, code] of cases) {
      const error = errorOf(() => stat(name));
      assert.ok(error instanceof kind, `${String(name)}: ${error}`);
      assert.strictEqual(error.code, code, error.message);
    }
  });

  it('throws the system error for a name the system refuses', { skip: onlyLinux }, () => {
    for (const [name, code] of [['a/b', 'EINVAL'], ['x'.repeat(300), 'ENAMETOOLONG']]) {
      const error = errorOf(() => stat(name));
      assert.strictEqual(error.code, code, error.message);
      assert.match(error.message, /^stat: could not look at ".*" \(ERROR: .+\)$/);
    }
  });
});

describe('create()', () => {
  it('gives a SharedMemory as new does: same class, properties and behaviour', async () => {
    const name = uniqueName();
    const made = create(name, 100);
    assert.ok(made instanceof SharedMemory);
    assert.strictEqual(Object.getPrototypeOf(made), SharedMemory.prototype);
    assert.deepStrictEqual(Object.keys(made), Object.keys(new SharedMemory(uniqueName(), 100, true)));
    assert.deepStrictEqual([made.name, made.length, made.buffer.byteLength], [name, 100, 100]);
    new Uint8Array(made.buffer)[99] = 7;
    assert.strictEqual(new Uint8Array(new SharedMemory(name, 100, false).buffer)[99], 7);
  });

  it('lets the name go with the last holder, as new does', { skip: !global.gc && 'needs --expose-gc' }, async () => {
    const name = uniqueName();
    (() => create(name, page))();
    await collect();
    await until(() => stat(name) === undefined, `${name} to go`);
  });

  it('marks and locks its section as new does, so that a kill leaves nothing', { skip: onlyLinux }, async () => {
    const name = uniqueName();
    const child = await holdElsewhere('ours', name, page);
    const file = `/dev/shm/${name}`;
    assert.strictEqual(fs.statSync(file).mode & 0o1777, 0o1600);
    child.kill('SIGKILL');
    await exited(child);
    await until(() => !fs.existsSync(file), `the watcher to remove ${file}`);
  });

  it('throws EEXIST for a name that exists and leaves that section as it was', async () => {
    const name = uniqueName();
    const first = new SharedMemory(name, page, true);
    new Uint8Array(first.buffer).fill(0x42);
    for (const length of [page, 2 * page, 1]) {
      const error = errorOf(() => create(name, length));
      assert.strictEqual(error.code, 'EEXIST', error.message);
      assert.ok(error.message.includes(`"${name}"`), error.message);
    }
    assert.deepStrictEqual(stat(name), { name, size: page });
    assert.ok(new Uint8Array(new SharedMemory(name, page, false).buffer).every((byte) => byte === 0x42));
  });

  it('throws EEXIST for another program\'s section and leaves it as it was', { skip: noMaker }, async () => {
    const name = uniqueName('vt_c');
    const child = await holdElsewhere('c', name, page);
    try {
      assert.strictEqual(errorOf(() => create(name, 2 * page)).code, 'EEXIST');
      assert.deepStrictEqual(stat(name), { name, size: page });
      assert.strictEqual(new Uint8Array(new SharedMemory(name, page, false).buffer)[0], 'C'.charCodeAt(0));
    } finally {
      await release(child);
    }
  });

  it('makes a new section where one of ours lost all its holders', { skip: onlyLinux }, () => {
    // What a killed holder leaves until its watcher comes: our mark, no lock.
    const name = uniqueName();
    const file = `/dev/shm/${name}`;
    fs.writeFileSync(file, Buffer.alloc(page, 1), { mode: 0o600 });
    fs.chmodSync(file, 0o1600);
    assert.strictEqual(stat(name), undefined);
    const made = create(name, 2 * page);
    assert.strictEqual(new Uint8Array(made.buffer)[0], 0);
    assert.deepStrictEqual(stat(name), { name, size: 2 * page });
  });

  it('checks its arguments before any system call, with Node\'s codes', () => {
    const name = uniqueName('vt_bad');
    const cases = [
      [[], TypeError, 'ERR_INVALID_ARG_TYPE'],
      [[1, 10], TypeError, 'ERR_INVALID_ARG_TYPE'],
      [['', 10], TypeError, 'ERR_INVALID_ARG_VALUE'],
      [['a\0b', 10], TypeError, 'ERR_INVALID_ARG_VALUE'],
      [[name], TypeError, 'ERR_INVALID_ARG_TYPE'],
      [[name, '10'], TypeError, 'ERR_INVALID_ARG_TYPE'],
      [[name, 10n], TypeError, 'ERR_INVALID_ARG_TYPE'],
      [[name, 0], RangeError, 'ERR_OUT_OF_RANGE'],
      [[name, -1], RangeError, 'ERR_OUT_OF_RANGE'],
      [[name, 1.5], RangeError, 'ERR_OUT_OF_RANGE'],
      [[name, NaN], RangeError, 'ERR_OUT_OF_RANGE'],
      [[name, 2 ** 32], RangeError, 'ERR_OUT_OF_RANGE'],
    ];
    for (const [args, kind, code] of cases) {
      const error = errorOf(() => create(...args));
      assert.ok(error instanceof kind, `${args.map(String)}: ${error}`);
      assert.strictEqual(error.code, code, error.message);
    }
    assert.strictEqual(stat(name), undefined);
    // A refused create leaves nothing behind for the next new.
    const plain = new SharedMemory(name, page, true);
    assert.strictEqual(new SharedMemory(name, page, true).buffer.byteLength, page);
    assert.ok(plain);
  });

  it('of 8 processes racing for one name, lets exactly one win', async () => {
    const name = uniqueName('vt_race');
    const children = [];
    for (let i = 0; i < 8; i++) {
      children.push(startChild(`
const { create } = require(${JSON.stringify(path.join(root, 'sections.js'))});
let held;
console.log('up');
process.stdin.once('data', () => {
  try {
    held = create(${JSON.stringify(name)}, 4096);
    console.log('won');
  } catch (error) {
    console.log(error.code);
  }
  // The winner holds the name until every racer has answered.
  process.stdin.on('end', () => {
    void held;
    process.exit(0);
  });
});`));
    }
    // Each child's lines as they come: 'up', then what its create gave.
    const answers = children.map((child) => new Promise((resolve, reject) => {
      let text = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        const lines = text.split('\n');
        if (lines.length === 2 && lines[0] === 'up') child.emit('up');
        if (lines.length > 2) resolve(lines[1].trim());
      });
      child.on('exit', () => reject(new Error(`child exited after ${text}`)));
    }));
    try {
      await Promise.all(children.map((child) => new Promise((resolve) => child.once('up', resolve))));
      for (const child of children) child.stdin.write('go\n');
      const outcomes = (await Promise.all(answers)).sort();
      assert.deepStrictEqual(outcomes, ['EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'won']);
    } finally {
      await Promise.all(children.map(release));
    }
  });

  it('of 8 worker threads racing for one name, lets exactly one win', async () => {
    const { Worker } = require('worker_threads');
    const name = uniqueName('vt_threads');
    const start = new Int32Array(new SharedArrayBuffer(4));
    const workers = Array.from({ length: 8 }, () => new Worker(`
const { workerData, parentPort } = require('worker_threads');
const { create } = require(${JSON.stringify(path.join(root, 'sections.js'))});
parentPort.postMessage('up');
Atomics.wait(workerData, 0, 0);
try {
  // Held by the global object, which no collector can prove unread.
  globalThis.held = create(${JSON.stringify(name)}, 4096);
  parentPort.postMessage('won');
} catch (error) {
  parentPort.postMessage(error.code);
}
// The winner holds the name until every racer has answered.
parentPort.once('message', () => parentPort.close());`, { eval: true, workerData: start }));
    const up = [];
    const answers = workers.map((worker) => new Promise((resolve, reject) => {
      let ready;
      up.push(new Promise((resolveUp) => { ready = resolveUp; }));
      worker.on('message', (message) => (message === 'up' ? ready() : resolve(message)));
      worker.on('error', reject);
    }));
    try {
      await Promise.all(up);
      Atomics.store(start, 0, 1);
      Atomics.notify(start, 0);
      const outcomes = (await Promise.all(answers)).sort();
      assert.deepStrictEqual(outcomes, ['EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'EEXIST', 'won']);
    } finally {
      const ended = workers.map((worker) => new Promise((resolve) => worker.once('exit', resolve)));
      for (const worker of workers) worker.postMessage('done');
      await Promise.all(ended);
    }
  });
});

describe('list()', () => {
  it('shows ours and other programs\' sections with their sizes, and not after their holder is killed', async () => {
    const ours = uniqueName();
    const held = create(ours, 3 * page);
    const theirs = uniqueName();
    const child = await holdElsewhere('ours', theirs, 2 * page);
    const names = () => new Map(list().map(({ name, size }) => [name, size]));
    let found;
    try {
      found = names();
      assert.strictEqual(found.get(ours), 3 * page);
      assert.strictEqual(found.get(theirs), 2 * page);
    } finally {
      child.kill('SIGKILL');
      await exited(child);
    }
    await until(() => !names().has(theirs), `${theirs} to leave the list`);
    found = names();
    assert.strictEqual(found.get(ours), 3 * page);
    assert.ok(held);
    const sorted = [...found.keys()];
    assert.deepStrictEqual(sorted, [...sorted].sort());
  });

  for (const [who, kind, skip] of [['Python', 'python', !hasPython && 'needs python3'], ['a C program', 'c', noMaker]]) {
    it(`shows sections that ${who} made`, { skip }, async () => {
      const name = uniqueName(`vt_${kind}`);
      const child = await holdElsewhere(kind, name, page);
      try {
        assert.deepStrictEqual(list().filter((entry) => entry.name === name), [{ name, size: page }]);
      } finally {
        await release(child);
      }
      assert.deepStrictEqual(list().filter((entry) => entry.name === name), []);
    });
  }

  it('leaves out our temporaries, our dead sections and what is no regular file', { skip: onlyLinux }, () => {
    const temporary = `/dev/shm/.vesnara-${process.pid}-99999`;
    const dead = uniqueName('vt_dead');
    const folder = uniqueName('vt_folder');
    const link = uniqueName('vt_link');
    const plain = uniqueName('vt_plain');
    try {
      fs.writeFileSync(temporary, Buffer.alloc(page));
      fs.writeFileSync(`/dev/shm/${dead}`, Buffer.alloc(page), { mode: 0o600 });
      fs.chmodSync(`/dev/shm/${dead}`, 0o1600);
      fs.mkdirSync(`/dev/shm/${folder}`);
      fs.writeFileSync(`/dev/shm/${plain}`, Buffer.alloc(5));
      fs.symlinkSync(`/dev/shm/${plain}`, `/dev/shm/${link}`);
      const names = list().map((entry) => entry.name);
      assert.ok(names.includes(plain), `${names}`);
      for (const hidden of [path.basename(temporary), dead, folder, link]) {
        assert.ok(!names.includes(hidden), `${hidden} is listed`);
      }
      assert.deepStrictEqual([stat(dead), stat(folder), stat(link)], [undefined, undefined, undefined]);
      assert.deepStrictEqual(stat(plain), { name: plain, size: 5 });
    } finally {
      for (const file of [temporary, `/dev/shm/${dead}`, `/dev/shm/${link}`, `/dev/shm/${plain}`]) fs.rmSync(file, { force: true });
      fs.rmSync(`/dev/shm/${folder}`, { recursive: true, force: true });
    }
  });

  it('shows sections of the global namespace under Global\\', { skip: !windows && 'Windows only' }, () => {
    const name = `Global\\${uniqueName()}`;
    const made = new SharedMemory(name, page, true);
    assert.deepStrictEqual(list().filter((entry) => entry.name === name), [{ name, size: page }]);
    assert.deepStrictEqual(stat(name), { name, size: page });
    assert.ok(made);
  });
});

describe('vesnara ls', () => {
  let child;
  let name;
  before(async () => {
    name = uniqueName('vt_ls');
    child = await holdElsewhere('ours', name, 5 * page);
  });
  after(async () => {
    if (child) await release(child);
  });

  function run(...args) {
    return spawnSync(process.execPath, [command, ...args], { encoding: 'utf8' });
  }

  it('prints a table with each section\'s name, size and, on Linux, its holders', () => {
    const result = run('ls');
    assert.strictEqual(result.status, 0, result.stderr);
    const lines = result.stdout.trimEnd().split(/\r?\n/);
    assert.match(lines[0], linux ? /^NAME +SIZE +PROCESSES$/ : /^NAME +SIZE$/);
    const line = lines.find((each) => each.startsWith(`${name} `));
    assert.ok(line, result.stdout);
    const cells = line.split(/ {2,}/);
    assert.deepStrictEqual(cells.slice(0, 2), [name, String(5 * page)]);
    if (linux) assert.ok(cells[2].split(', ').includes(`${child.pid} (${commandOf(child.pid)})`), line);
  });

  it('prints the same as JSON with --json', () => {
    const result = run('ls', '--json');
    assert.strictEqual(result.status, 0, result.stderr);
    const rows = JSON.parse(result.stdout);
    const row = rows.find((each) => each.name === name);
    if (linux) {
      assert.deepStrictEqual({ ...row, processes: row.processes.filter((each) => each.pid === child.pid) },
        { name, size: 5 * page, processes: [{ pid: child.pid, command: commandOf(child.pid) }] });
    } else {
      assert.deepStrictEqual(row, { name, size: 5 * page });
    }
    assert.deepStrictEqual(rows.map(({ name: each, size }) => ({ name: each, size })).filter((each) => each.name === name),
      list().filter((each) => each.name === name));
  });

  it('shows a C program that holds a section by its mapping alone', { skip: (!linux && 'Linux only') || noMaker }, async () => {
    const mapped = uniqueName('vt_c');
    const maker = await holdElsewhere('c', mapped, page);
    try {
      const row = JSON.parse(run('ls', '--json').stdout).find((each) => each.name === mapped);
      assert.deepStrictEqual(row.processes.map((each) => each.pid), [maker.pid]);
    } finally {
      await release(maker);
    }
  });

  it('refuses an unknown command or option with its usage', () => {
    for (const args of [[], ['rm'], ['ls', '--yaml']]) {
      const result = run(...args);
      assert.strictEqual(result.status, 2, `${args}: ${result.stdout}`);
      assert.match(result.stderr, /usage: vesnara ls \[--json\]/);
      assert.strictEqual(result.stdout, '');
    }
  });
});
