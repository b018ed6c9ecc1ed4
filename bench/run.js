'use strict';
// npm run bench: vesnara against a plain ArrayBuffer, a SharedArrayBuffer, the
// same work in C (the floor) and Python's multiprocessing.shared_memory, all measured in this one run. Prints Markdown tables of
// medians with min–max and ratios; progress goes to stderr.
//
//   node --expose-gc bench/run.js [access] [construction] [views] [sizes] [latency] [sync] [watcher]
//
// With no group named, all of them run. Every figure is measured here and now.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { SharedMemory } = require('..');

if (typeof gc !== 'function') {
  console.error('run with node --expose-gc (npm run bench does)');
  process.exit(2);
}
if (process.platform !== 'linux') {
  console.error('the benchmark measures the POSIX backend and runs on Linux only');
  process.exit(2);
}

const root = path.join(__dirname, '..');
const work = path.join(root, 'build', 'bench');
const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;
const ROUNDS = Number(process.env.VESNARA_BENCH_ROUNDS) || 11;
const BATCH = 1000;
const prefix = `vb${process.pid}`;

const now = () => Number(process.hrtime.bigint());
const turn = () => new Promise((resolve) => setImmediate(resolve));
const progress = (text) => process.stderr.write(`bench: ${text}\n`);
// For groups that run long: which round, and about how long the rest takes.
function roundDone(group, round, rounds, since) {
  const left = ((now() - since) / (round + 1)) * (rounds - round - 1);
  progress(`  ${group}: round ${round + 1} of ${rounds} done${round + 1 < rounds ? `, about ${Math.ceil(left / 1e9)} s to go` : ''}`);
}
const notes = [];

// ---- statistics and printing ------------------------------------------------

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { median, min: sorted[0], max: sorted[sorted.length - 1], count: sorted.length };
}

function time(ns) {
  if (ns >= 1e9) return `${(ns / 1e9).toFixed(2)} s`;
  if (ns >= 1e6) return `${(ns / 1e6).toFixed(ns >= 1e8 ? 0 : ns >= 1e7 ? 1 : 2)} ms`;
  if (ns >= 1e3) return `${(ns / 1e3).toFixed(ns >= 1e5 ? 0 : ns >= 1e4 ? 1 : 2)} µs`;
  return `${ns.toFixed(0)} ns`;
}

const ratio = (value, base) => (base > 0 ? `${(value / base).toFixed(2)}x` : '–');
const size = (bytes) => (bytes >= GiB ? `${+(bytes / GiB).toFixed(1)} GiB` : bytes >= MiB ? `${+(bytes / MiB).toFixed(1)} MiB` : `${+(bytes / KiB).toFixed(1)} KiB`);

const tables = [];
function table(title, header, rows) {
  const lines = [`**${title}**`, '', `| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`];
  for (const row of rows) lines.push(`| ${row.join(' | ')} |`);
  tables.push(lines.join('\n'));
}

// One row per measured series: median, min–max and the ratio to `base`.
function rowsAgainst(series, base) {
  const baseMedian = base ? summary(base.samples).median : 0;
  return series.map(({ label, samples }) => {
    if (!samples || samples.length === 0) return [label, 'not measured', '', ''];
    const s = summary(samples);
    return [label, time(s.median), `${time(s.min)} – ${time(s.max)}`, base ? ratio(s.median, baseMedian) : ''];
  });
}

// ---- helpers ------------------------------------------------------------------

function build(source, name) {
  fs.mkdirSync(work, { recursive: true });
  const binary = path.join(work, name);
  const compilers = [process.env.CC, 'cc', 'gcc'].filter(Boolean);
  for (const cc of compilers) {
    const result = spawnSync(cc, ['-O2', '-o', binary, source], { encoding: 'utf8' });
    if (result.status === 0) return binary;
  }
  throw new Error(`could not compile ${path.relative(root, source)} with cc or gcc`);
}

