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

// Plain CMake, with the headers from their packages: nothing is downloaded.
const output = path.join(root, 'build', 'Release');
const objects = path.join(root, 'build', 'source');
const steps = [
  ['-S', root, '-B', objects, '-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_MSVC_RUNTIME_LIBRARY=MultiThreaded',
    ...['LIBRARY', 'RUNTIME'].flatMap((kind) => [`-DCMAKE_${kind}_OUTPUT_DIRECTORY=${output}`,
      `-DCMAKE_${kind}_OUTPUT_DIRECTORY_RELEASE=${output}`])],
  ['--build', objects, '--config', 'Release', '--parallel'],
];
for (const args of steps) {
  const step = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
  if (step.status !== 0) {
    console.error(`vesnara: building from source failed; install ${needs}, then run \`npm rebuild vesnara\``);
    process.exit(1);
  }
}
