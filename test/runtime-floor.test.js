'use strict';
// Not on: cross, node-versions, sanitizers (readelf reads the binaries' tables; none is loaded)
// The Linux binaries must load wherever Node 18+ does: glibc 2.28 (Debian 10,
// RHEL 8, Ubuntu 20.04) and no newer C++ runtime than those systems carry.
// Checked on the local build and on every Linux prebuild present.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, onlyLinux } = require('./helpers');

const hasReadelf = spawnSync('readelf', ['--version']).status === 0;

// Each version a name is bound to as [name, version], e.g. ['fstat64', 'GLIBC_2.33'].
function versionedSymbols(file) {
  const result = spawnSync('readelf', ['--dyn-syms', '--wide', file], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, `readelf --dyn-syms ${file}\n${result.stderr}`);
  return [...result.stdout.matchAll(/\s([^\s@]+)@@?([A-Z]+_[0-9.]+)/g)].map((match) => [match[1], match[2]]);
}

function needed(file) {
  const result = spawnSync('readelf', ['--dynamic', '--wide', file], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, `readelf --dynamic ${file}\n${result.stderr}`);
  return [...result.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((match) => match[1]);
}

// 'GLIBC_2.2.5' -> [2, 2, 5]; compared part by part.
function newer(version, limit) {
  const a = version.split('.').map(Number);
  const b = limit.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return false;
}

// libgcc_s stays shared, as Node's own: GCC 8, the oldest of those systems, has up to GCC_7.0.0.
const limits = { GLIBC: '2.28', GCC: '7.0.0' };

function floorFaults(module) {
  const faults = [];
  for (const [name, version] of versionedSymbols(module)) {
    const [, family, number] = /^([A-Z]+)_(.*)$/.exec(version);
    if (family === 'GLIBCXX' || family === 'CXXABI') faults.push(`${name}@${version}: the C++ runtime is linked dynamically`);
    else if (!(family in limits)) faults.push(`${name}@${version}: an unknown runtime`);
    else if (newer(number, limits[family])) faults.push(`${name}@${version}: newer than ${family}_${limits[family]}`);
  }
  for (const library of needed(module)) {
    if (/^libstdc\+\+/.test(library)) faults.push(`needs ${library}`);
  }
  return faults;
}

const folders = [path.join(root, 'build', 'Release')];
const prebuilds = path.join(root, 'prebuilds');
if (fs.existsSync(prebuilds)) {
  for (const entry of fs.readdirSync(prebuilds)) {
    if (entry.startsWith('linux-')) folders.push(path.join(prebuilds, entry));
  }
}
const modules = folders.map((folder) => path.join(folder, 'vesnara.node')).filter((file) => fs.existsSync(file));

describe('Linux binaries load on glibc 2.28', { skip: onlyLinux || (!hasReadelf && 'needs readelf (binutils)') }, () => {
  it('has a binary to check', () => {
    assert.ok(modules.length > 0, `none of ${folders.join(', ')} holds vesnara.node`);
  });

  for (const module of modules) {
    const where = path.relative(root, path.dirname(module));
    it(`${where}/vesnara.node binds to no newer glibc and no shared libstdc++`, () => {
      assert.deepStrictEqual(floorFaults(module), []);
    });

    // glibc never unloads a library with a unique symbol, and Node 18 then
    // cannot load it again after a worker that had it has gone.
    it(`${where}/vesnara.node exports no unique symbol`, () => {
      const result = spawnSync('readelf', ['--dyn-syms', '--wide', module], { encoding: 'utf8' });
      assert.deepStrictEqual(result.stdout.split('\n').filter((line) => /\sUNIQUE\s/.test(line)), []);
    });

    it(`${where}/vesnara_watcher is linked statically`, () => {
      const watcher = path.join(path.dirname(module), 'vesnara_watcher');
      assert.ok(fs.existsSync(watcher), `${watcher} is missing`);
      assert.deepStrictEqual(needed(watcher), []);
      assert.deepStrictEqual(versionedSymbols(watcher), []);
    });
  }
});