function floor(args) {
  const result = spawnSync(floorBinary, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`floor ${args.join(' ')} failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// Runs a command in a process group of its own, so that one that hangs is
// killed at `timeout` with every process it started.
function inGroup(command, timeout) {
  return new Promise((resolve) => {
    const child = spawn(command[0], command.slice(1), { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      process.kill(-child.pid, 'SIGKILL');
    }, timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, timedOut });
    });
  });
}

function python(args) {
  const result = spawnSync('python3', [path.join(__dirname, 'peer_python.py'), ...args], { encoding: 'utf8' });
  if (result.status !== 0) return null;
  return JSON.parse(result.stdout);
}

function sectionsLeft(namePrefix) {
  return fs.readdirSync('/dev/shm').filter((name) => name.startsWith(namePrefix)).length;
}

// Mappings of this process of the sections that `names` name now. A creator's
// view shows its file's unnamed original, so they are matched by inode.
function inodesOf(names) {
  return new Set(names.map((name) => fs.statSync(`/dev/shm/${name}`).ino));
}

const shmDevice = (() => {
  const dev = fs.statSync('/dev/shm').dev;
  const major = (dev >> 8) & 0xfff;
  const minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return `${major.toString(16).padStart(2, '0')}:${minor.toString(16).padStart(2, '0')}`;
})();

function mappingsOf(inodes) {
  let count = 0;
  for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
    const fields = line.split(/\s+/);
    if (fields.length > 5 && fields[3] === shmDevice && inodes.has(Number(fields[4]))) count++;
  }
  return count;
}

function shmAvailable() {
  const stats = fs.statfsSync('/dev/shm');
  return Math.min(stats.bavail * stats.bsize, os.freemem());
}

// Runs `count` constructors into an array, drops them, collects and lets the
// loop turn until `released()` says the views are gone. Returns nanoseconds per
// operation for the constructors alone, for the release (collection
// included) and for both.
async function batch(count, make, released, touch) {
  const held = new Array(count);
  const t0 = now();
  for (let i = 0; i < count; i++) {
    held[i] = make(i);
    if (touch) touch(held[i].buffer);
  }
  const t1 = now();
  held.fill(undefined);
  gc();
  await turn();
  let releaseTime = now() - t1;
  // The engine may still be sweeping on another thread: let the loop turn,
  // and collect again now and then. All of it counts as release time.
  let extra = 0;
  while (!released()) {
    if (++extra > 400) throw new Error('views were not released after 400 more turns');
    const t = now();
    if (extra % 8 === 0) {
      gc();
      batch.extraCollections++;
    }
    await turn();
    releaseTime += now() - t;
  }
  if (extra > 0) batch.extraTurns += extra;
  return { ctor: (t1 - t0) / count, release: releaseTime / count, total: (t1 - t0 + releaseTime) / count };
}
batch.extraTurns = 0;
batch.extraCollections = 0;

function writePages(buffer) {
  const bytes = new Uint8Array(buffer);
  for (let at = 0; at < bytes.length; at += 4096) bytes[at] = 1;
}

let pageSink = 0;
function readPages(buffer) {
  const bytes = new Uint8Array(buffer);
  let total = 0;
  for (let at = 0; at < bytes.length; at += 4096) total += bytes[at];
  pageSink += total;
}

// ---- access -----------------------------------------------------------------

async function access() {
  const bytes = 64 * MiB;
  progress('access: 64 MiB fill, copy and Float64Array sum');
  const section = new SharedMemory(`${prefix}_access`, bytes, true);
  const targets = [
    { label: 'SharedMemory buffer', buffer: section.buffer },
    { label: 'ArrayBuffer', buffer: new ArrayBuffer(bytes) },
    { label: 'SharedArrayBuffer', buffer: new SharedArrayBuffer(bytes) },
  ];
  const source = new Uint8Array(bytes).fill(7);
  for (const target of targets) {
    // Each target gets functions of its own, so none shares type feedback.
    target.fill = new Function('bytes', 'value', 'bytes.fill(value);');
    target.copy = new Function('bytes', 'from', 'bytes.set(from);');
    target.sum = new Function('words', 'let total = 0; for (let i = 0, n = words.length; i < n; i++) total += words[i]; return total;');
    target.bytes = new Uint8Array(target.buffer);
    target.words = new Float64Array(target.buffer);
    target.samples = { fill: [], copy: [], sum: [] };
    target.bytes.fill(0);
  }
  let sink = 0;
  // These rounds are cheap and the machine is noisy: take three times as many.
  const rounds = 3 * ROUNDS;
  for (let round = -2; round < rounds; round++) {
    for (let k = 0; k < targets.length; k++) {
      const target = targets[(k + round + 2) % targets.length];
      const t0 = now();
      target.fill(target.bytes, round & 0xff);
      const t1 = now();
      target.copy(target.bytes, source);
      const t2 = now();
      sink += target.sum(target.words);
      const t3 = now();
      if (round >= 0) {
        target.samples.fill.push(t1 - t0);
        target.samples.copy.push(t2 - t1);
        target.samples.sum.push(t3 - t2);
      }
    }
  }
  if (!Number.isFinite(sink)) notes.push('the access sums were not finite');
  const c = floor(['access', `/${prefix}_caccess`, String(bytes), String(rounds)]);
  const rows = [];
  const paired = [];
  for (const [op, what, cName] of [
    ['fill', '`Uint8Array.fill`', '`memset`'],
    ['copy', '`Uint8Array.set` from a 64 MiB Uint8Array', '`memcpy` from private memory'],
    ['sum', '`Float64Array` sum', 'C `double` sum'],
  ]) {
    const base = { samples: targets[1].samples[op] };
    const series = targets.map((t) => ({ label: `${what} on ${t.label}`, samples: t.samples[op] }));
    series.push({ label: `${cName} on a reserved POSIX mapping (C)`, samples: c[op] });
    if (op === 'fill') series.push({ label: '`memset` on private memory (C, same run as the line above)', samples: c.fillPrivate });
    rows.push(...rowsAgainst(series, base));
    // Samples of one round ran side by side, so their ratio is the steadier
    // figure on a machine whose memory bandwidth others share.
    paired.push(`${summary(targets[0].samples[op].map((value, i) => value / base.samples[i])).median.toFixed(3)}x (${op})`);
  }
  notes.push(`round by round, typed-array work on a SharedMemory buffer took ${paired.join(', ')} the time of the same `
    + 'work on an ArrayBuffer: use the section\'s buffer directly, there is nothing to copy out first.');
  table('Access, 64 MiB, per operation', ['What', 'Median', 'Min – max', 'x ArrayBuffer'], rows);
}

// ---- construction -----------------------------------------------------------

async function construction() {
  progress(`construction: ${ROUNDS} rounds of ${BATCH} operations on 4 KiB sections`);
  const sizeArg = '4096';
  const s = {};
  const add = (key, value) => (s[key] = s[key] || []).push(value);

  // Names that only another process holds: opened here for the first time.
  const holderPrefix = `${prefix}_held`;
  const holder = spawn(process.execPath, [path.join(__dirname, 'holder.js'), holderPrefix, String(BATCH), sizeArg], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  children.add(holder);
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('the holder process ended early')));
  });

  // Views of one length share a mapping, so the keeper holds the name through
  // a view of another length: the batch's views then get one mapping of
  // their own, whose unmapping shows that the last of them was released.
  const openName = `${prefix}_open`;
  const keeper = await keptThroughOneByte(openName, 4096);
  const openInode = inodesOf([openName]);
  const heldInodes = inodesOf(Array.from({ length: BATCH }, (_, i) => `${holderPrefix}_${i}`));

  for (let round = -1; round < ROUNDS; round++) {
    const keep = round >= 0;
    const c1 = floor(['create', `/${prefix}_ccreate`, sizeArg, String(BATCH), '1', '0']).perOp[0];
    // Each round reuses the names of the last, which are gone by then.
    const namePrefix = `${prefix}_c_`;
    const created = await batch(BATCH, (i) => new SharedMemory(namePrefix + i, 4096, true),
      () => sectionsLeft(namePrefix) === 0);
    const c1t = floor(['create', `/${prefix}_ccreate`, sizeArg, String(BATCH), '1', '1']).perOp[0];
    const touchedPrefix = `${prefix}_t_`;
    const touched = await batch(BATCH, (i) => new SharedMemory(touchedPrefix + i, 4096, true),
      () => sectionsLeft(touchedPrefix) === 0, writePages);
    const c2 = floor(['open', `/${prefix}_copen`, sizeArg, String(BATCH), '1', '0']).perOp[0];
    const c1r = floor(['rules-create', `${prefix}_crcreate`, sizeArg, String(BATCH), '1']).perOp[0];
    const c1rb = floor(['rules-create', `${prefix}_crcreateb`, sizeArg, String(BATCH), '1', '1']).perOp[0];
    const c2r = floor(['rules-open', `${prefix}_cropen`, sizeArg, String(BATCH), '1']).perOp[0];
    const c2rb = floor(['rules-open', `${prefix}_cropenb`, sizeArg, String(BATCH), '1', '1']).perOp[0];
    const opened = await batch(BATCH, () => new SharedMemory(openName, 4096, false),
      () => mappingsOf(openInode) === 1);
    const joined = await batch(BATCH, (i) => new SharedMemory(`${holderPrefix}_${i}`, 4096, false),
      () => mappingsOf(heldInodes) === 0);
    // The create flag on a name that exists joins it, through the same open.
    const createdOver = await batch(BATCH, (i) => new SharedMemory(`${holderPrefix}_${i}`, 4096, true),
      () => mappingsOf(heldInodes) === 0);
    const t = now();
    gc();
    await turn();
    const idle = (now() - t) / BATCH;
    const pyCreate = python(['create', `${prefix}_py`, sizeArg, String(BATCH), '1']);
    const pyTouched = python(['create', `${prefix}_pyt`, sizeArg, String(BATCH), '1', 'touch']);
    const pyAttach = python(['attach', `${prefix}_pyopen`, sizeArg, String(BATCH), '1']);
    if (!keep) continue;
    add('cCreate', c1);
    add('cTouched', c1t);
    add('cOpen', c2);
    add('cRulesCreate', c1r);
    add('cRulesOpen', c2r);
    add('cRulesCreateBatched', c1rb);
    add('cRulesOpenBatched', c2rb);
    add('idle', idle);
    for (const [key, r] of [['create', created], ['touched', touched], ['open', opened], ['join', joined], ['joinCreate', createdOver]]) {
      add(`${key}Total`, r.total);
      add(`${key}Ctor`, r.ctor);
      add(`${key}Release`, r.release);
      add(`${key}Native`, r.ctor + Math.max(0, r.release - idle));
    }
    if (pyCreate) add('pyCreate', pyCreate.perOp[0]);
    if (pyTouched) add('pyTouched', pyTouched.perOp[0]);
    if (pyAttach) add('pyAttach', pyAttach.perOp[0]);
  }
  holder.stdin.end();
  await new Promise((resolve) => holder.once('exit', resolve));
  void keeper;

  const createRows = rowsAgainst([
    { label: 'C floor: `shm_open`+`ftruncate`+`mmap`+`munmap`+`close`+`shm_unlink`', samples: s.cCreate },
    { label: 'C, the system calls of vesnara\'s create and release (12), one at a time', samples: s.cRulesCreate },
    { label: `C, the same calls batched as vesnara runs (${BATCH} made, then released)`, samples: s.cRulesCreateBatched },
    { label: `vesnara create, amortised: ${BATCH} constructors, drop, \`gc()\` + one loop turn`, samples: s.createTotal },
    { label: '… constructor alone', samples: s.createCtor },
    { label: '… release through the collector (`gc()` + turn, per view)', samples: s.createRelease },
    { label: '… native part (constructor + release less an idle `gc()` + turn)', samples: s.createNative },
    { label: 'Python `SharedMemory(create=True)` + `close()` + `unlink()`', samples: s.pyCreate },
  ], { samples: s.cCreate });
  const openRows = rowsAgainst([
    { label: 'C floor: `shm_open`+`fstat`+`mmap`+`munmap`+`close`', samples: s.cOpen },
    { label: 'vesnara open, name already held in this process, amortised', samples: s.openTotal },
    { label: '… constructor alone', samples: s.openCtor },
    { label: '… release through the collector', samples: s.openRelease },
    { label: '… native part', samples: s.openNative },
    { label: 'C, the system calls of vesnara\'s open and release of a name held elsewhere (11), one at a time', samples: s.cRulesOpen },
    { label: `C, the same calls batched as vesnara runs (${BATCH} names joined, then released)`, samples: s.cRulesOpenBatched },
    { label: 'vesnara open, name held only by another process, amortised', samples: s.joinTotal },
    { label: '… constructor alone', samples: s.joinCtor },
    { label: '… release through the collector', samples: s.joinRelease },
    { label: '… native part', samples: s.joinNative },
    { label: 'vesnara create of a name held only by another process (joins it), amortised', samples: s.joinCreateTotal },
    { label: 'Python `SharedMemory(name)` + `close()`', samples: s.pyAttach },
  ], { samples: s.cOpen });
  createRows.push(...rowsAgainst([{ label: `idle \`gc()\` + turn, per ${BATCH} views`, samples: s.idle }]));
  // vesnara reserves the page at creation; the others pay for it at first touch.
  const touchedRows = rowsAgainst([
    { label: 'C floor as above, writing the page once before `munmap`', samples: s.cTouched },
    { label: 'vesnara create + write the page, amortised as above', samples: s.touchedTotal },
    { label: 'Python create + `buf[0] = 1` + `close()` + `unlink()`', samples: s.pyTouched },
  ], { samples: s.cTouched });
  table('Construction, 4 KiB section, per operation: create', ['What', 'Median', 'Min – max', 'x C floor'], createRows);
  table('Construction, 4 KiB section, per operation: create and first touch of the page',
    ['What', 'Median', 'Min – max', 'x C floor'], touchedRows);
  table('Construction, 4 KiB section, per operation: open an existing name', ['What', 'Median', 'Min – max', 'x C floor'], openRows);

  const m = (key) => (s[key] && s[key].length ? summary(s[key]).median : NaN);
  notes.push(`a section costs ${time(m('createTotal'))} to create and release, ${time(m('openTotal'))} to open again in a `
    + `process that holds it and ${time(m('joinTotal'))} to open where another process holds it: keep a section open `
    + 'for as long as it is used, rather than open it for each message.');
  // How close vesnara comes to a C program making exactly its calls.
  table('Construction, 4 KiB section: vesnara against the floor of its own system calls',
    ['What', 'vesnara amortised', 'native part', 'C batched', 'C one at a time', 'amortised x C batched',
      'native part x C batched', 'C batched x one at a time'],
    [['create + release', 'create', 'cRulesCreateBatched', 'cRulesCreate'],
      ['open + release of a name held elsewhere', 'join', 'cRulesOpenBatched', 'cRulesOpen']].map(([what, key, batched, single]) => [
      what, time(m(`${key}Total`)), time(m(`${key}Native`)), time(m(batched)), time(m(single)),
      ratio(m(`${key}Total`), m(batched)), ratio(m(`${key}Native`), m(batched)), ratio(m(batched), m(single))]));
}

