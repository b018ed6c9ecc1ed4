'use strict';
// Finds the add-on's binary and hands its exports object to the caller as is:
// a local build first, then the prebuilt binary for this platform.
const fs = require('fs');
const path = require('path');

const platform = `${process.platform}-${process.arch}`;

// VESNARA_BINARY names another build of the add-on to load instead, such as
// the Windows cross-build that the wine test run uses.
const candidates = process.env.VESNARA_BINARY
  ? [path.resolve(process.env.VESNARA_BINARY)]
  : [
    path.join(__dirname, 'build', 'Release', 'vesnara.node'),
    path.join(__dirname, 'prebuilds', platform, 'vesnara.node'),
  ];

function load() {
  for (const candidate of candidates) {
    // A binary that is there but does not load is a real fault: let it through.
    if (fs.existsSync(candidate)) return require(candidate);
  }
  const error = new Error(`vesnara has no binary for ${platform}. Tried:\n`
    + `${candidates.map((candidate) => `  ${candidate} (not found)`).join('\n')}\n`
    + 'Its install step builds one from source (needs CMake 3.15 or later and a C++17 compiler): allow it with '
    + '`npm install-scripts approve vesnara` where npm asks for that, then run `npm rebuild vesnara`.');
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = load();
