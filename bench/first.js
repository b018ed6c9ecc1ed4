'use strict';
// One process's first constructions, for bench/run.js: loads the module file
// given, opens a section of another program (which starts no watcher), then
// times the first and second creations and, once both watchers run, the median
// of five more. Prints the three times in ns, how many watchers run, and their
// resident and private KiB together.
const fs = require('fs');
const path = require('path');
const { SharedMemory } = require(process.argv[2]);

const prefix = `vbfirst${process.pid}`;
const foreign = `/dev/shm/${prefix}_foreign`;
fs.writeFileSync(foreign, Buffer.alloc(4096));
new SharedMemory(`${prefix}_foreign`, 4096, false);
fs.unlinkSync(foreign);

const now = () => Number(process.hrtime.bigint());
const a = now();
const first = new SharedMemory(`${prefix}_1`, 4096, true);
const b = now();
const second = new SharedMemory(`${prefix}_2`, 4096, true);
const c = now();

// The second creation overlaps the second watcher's start on a thread; the
// later ones come after it, as the steady cost of a creation here.
const own = `vesnara_watcher\0${process.pid}\0`;
const watchers = () => fs.readdirSync('/proc').filter((entry) => {
  try {
    return fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8') === own;
  } catch {
    return false;
  }
});
// A module file alone in its folder finds no watcher to start: none to wait for.
const expected = fs.existsSync(path.join(path.dirname(process.argv[2]), 'vesnara_watcher')) ? 2 : 0;
const until = Date.now() + 2000;
while (watchers().length < expected && Date.now() < until);
const kept = [];
const later = [];
for (let i = 0; i < 5; i++) {
  const start = now();
  kept.push(new SharedMemory(`${prefix}_later${i}`, 4096, true));
  later.push(now() - start);
}
later.sort((x, y) => x - y);
// The watchers' resident sizes.
let watcherCount = 0;
let watcherKiB = 0;
let watcherPrivateKiB = 0;
for (const entry of watchers()) {
  try {
    const rollup = fs.readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
    const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
    watcherKiB += field('Rss');
    watcherPrivateKiB += field('Anonymous');
    watcherCount++;
  } catch {
    // It ended while we looked.
  }
}
void first;
void second;
void kept;
process.stdout.write(JSON.stringify({ first: b - a, second: c - b, later: later[2], watcherCount, watcherKiB, watcherPrivateKiB }));