// Creates `name` with `bytes` and keeps it through a view of one byte alone.
async function keptThroughOneByte(name, bytes) {
  let maker = new SharedMemory(name, bytes, true);
  writePages(maker.buffer);
  const keeper = new SharedMemory(name, 1, false);
  maker = null;
  const inode = inodesOf([name]);
  await batch(0, () => null, () => mappingsOf(inode) === 1);
  return keeper;
}

// ---- scale: live views --------------------------------------------------------

async function views() {
  progress('scale: opening with 1, 10, 100 and 1000 live views of one name');
  const opens = 100;
  // All four names stay held throughout and the rounds visit them in turn, so
  // drift on a busy machine touches each alike.
  // The live views are one byte long, so that the batch's views of 4 KiB get
  // a mapping of their own, as in the construction group.
  const sets = [];
  for (const live of [1, 10, 100, 1000]) {
    const name = `${prefix}_views${live}`;
    const held = [await keptThroughOneByte(name, 4096)];
    while (held.length < live) held.push(new SharedMemory(name, 1, false));
    sets.push({ live, name, held, inode: inodesOf([name]), ctor: [], release: [] });
  }
  for (let round = -1; round < ROUNDS; round++) {
    for (const set of sets) {
      const r = await batch(opens, () => new SharedMemory(set.name, 4096, false),
        () => mappingsOf(set.inode) === 1);
      if (round >= 0) {
        set.ctor.push(r.ctor);
        set.release.push(r.release);
      }
    }
  }
  const first = summary(sets[0].ctor).median;
  const rows = sets.map((set) => {
    const c = summary(set.ctor);
    return [String(set.live), time(c.median), `${time(c.min)} – ${time(c.max)}`, ratio(c.median, first),
      time(summary(set.release).median)];
  });
  const last = summary(sets[sets.length - 1].ctor).median;
  for (const set of sets) set.held.length = 0;
  await batch(0, () => null, () => sets.every((set) => mappingsOf(set.inode) === 0));
  table(`Scale: opening one name with N live views (constructor alone, ${opens} opens a sample)`,
    ['Live views', 'Median', 'Min – max', 'x 1 view', `Release per view (\`gc()\` over ${opens})`], rows);
  notes.push(`opening a name with 1000 live views of it took ${ratio(last, first)} the time with one: live views cost later opens nothing.`);
}

