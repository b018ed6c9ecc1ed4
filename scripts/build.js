'use strict';
// Builds the add-on from source into build/Release, where index.js looks
// first, with plain CMake: for a platform with no prebuilt binary, and for a
// clone before its tests. The headers come from node-addon-api and
// node-api-headers; where neither this folder nor its parents have them, npm
// fetches the versions package.json names into build/headers (from its cache
// where it can). Only what changed is rebuilt.
//   node scripts/build.js
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const output = path.join(root, 'build', 'Release');
const objects = path.join(root, 'build', 'source');
const headers = path.join(root, 'build', 'headers');
const needs = process.platform === 'win32'
  ? 'CMake 3.15 or later and Visual Studio with its C++ tools'
  : 'CMake 3.15 or later, make and a C++17 compiler (on Debian or Ubuntu: apt install cmake make g++)';

function fail(message) {
  console.error(`vesnara: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  return spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options }).status === 0;
}

const wanted = require('../package.json').devDependencies;
const headerPackages = ['node-addon-api', 'node-api-headers'];
const missing = headerPackages.filter((name) => {
  try {
    require.resolve(`${name}/package.json`, { paths: [root, path.join(headers, 'node_modules')] });
    return false;
  } catch {
    return true;
  }
});
if (missing.length) {
  console.log(`vesnara: fetching ${missing.join(' and ')} into ${path.relative(process.cwd(), headers) || '.'}`);
  fs.mkdirSync(headers, { recursive: true });
  fs.writeFileSync(path.join(headers, 'package.json'), '{"private":true}\n');
  // npm.cmd runs only through the shell there, which would take ^ for an escape unquoted.
  const windows = process.platform === 'win32';
  const args = ['install', '--prefer-offline', '--no-save', '--no-package-lock', '--ignore-scripts', '--no-audit',
    '--no-fund', ...missing.map((name) => `${name}@${wanted[name]}`)];
  if (!run(windows ? 'npm.cmd' : 'npm', windows ? args.map((arg) => `"${arg}"`) : args, { cwd: headers, shell: windows })) {
    fail(`npm could not fetch ${missing.join(' and ')}; install them beside vesnara and run this again`);
  }
}

// CMakeLists.txt asks node for the headers' folders, so it must find build/headers too.
const env = { ...process.env, NODE_PATH: [path.join(headers, 'node_modules'), process.env.NODE_PATH].filter(Boolean).join(path.delimiter) };
const configure = ['-S', root, '-B', objects, '-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_MSVC_RUNTIME_LIBRARY=MultiThreaded',
  ...['LIBRARY', 'RUNTIME'].flatMap((kind) => [`-DCMAKE_${kind}_OUTPUT_DIRECTORY=${output}`,
    `-DCMAKE_${kind}_OUTPUT_DIRECTORY_RELEASE=${output}`])];
const steps = [
  ...(fs.existsSync(path.join(objects, 'CMakeCache.txt')) ? [] : [configure]),
  ['--build', objects, '--config', 'Release', '--parallel'],
];
for (const args of steps) {
  if (!run('cmake', args, { env })) fail(`building from source failed; it needs ${needs}`);
}
console.log(`vesnara: built ${path.relative(process.cwd(), path.join(output, 'vesnara.node')) || output}`);
