'use strict';
// One process's first constructions, for bench/run.js: loads the module file
// given, opens a section of another program (which starts no watcher), then
// times the first and second creations. Prints the two times in ns and the
// watcher's resident and private KiB.
const fs = require('fs');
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

// The watcher's resident size, when one runs.
let watcherKiB = 0;
let watcherPrivateKiB = 0;
for (const entry of fs.readdirSync('/proc')) {
  try {
    if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8') === `vesnara_watcher\0${process.pid}\0`) {
      const rollup = fs.readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
      const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
      watcherKiB = field('Rss');
      watcherPrivateKiB = field('Anonymous');
    }
  } catch {
    // Another process ended while we looked.
  }
}
void first;
void second;
process.stdout.write(JSON.stringify({ first: b - a, second: c - b, watcherKiB, watcherPrivateKiB }));