// ---- scale: section size ------------------------------------------------------

async function sizes() {
  progress('scale: section sizes from 4 KiB to 1 GiB, first touch of every page included');
  const rows = [];
  for (const bytes of [4 * KiB, 64 * KiB, MiB, 16 * MiB, 256 * MiB, GiB]) {
    const count = bytes <= 64 * KiB ? BATCH : bytes <= MiB ? 100 : bytes <= 16 * MiB ? 8 : 1;
    const rounds = bytes >= 256 * MiB ? 5 : 7;
    // Room for a batch, the kept section and the C floor's copy, with margin.
    const need = bytes * (count + 2) + 256 * MiB;
    if (shmAvailable() < need) {
      rows.push([size(bytes), 'skipped: not enough room in /dev/shm or memory', '', '', '', '', '', '']);
      notes.push(`${size(bytes)} was skipped: /dev/shm or free memory had less than ${size(need)}.`);
      continue;
    }
    progress(`  ${size(bytes)}`);
    const s = { create: [], touch: [], open: [], cCreate: [], cTouch: [], cOpen: [] };
    const openName = `${prefix}_size${bytes}`;
    let keeper = await keptThroughOneByte(openName, bytes);
    const openInode = inodesOf([openName]);
    for (let round = -1; round < rounds; round++) {
      const p = `${prefix}_s${bytes}_`;
      const a = await batch(count, (i) => new SharedMemory(`${p}a${i}`, bytes, true), () => sectionsLeft(p) === 0);
      const b = await batch(count, (i) => new SharedMemory(`${p}b${i}`, bytes, true), () => sectionsLeft(p) === 0,
        writePages);
      const o = await batch(count, () => new SharedMemory(openName, bytes, false), () => mappingsOf(openInode) === 1,
        readPages);
      const cc = floor(['create', `/${prefix}_csize`, String(bytes), String(count), '1', '0']).perOp[0];
      const ct = floor(['create', `/${prefix}_csize`, String(bytes), String(count), '1', '1']).perOp[0];
      const co = floor(['open', `/${prefix}_csize`, String(bytes), String(count), '1', '1']).perOp[0];
      if (round < 0) continue;
      s.create.push(a.total);
      s.touch.push(b.total);
      s.open.push(o.total);
      s.cCreate.push(cc);
      s.cTouch.push(ct);
      s.cOpen.push(co);
    }
    keeper = null;
    await batch(0, () => null, () => sectionsLeft(openName) === 0);
    const m = (key) => summary(s[key]).median;
    rows.push([size(bytes), time(m('create')), time(m('cCreate')), time(m('touch')), time(m('cTouch')),
      ratio(m('touch'), m('cTouch')), time(m('open')), time(m('cOpen')), ratio(m('open'), m('cOpen'))]);
  }
  for (let i = 0; i < 4; i++) {
    gc();
    await turn();
  }
  table('Scale: section size (vesnara amortised with collection; C floor as above)',
    ['Size', 'Create', 'C create', 'Create + touch', 'C create + touch', 'x C', 'Open + touch', 'C open + touch', 'x C'],
    rows);
}

