// The ES module face of index.js: Node cannot read export names from the
// object that index.js hands over, so they are listed here. Both faces share
// that one object, so `default` is exactly what require('vesnara') returns.
import vesnara from './index.js';

export const { SharedMemory } = vesnara;
export default vesnara;
