import vesnara = require('./index.js');

export { SharedMemory } from './index.js';
export type { SharedMemoryError, SystemError, SystemErrorCode } from './index.js';
export default vesnara;