// ---- across processes -----------------------------------------------------------

async function latency() {
  progress('latency: one value across processes, Atomics.load polling against C');
  const trips = 20000;
  const name = `${prefix}_latency`;
  const memory = new SharedMemory(name, 4096, true);
  // Both pairs run on the same two CPUs, so they cross the same distance.
  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const pinned = cpus >= 4 && spawnSync('taskset', ['-c', '2', 'true']).status === 0;
  const on = (cpu, command) => (pinned ? ['taskset', ['-c', String(cpu), ...command]] : [command[0], command.slice(1)]);
  const script = path.join(__dirname, 'pingpong.js');
  const args = [name, String(trips), String(ROUNDS)];
  const echo = spawn(...on(3, [process.execPath, script, 'echo', ...args]), { stdio: 'inherit' });
  children.add(echo);
  const lead = spawnSync(...on(2, [process.execPath, script, 'lead', ...args]), { encoding: 'utf8' });
  await new Promise((resolve) => (echo.exitCode !== null ? resolve() : echo.once('exit', resolve)));
  if (lead.status !== 0) throw new Error(`the latency lead failed: ${lead.stderr}`);
  const js = JSON.parse(lead.stdout).oneWay;
  void memory;
  const c = floor(['latency', `/${prefix}_clatency`, String(trips), String(ROUNDS), ...(pinned ? ['2', '3'] : [])]).oneWay;
  if (!pinned) notes.push('the latency pairs ran unpinned (no taskset or fewer than 4 CPUs); placement varies run to run.');
  table(`Across processes: one-way latency (half a round trip, ${trips} trips a sample${pinned ? ', on CPUs 2 and 3' : ''})`,
    ['What', 'Median', 'Min – max', 'x C'],
    rowsAgainst([
      { label: 'C: two processes spinning on a shared `int`', samples: c },
      { label: 'Node: two processes, `Atomics.store` / `Atomics.load` on a SharedMemory buffer', samples: js },
    ], { samples: c }));
}

