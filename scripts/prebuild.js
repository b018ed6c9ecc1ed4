'use strict';
// Builds the binaries shipped in the package: prebuilds/linux-x64 from a
// native build and prebuilds/win32-ia32 from the mingw-w64 cross-build.
//   node scripts/prebuild.js [linux-x64] [win32-ia32]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const targets = {
  // On Linux the watcher process ships beside the module, which starts it from there.
  'linux-x64': { command: ['npm', 'run', 'build:native'], folder: 'build/Release', files: ['vesnara.node', 'vesnara_watcher'] },
  'win32-ia32': { command: ['npm', 'run', 'build:win32'], folder: 'build/win32-ia32', files: ['vesnara.node'] },
};

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(targets);
for (const name of wanted) {
  const target = targets[name];
  if (!target) throw new Error(`unknown target ${name}; known: ${Object.keys(targets).join(', ')}`);
  const [command, ...args] = target.command;
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) {
    console.error(`prebuild: building ${name} failed`);
    process.exit(1);
  }
  for (const file of target.files) {
    const destination = path.join(root, 'prebuilds', name, file);
    fs.mkdirSync(path.dirname(destination), { recursive: true });
    fs.copyFileSync(path.join(root, target.folder, file), destination);
    console.log(`prebuild: ${path.relative(root, destination)}`);
  }
}
