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
const windows = process.platform === 'win32';
const needs = windows
  ? 'CMake 3.15 or later and Visual Studio with its C++ tools'
  : 'CMake 3.15 or later, make and a C++17 compiler (on Debian or Ubuntu: apt install cmake make g++)';
// Past this npm has found nothing to fetch from; a cache answers at once.
const fetchLimitSeconds = 30;

function fail(message) {
  console.error(`vesnara: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  return spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options }).status === 0;
}

// The first line a tool prints for --version, or null when it cannot be run.
function versionOf(command) {
  const result = spawnSync(command, ['--version'], { encoding: 'utf8', shell: false });
  return result.error || result.status !== 0 ? null : result.stdout.split('\n')[0];
}

// Says which tool the build lacks, before CMake would fail with less to say.
function missingTool(configured) {
  const cmake = versionOf('cmake');
  if (cmake === null) return 'cmake is not on PATH';
  const [major, minor] = (/(\d+)\.(\d+)/.exec(cmake) || ['', '0', '0']).slice(1).map(Number);
  if (major < 3 || (major === 3 && minor < 15)) return `the cmake on PATH is too old (${cmake.trim()})`;
  if (windows) return null;
  if (!process.env.CMAKE_MAKE_PROGRAM && versionOf('make') === null) return 'make is not on PATH';
  // Once configured, CMake keeps the compiler it found, wherever that was.
  if (configured) return null;
  const compilers = process.env.CXX ? [process.env.CXX] : ['c++', 'g++', 'clang++'];
  if (compilers.every((compiler) => versionOf(compiler) === null)) {
    return `no C++ compiler is on PATH (tried ${compilers.join(', ')})`;
  }
  return null;
}

// Tools first: fetching headers for a build that cannot run would only cost time.
const configured = fs.existsSync(path.join(objects, 'CMakeCache.txt'));
const lacking = missingTool(configured);
if (lacking) fail(`${lacking}: building from source needs ${needs}`);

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
  const packages = missing.map((name) => `${name}@${wanted[name]}`);
  console.log(`vesnara: fetching ${missing.join(' and ')} into ${path.relative(process.cwd(), headers) || '.'} (giving up after ${fetchLimitSeconds} s)`);
  fs.mkdirSync(headers, { recursive: true });
  fs.writeFileSync(path.join(headers, 'package.json'), '{"private":true}\n');
  // npm.cmd runs only through the shell there, which would take ^ for an escape unquoted.
  const quote = (arg) => `"${arg}"`;
  const args = ['install', '--prefer-offline', '--no-save', '--no-package-lock', '--ignore-scripts', '--no-audit',
    '--no-fund', ...packages];
  // Without these npm retries an unreachable registry for minutes, silently.
  const quick = ['--fetch-retries=0', `--fetch-timeout=${(fetchLimitSeconds - 5) * 1000}`];
  const fetched = spawnSync(windows ? 'npm.cmd' : 'npm', (windows ? args.map(quote) : args).concat(quick), {
    cwd: headers, shell: windows, stdio: 'inherit', timeout: fetchLimitSeconds * 1000, killSignal: 'SIGKILL',
  });
  if (fetched.status !== 0) {
    const why = fetched.error && fetched.error.code === 'ETIMEDOUT'
      ? `npm fetched nothing in ${fetchLimitSeconds} s` : 'npm could not fetch them';
    const again = `npm install --prefix "${headers}" --no-save --no-package-lock --ignore-scripts `
      + `${packages.map(quote).join(' ')} && node "${path.join(__dirname, 'build.js')}"`;
    fail(`building from source needs ${packages.join(' and ')}, and ${why} (no network, and not in npm's cache?). `
      + `Once npm can reach its registry, this fetches them and builds:\n  ${again}\n`
      + 'or install them beside vesnara (in the app that depends on it) and run build.js again.');
  }
}

// CMakeLists.txt asks node for the headers' folders, so it must find build/headers too.
const env = { ...process.env, NODE_PATH: [path.join(headers, 'node_modules'), process.env.NODE_PATH].filter(Boolean).join(path.delimiter) };
const configure = ['-S', root, '-B', objects, '-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_MSVC_RUNTIME_LIBRARY=MultiThreaded',
  ...['LIBRARY', 'RUNTIME'].flatMap((kind) => [`-DCMAKE_${kind}_OUTPUT_DIRECTORY=${output}`,
    `-DCMAKE_${kind}_OUTPUT_DIRECTORY_RELEASE=${output}`])];
const steps = [
  ...(configured ? [] : [configure]),
  ['--build', objects, '--config', 'Release', '--parallel'],
];
for (const args of steps) {
  if (!run('cmake', args, { env })) fail(`building from source failed; it needs ${needs}`);
}
console.log(`vesnara: built ${path.relative(process.cwd(), path.join(output, 'vesnara.node')) || output}`);