// ---- waiting and waking across processes ------------------------------------

// The ways a process waits asynchronously, best first, and the system calls the
// launcher refuses to force each on a kernel that has the better ones.
const waysOfWaiting = [
  { method: 'io_uring', refused: [], label: 'io_uring futex waits' },
  { method: 'futex_waitv', refused: ['io-uring'], label: 'futex_waitv threads, `io_uring_setup` refused' },
  { method: 'futex', refused: ['io-uring', 'futex-waitv'], label: 'a thread per wait, `io_uring_setup` and `futex_waitv` refused' },
];

async function waits() {
  progress('sync: round trips between two processes (unpinned, and pinned for comparison) for each way of waiting, and notify');
  const trips = 2000;
  const calls = 100000;
  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const canPin = cpus >= 4 && spawnSync('taskset', ['-c', '2', 'true']).status === 0;
  const launcher = build(path.join(root, 'test', 'fixtures', 'refuse-syscalls.c'), 'refuse-syscalls');
  const syncpair = path.join(__dirname, 'syncpair.js');
  const prefixOf = (way) => (way.refused.length ? [launcher, ...way.refused.map((kind) => `--${kind}`), '--'] : []);
  const lead = async (how, name, count, rounds, way, pinned) => {
    const command = [...prefixOf(way), process.execPath, syncpair, 'lead', how, name, String(count), String(rounds), ...(pinned ? ['3'] : [])];
    const full = pinned ? ['taskset', '-c', '2', ...command] : command;
    const result = await inGroup(full, 120000);
    if (result.status !== 0) {
      const ended = result.timedOut ? 'did not end in two minutes (a lost wake?)' : `failed (${result.signal || result.status})`;
      throw new Error(`bench/syncpair.js ${how} (${way.method}) ${ended}: ${result.stderr}`);
    }
    return JSON.parse(result.stdout);
  };

  // Which way a process takes under each refusal; a way this machine cannot
  // reach (an older kernel, a container's profile) has no rows.
  const plain = waysOfWaiting[0];
  const ways = [];
  let plainMethod;
  for (const way of waysOfWaiting) {
    const { method } = await lead('notify', `${prefix}_notify`, 1000, 1, way);
    if (way === plain) plainMethod = method === null ? 'not reported' : method;
    if (method === null && way === plain) notes.push('this build does not say how it waits; each way\'s rows assume the launcher forced it.');
    if (method !== null && method !== way.method) {
      notes.push(`with ${way.refused.length ? way.refused.join(' and ') : 'nothing'} refused, node waits with ${method} here: no ${way.method} rows.`);
      continue;
    }
    ways.push({ ...way, notify: [], wait: [], waitAsync: [] });
  }

  const series = { c: [], bare: [], socket: [], ipc: [], pinnedC: [], pinnedWait: [], pinnedWaitAsync: [], pinnedSocket: [] };
  const socketPath = path.join(work, `${prefix}.sock`);
  const socket = async (pinned) => {
    fs.rmSync(socketPath, { force: true });
    return (await lead('socket', socketPath, trips, 1, plain, pinned)).roundTrip;
  };
  const mismatched = new Set();
  // Rounds visit each pair in turn, so drift on a busy machine touches each alike.
  const roundsStarted = now();
  for (let round = 0; round < ROUNDS; round++) {
    series.c.push(...floor(['futex', `/${prefix}_cfutex`, String(trips), '1']).roundTrip);
    series.bare.push(...floor(['wake', `/${prefix}_cwake`, String(calls), '1']).wake);
    for (const way of ways) {
      way.notify.push(...(await lead('notify', `${prefix}_notify`, calls, 1, way)).notify);
      way.wait.push(...(await lead('wait', `${prefix}_wait`, trips, 1, way)).roundTrip);
      const { roundTrip, method } = await lead('waitAsync', `${prefix}_waitAsync`, trips, 1, way);
      if (method !== null && method !== way.method) mismatched.add(`${way.method} run took ${method}`);
      way.waitAsync.push(...roundTrip);
    }
    series.socket.push(...(await socket(false)));
    series.ipc.push(...(await lead('ipc', `${prefix}_ipc`, trips, 1, plain)).roundTrip);
    if (!canPin) {
      roundDone('sync', round, ROUNDS, roundsStarted);
      continue;
    }
    series.pinnedC.push(...floor(['futex', `/${prefix}_cfutex`, String(trips), '1', '2', '3']).roundTrip);
    series.pinnedWait.push(...(await lead('wait', `${prefix}_wait`, trips, 1, plain, true)).roundTrip);
    series.pinnedWaitAsync.push(...(await lead('waitAsync', `${prefix}_waitAsync`, trips, 1, plain, true)).roundTrip);
    series.pinnedSocket.push(...(await socket(true)));
    roundDone('sync', round, ROUNDS, roundsStarted);
  }
  for (const what of mismatched) notes.push(`a waitAsync pair did not wait the way it was forced to (${what}).`);

  const median = (samples) => summary(samples).median;
  const rows = [
    { label: 'C: two processes, shared `FUTEX_WAIT` / `FUTEX_WAKE` on a word of a `/dev/shm` file', samples: series.c },
  ];
  for (const way of ways) {
    rows.push({ label: `Node, ${way.label}: \`wait\` / \`notify\``, samples: way.wait });
    rows.push({ label: `Node, ${way.label}: \`await waitAsync\` / \`notify\``, samples: way.waitAsync });
  }
  rows.push({ label: 'Node: one byte each way over a Unix socket (`net`)', samples: series.socket });
  rows.push({ label: 'Node: `child_process` IPC messages', samples: series.ipc });
  table(`Across processes, unpinned (as users run them): round trip of one message (${trips} trips a sample)`,
    ['What', 'Median', 'Min – max', 'x C futex'], rowsAgainst(rows, { samples: series.c }));
  if (canPin) {
    table(`Across processes, pinned to CPUs 2 and 3 (for comparison only): round trip of one message (${trips} trips a sample)`,
      ['What', 'Median', 'Min – max', 'x C futex, pinned'],
      rowsAgainst([
        { label: 'C: shared `FUTEX_WAIT` / `FUTEX_WAKE`', samples: series.pinnedC },
        { label: `Node, nothing refused (${plainMethod}): \`wait\` / \`notify\``, samples: series.pinnedWait },
        { label: `Node, nothing refused (${plainMethod}): \`await waitAsync\` / \`notify\``, samples: series.pinnedWaitAsync },
        { label: 'Node: one byte each way over a Unix socket (`net`)', samples: series.pinnedSocket },
      ], { samples: series.pinnedC }));
  } else {
    notes.push('no pinned pairs: no taskset or fewer than 4 CPUs.');
  }
  table(`notify with no waiter, per call, unpinned (${calls} calls a sample, a process each)`, ['What', 'Median', 'Min – max', 'x C'],
    rowsAgainst([
      { label: 'C: bare `FUTEX_WAKE` on a shared word', samples: series.bare },
      ...ways.map((way) => ({ label: `Node, ${way.label}: \`notify(words, 0)\``, samples: way.notify })),
    ], { samples: series.bare }));

  const best = ways[0];
  if (best) {
    notes.push(`here \`waitAsync\` waits with ${best.method}: a round trip takes ${time(median(best.waitAsync))} with \`await waitAsync\`, `
      + `${time(median(best.wait))} with a blocking \`wait\` and ${time(median(series.socket))} over a Unix socket.`);
    notes.push(`\`notify\` costs ${time(median(best.notify))} even when nobody waits: a writer that notifies only when a `
      + 'reader said it sleeps (a flag word, as examples/demo.js does) saves that on every write.');
  }
}

