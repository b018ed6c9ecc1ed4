'use strict';
// Runs at `npm install`: uses the prebuilt binary when one for this platform
// loads here, and builds from source otherwise.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', platform, 'vesnara.node');
const needs = process.platform === 'win32'
  ? 'CMake 3.15 or later and Visual Studio with its C++ tools'
  : 'CMake 3.15 or later, make and a C++17 compiler (on Debian or Ubuntu: apt install cmake make g++)';

if (fs.existsSync(prebuilt)) {
  try {
    require(prebuilt);
    console.log(`vesnara: using the prebuilt binary ${path.relative(root, prebuilt)}`);
    process.exit(0);
  } catch (error) {
    console.warn(`vesnara: the prebuilt binary does not load here (${error.message}); building from source`);
  }
} else {
  console.log(`vesnara: no prebuilt binary for ${platform}; building from source, which needs ${needs}`);
}

const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
const build = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
if (build.status !== 0) {
  console.error(`vesnara: building from source failed; install ${needs}, then run \`npm rebuild vesnara\``);
  process.exit(1);
}
