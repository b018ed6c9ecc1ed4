import sync = require('./sync.js');

export { wait, waitAsync, notify } from './sync.js';
export type { WaitResult, WaitAsyncOptions, SharedMemoryError, SystemError, SystemErrorCode } from './sync.js';
export default sync;
