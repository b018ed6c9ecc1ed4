'use strict';
// Holds COUNT sections named PREFIX_0 … for the driver, so that it can open
// names that only another process holds; lets go when its stdin closes.
const { SharedMemory } = require('..');

const [prefix, count, size] = process.argv.slice(2);
const held = [];
for (let i = 0; i < Number(count); i++) held.push(new SharedMemory(`${prefix}_${i}`, Number(size), true));
process.stdout.write('ready\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(held.length > 0 ? 0 : 1));
