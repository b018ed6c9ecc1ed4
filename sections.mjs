// The ES module face of sections.js, which it shares one object with.
import sections from './sections.js';

export const { stat, create, list } = sections;
export default sections;
