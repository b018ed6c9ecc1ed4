'use strict';
// Runs a script on one CPU and passes its IPC channel on: node pinned.js <cpu> <script> [args]
const { spawnSync } = require('child_process');

const [cpu, script, ...args] = process.argv.slice(2);
spawnSync('taskset', ['-pc', cpu, String(process.pid)], { stdio: 'ignore' });
process.argv = [process.argv[0], script, ...args];
require(script);
