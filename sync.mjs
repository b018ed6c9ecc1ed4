// The ES module face of sync.js, which it shares one object with.
import sync from './sync.js';

export const { wait, waitAsync, notify } = sync;
export default sync;
