import sections = require('./sections.js');

export { stat, create, list } from './sections.js';
export type { SectionInfo, SharedMemoryError, SystemErrorCode } from './sections.js';
export default sections;
