'use strict';
// vesnara/sync: wait, waitAsync and notify across threads and processes on an
// Int32Array over a SharedMemory buffer, from the binary of SharedMemory.
const found = require('./native.js')('vesnara.sync', 'wait and notify functions');
// A worker's blocking waits look now and then whether the worker is ending.
if (!require('worker_threads').isMainThread) found.inWorker();
const { wait, waitAsync, notify } = found;
module.exports = { wait, waitAsync, notify };
