import vesnara = require('./index.js');

export { SharedMemory } from './index.js';
export type { SharedMemoryError, SystemErrorCode } from './index.js';
export default vesnara;
