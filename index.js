'use strict';
// Loads the compiled add-on and hands its exports object to the caller as is.
const path = require('path');

const binary = path.join(__dirname, 'build', 'Release', 'vesnara.node');

function load() {
  try {
    return require(binary);
  } catch (error) {
    // Only a binary that was never built gets a friendlier message; any other
    // failure (a bad binary, a missing symbol) reaches the caller untouched.
    if (error && error.code === 'MODULE_NOT_FOUND' && String(error.message).includes(binary)) {
      error.message = `vesnara is not built: ${binary} is missing. Run \`npm install\` in ${__dirname}.`;
    }
    throw error;
  }
}

module.exports = load();