async function watcher() {
  progress('watcher: first constructions in fresh processes, and how soon a killed holder\'s section goes');
  const module = path.join(root, 'build', 'Release', 'vesnara.node');
  // A module file alone in its folder finds no watcher and sweeps in-process.
  const alone = path.join(work, 'alone');
  fs.mkdirSync(alone, { recursive: true });
  fs.copyFileSync(module, path.join(alone, 'vesnara.node'));
  const script = path.join(__dirname, 'first.js');
  const runs = { with: [], without: [] };
  const firstStarted = now();
  for (let round = 0; round < ROUNDS; round++) {
    for (const [key, file] of [['with', module], ['without', path.join(alone, 'vesnara.node')]]) {
      const result = spawnSync(process.execPath, [script, file], { encoding: 'utf8' });
      if (result.status !== 0) throw new Error(`bench/first.js failed: ${result.stderr}`);
      runs[key].push(JSON.parse(result.stdout));
    }
    roundDone('watcher, first constructions', round, ROUNDS, firstStarted);
  }
  const pick = (list, key) => list.map((run) => run[key]);
  // The second watcher starts on a thread during the second creation, so only
  // creations after both run show a creation's own cost in a fresh process.
  const later = pick(runs.with, 'later');
  table('First constructions of a process (4 KiB sections, fresh process each sample)', ['What', 'Median', 'Min – max', 'x later'],
    rowsAgainst([
      { label: 'a later creation, both watchers running (median of five a process)', samples: later },
      { label: 'first creation, starting the first watcher', samples: pick(runs.with, 'first') },
      { label: 'second creation, while the second watcher starts on a thread', samples: pick(runs.with, 'second') },
      { label: 'first creation, no watcher found (sweeps in-process)', samples: pick(runs.without, 'first') },
    ], { samples: later }));
  const extra = summary(pick(runs.with, 'first')).median + summary(pick(runs.with, 'second')).median - 2 * summary(later).median;
  notes.push(`a process's first two creations cost ${time(extra)} more than later ones, once, for starting its watchers: `
    + 'a process that must answer fast from its first message creates its sections at start-up.');
  notes.push(`the watchers of a process: ${summary(pick(runs.with, 'watcherCount')).median}, with `
    + `${summary(pick(runs.with, 'watcherKiB')).median} KiB resident together, `
    + `${summary(pick(runs.with, 'watcherPrivateKiB')).median} KiB of it anonymous (the rest is their executable, shared by every watcher).`);

  // From the holder's death (as its parent hears of it) to the name's removal.
  const gone = [];
  const killsStarted = now();
  for (let round = 0; round < ROUNDS; round++) {
    const name = `${prefix}_killed${round}`;
    const child = spawn(process.execPath, ['-e', `
const { SharedMemory } = require(${JSON.stringify(module)});
globalThis.kept = new Uint8Array(new SharedMemory(${JSON.stringify(name)}, 64 << 20, true).buffer).fill(1);
console.log('ready');
setInterval(() => {}, 1000);`], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.add(child);
    await new Promise((resolve) => child.stdout.once('data', resolve));
    const died = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await died;
    children.delete(child);
    const since = now();
    while (fs.existsSync(`/dev/shm/${name}`)) {
      if (now() - since > 5e9) throw new Error(`${name} outlived its killed holder by 5 s`);
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
    gone.push(now() - since);
    roundDone('watcher, killed holders', round, ROUNDS, killsStarted);
  }
  table('A killed holder\'s 64 MiB section: from its death to the name\'s removal', ['What', 'Median', 'Min – max'],
    [['removed by its watcher', time(summary(gone).median), `${time(summary(gone).min)} – ${time(summary(gone).max)}`]]);
}

// ---- main -------------------------------------------------------------------------

const children = new Set();
const groups = { access, construction, views, sizes, latency, sync: waits, watcher };
const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(groups);
for (const name of chosen) if (!groups[name]) throw new Error(`no group ${name}; have ${Object.keys(groups).join(', ')}`);

const floorBinary = build(path.join(__dirname, 'floor.c'), 'floor');

function machine() {
  const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1] || 'unknown';
  const shm = fs.statfsSync('/dev/shm');
  return `${os.availableParallelism ? os.availableParallelism() : os.cpus().length} CPUs (${cpu}), Linux ${os.release()}, ` +
    `Node ${process.version}, ${(os.totalmem() / GiB).toFixed(0)} GiB memory, /dev/shm ${size(shm.blocks * shm.bsize)}`;
}

(async () => {
  const started = now();
  for (const name of chosen) await groups[name]();
  if (batch.extraTurns > 0) {
    notes.push(`releases needed ${batch.extraTurns} more loop turns and ${batch.extraCollections} more \`gc()\` ` +
      'calls than the one `gc()` + turn of a batch; their time is counted.');
  }
  const out = [`Machine: ${machine()}. ${ROUNDS} rounds; medians with min – max.`, '', ...tables.flatMap((t) => [t, ''])];
  for (const note of notes) out.push(`Note: ${note}`);
  out.push(`Whole run: ${time(now() - started)}.`);
  const text = out.join('\n');
  process.stdout.write(`${text}\n`);
  fs.writeFileSync(path.join(work, 'last-run.md'), `${text}\n`);
  if (pageSink < 0) process.stdout.write('');
})().catch((error) => {
  console.error(error);
  for (const child of children) child.kill();
  process.exitCode = 1;
});
