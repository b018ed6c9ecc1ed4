'use strict';
// Builds the binaries shipped in the package, a folder of prebuilds/ for each
// platform-arch: linux-x64 natively, the others with the cross toolchains of
// `npm run setup:cross`. All are built and checked in a staging folder first,
// so prebuilds/ changes only once every target asked for has built; a failure
// leaves it as it was. The binaries ship stripped; their symbols stay behind,
// for the releaser, in build/symbols/<platform-arch>/<file>.debug.
//   node scripts/prebuild.js [target...]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { targets: shipped, wrongMachine, unstripped } = require('./targets');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const staging = path.join(root, 'build', 'prebuilds-staging');
const previous = path.join(root, 'build', 'prebuilds-previous');
const symbols = path.join(root, 'build', 'symbols');
const symbolsStaging = path.join(root, 'build', 'symbols-staging');
// Each target's binutils (objcopy, strip) go by its compiler's prefix.
const cross = (name, tools) => ({ command: ['bash', 'scripts/build-cross.sh', name], folder: `build/${name}`, tools });
const builds = {
  'linux-x64': { command: ['npm', 'run', '--silent', 'build:native'], folder: 'build/Release', tools: '' },
  'linux-arm64': cross('linux-arm64', 'aarch64-linux-gnu-'),
  'linux-arm': cross('linux-arm', 'arm-linux-gnueabihf-'),
  'win32-ia32': cross('win32-ia32', 'i686-w64-mingw32-'),
  'win32-x64': cross('win32-x64', 'x86_64-w64-mingw32-'),
};
const targets = Object.fromEntries(Object.entries(shipped).map(([name, target]) => [name, { ...target, ...builds[name] }]));

function fail(message) {
  fs.rmSync(staging, { recursive: true, force: true });
  fs.rmSync(symbolsStaging, { recursive: true, force: true });
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  return spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options }).status === 0;
}

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(targets);
const unknown = wanted.filter((name) => !targets[name]);
if (unknown.length) fail(`unknown target ${unknown.join(', ')}; known: ${Object.keys(targets).join(', ')}`);

// Everything missing is named before anything is built.
const crossWanted = wanted.filter((name) => name !== 'linux-x64');
const missing = [];
if (wanted.includes('linux-x64')) {
  for (const tool of ['cmake', 'c++']) {
    if (!run('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' })) missing.push(`linux-x64 needs ${tool}`);
  }
}
for (const name of wanted) {
  for (const tool of ['objcopy', 'strip'].map((each) => targets[name].tools + each)) {
    if (!run('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' })) missing.push(`${name} needs ${tool}`);
  }
}
if (missing.length) console.error(missing.map((line) => `prebuild: ${line}`).join('\n'));
if ((crossWanted.length && !run('bash', ['scripts/build-cross.sh', '--check', ...crossWanted])) || missing.length) {
  fail('nothing was built; prebuilds/ is as it was');
}

fs.rmSync(staging, { recursive: true, force: true });
fs.mkdirSync(staging, { recursive: true });
fs.rmSync(symbolsStaging, { recursive: true, force: true });

// A build's own output is shown only when it fails, and then in full.
function build(name, command, args) {
  const started = Date.now();
  process.stdout.write(`prebuild: ${name} ... `);
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8', maxBuffer: 1 << 30 });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (result.status === 0) {
    process.stdout.write(`built in ${seconds} s\n`);
    return true;
  }
  process.stdout.write(`failed after ${seconds} s; its output:\n`);
  process.stdout.write(result.stdout || '');
  process.stderr.write(result.stderr || '');
  if (result.error) console.error(`prebuild: ${command}: ${result.error.message}`);
  return false;
}

// Keeps the symbols of `file` in `debug`, then strips `file`. An ELF file is
// told where they went, so that gdb finds them beside it.
function strip(name, file, debug) {
  const { tools } = targets[name];
  const quiet = { stdio: ['ignore', 'ignore', 'inherit'] };
  fs.mkdirSync(path.dirname(debug), { recursive: true });
  if (!run(`${tools}objcopy`, ['--only-keep-debug', file, debug], quiet)) return `${tools}objcopy --only-keep-debug failed`;
  if (!run(`${tools}strip`, ['--strip-all', file], quiet)) return `${tools}strip failed`;
  if (name.startsWith('linux-') && !run(`${tools}objcopy`, [`--add-gnu-debuglink=${debug}`, file], quiet)) {
    return `${tools}objcopy --add-gnu-debuglink failed`;
  }
  return unstripped(file);
}

const shown = [];
for (const name of wanted) {
  const target = targets[name];
  const [command, ...args] = target.command;
  if (!build(name, command, args)) fail(`building ${name} failed; prebuilds/ is as it was`);
  for (const file of target.files) {
    const built = path.join(root, target.folder, file);
    if (!fs.existsSync(built)) fail(`building ${name} made no ${path.relative(root, built)}; prebuilds/ is as it was`);
    const wrong = wrongMachine(name, built);
    if (wrong) fail(`${path.relative(root, built)} ${wrong}; prebuilds/ is as it was`);
    fs.mkdirSync(path.join(staging, name), { recursive: true });
    const staged = path.join(staging, name, file);
    fs.copyFileSync(built, staged);
    const wrongStrip = strip(name, staged, path.join(symbolsStaging, name, `${file}.debug`));
    if (wrongStrip) fail(`prebuilds/${name}/${file}: ${wrongStrip}; prebuilds/ is as it was`);
    shown.push([`prebuilds/${name}/${file}`, fs.statSync(built).size, fs.statSync(staged).size]);
  }
}

// Targets not asked for keep what they had.
if (fs.existsSync(prebuilds)) {
  for (const entry of fs.readdirSync(prebuilds)) {
    if (!wanted.includes(entry)) fs.cpSync(path.join(prebuilds, entry), path.join(staging, entry), { recursive: true });
  }
}
fs.rmSync(previous, { recursive: true, force: true });
if (fs.existsSync(prebuilds)) fs.renameSync(prebuilds, previous);
fs.renameSync(staging, prebuilds);
fs.rmSync(previous, { recursive: true, force: true });
// The symbols of the targets built now replace those of their last build.
for (const name of wanted) {
  fs.rmSync(path.join(symbols, name), { recursive: true, force: true });
  fs.mkdirSync(symbols, { recursive: true });
  fs.renameSync(path.join(symbolsStaging, name), path.join(symbols, name));
}
fs.rmSync(symbolsStaging, { recursive: true, force: true });
const width = Math.max(...shown.map(([file]) => file.length));
const kib = (size) => `${(size / 1024).toFixed(0).padStart(6)} KiB`;
for (const [file, size, stripped] of shown) console.log(`prebuild: ${file.padEnd(width)}  ${kib(stripped)} (${kib(size).trim()} before stripping)`);
console.log(`prebuild: their symbols are in ${path.relative(root, symbols)}/<target>/<file>.debug`);
