'use strict';
// Runs at `npm install`: uses the prebuilt binary when one for this platform
// loads here, and builds from source otherwise.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'vesnara.node');

if (fs.existsSync(prebuilt)) {
  try {
    require(prebuilt);
    console.log(`vesnara: using the prebuilt binary ${path.relative(root, prebuilt)}`);
    process.exit(0);
  } catch (error) {
    console.warn(`vesnara: the prebuilt binary does not load here (${error.message}); building from source`);
  }
}

const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
const build = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
process.exit(build.status === null ? 1 : build.status);
