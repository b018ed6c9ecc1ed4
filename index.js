'use strict';
// Finds the add-on's binary, a local build first, then the prebuilt binary for
// this platform, and exports its SharedMemory class.
const fs = require('fs');
const path = require('path');

const platform = `${process.platform}-${process.arch}`;
const build = path.join(__dirname, 'scripts', 'build.js');

// VESNARA_BINARY names another build of the add-on to load instead, such as
// the Windows cross-build that the wine test run uses.
const candidates = process.env.VESNARA_BINARY
  ? [path.resolve(process.env.VESNARA_BINARY)]
  : [
    path.join(__dirname, 'build', 'Release', 'vesnara.node'),
    path.join(__dirname, 'prebuilds', platform, 'vesnara.node'),
  ];

// The Linux binaries link glibc, so on another C library they fail to load through no fault of theirs.
function glibc() {
  // Deno's report needs the sys permission, but its build says the C library without one.
  if (typeof Deno === 'object' && Deno.build) return Deno.build.env === 'gnu';
  const header = process.report && process.report.getReport().header;
  return Boolean(header && header.glibcVersionRuntime);
}

function noBinary(tried) {
  const error = new Error(`vesnara has no binary for ${platform}. Tried:\n${tried.join('\n')}\n`
    + 'Build one from source (needs CMake 3.15 or later and a C++17 compiler) with:\n'
    + `  node "${build}"`);
  error.code = 'MODULE_NOT_FOUND';
  return error;
}

function load() {
  const tried = [];
  for (const candidate of candidates) {
    if (!fs.existsSync(candidate)) {
      tried.push(`  ${candidate} (not found)`);
      continue;
    }
    try {
      return require(candidate);
    } catch (error) {
      const prebuilt = path.dirname(path.dirname(candidate)) === path.join(__dirname, 'prebuilds');
      // A binary that is there but does not load is a real fault: let it through.
      if (!(prebuilt && process.platform === 'linux' && !glibc())) throw error;
      tried.push(`  ${candidate} (built for glibc, which this runtime does not use)`);
    }
  }
  throw noBinary(tried);
}

// A plain object, so that no runtime's own additions to a module's exports show.
const { SharedMemory } = load();
module.exports = { SharedMemory };
