'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, moduleFile, onlyLinux } = require('./helpers');

const npmCli = (() => {
  try {
    return fs.realpathSync(spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).stdout.trim());
  } catch {
    return null;
  }
})();
const built = path.dirname(moduleFile);
const platform = `${process.platform}-${process.arch}`;
// Children must find their binaries as users would, not through an override.
const { VESNARA_BINARY, ...plainEnv } = process.env;

function npm(args, options) {
  const result = spawnSync(process.execPath, [npmCli, ...args], { encoding: 'utf8', ...options });
  assert.strictEqual(result.status, 0, `npm ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

describe('the packed package', { skip: onlyLinux || (!npmCli && 'needs npm') }, () => {
  it('installs from its tarball and works where no compiler or cmake is on PATH', () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-pack-'));
    try {
      // Stage exactly what the package ships, with this build as its prebuilt binary.
      const stage = path.join(work, 'stage');
      const listed = JSON.parse(npm(['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root }))[0].files;
      for (const { path: file } of listed) {
        if (file.startsWith('prebuilds/')) continue;
        fs.mkdirSync(path.dirname(path.join(stage, file)), { recursive: true });
        fs.copyFileSync(path.join(root, file), path.join(stage, file));
      }
      fs.mkdirSync(path.join(stage, 'prebuilds', platform), { recursive: true });
      for (const file of ['vesnara.node', 'vesnara_watcher']) {
        fs.copyFileSync(path.join(built, file), path.join(stage, 'prebuilds', platform, file));
      }
      const tarball = path.join(work, npm(['pack', '--ignore-scripts', '--pack-destination', work], { cwd: stage }).trim().split('\n').pop());

      // A PATH with node and a shell only: no cmake, make, cc or c++.
      const bin = path.join(work, 'bin');
      fs.mkdirSync(bin);
      fs.symlinkSync(process.execPath, path.join(bin, 'node'));
      fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
      const env = { ...plainEnv, PATH: bin };
      const app = path.join(work, 'app');
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","version":"1.0.0","private":true}');
      const log = npm(['install', '--prefer-offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball], { cwd: app, env });
      assert.ok(log.includes(`using the prebuilt binary prebuilds/${platform}/vesnara.node`), log);
      assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'vesnara', 'build')), 'nothing was compiled');

      const use = spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require('vesnara');
const memory = new SharedMemory('vt_packed_' + process.pid, 16, true);
new Uint8Array(memory.buffer)[0] = 1;
process.stdout.write(String(memory.buffer.byteLength));`], { cwd: app, env, encoding: 'utf8' });
      assert.deepStrictEqual([use.status, use.stdout, use.stderr], [0, '16', '']);

      // The installed watcher takes a killed process's section with it.
      const name = `vt_packed_killed_${process.pid}`;
      const killed = spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require('vesnara');
globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 16, true).buffer;
process.kill(process.pid, 'SIGKILL');`], { cwd: app, env });
      assert.strictEqual(killed.signal, 'SIGKILL');
      const since = Date.now();
      while (fs.existsSync(`/dev/shm/${name}`)) {
        assert.ok(Date.now() - since < 1000, 'the section outlived its holder by a second');
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
      }
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  // Loads the package's index.js from a folder of its own, laid out by `prepare`.
  function requireCopy(prepare) {
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-loader-'));
    try {
      fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
      prepare(copy);
      const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`], { encoding: 'utf8', env: plainEnv });
      assert.notStrictEqual(result.status, 0);
      return result.stderr;
    } finally {
      fs.rmSync(copy, { recursive: true, force: true });
    }
  }

  it('says what it tried when no binary is there', () => {
    const stderr = requireCopy(() => {});
    assert.ok(stderr.includes(`vesnara has no binary for ${platform}. Tried:\n`), stderr);
    assert.match(stderr, /build\/Release\/vesnara\.node \(not found\)/);
    assert.ok(stderr.includes(`prebuilds/${platform}/vesnara.node (not found)`), stderr);
  });

  it('lets a binary that is there but broken fail with its own error', () => {
    const stderr = requireCopy((copy) => {
      fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
      fs.writeFileSync(path.join(copy, 'build', 'Release', 'vesnara.node'), 'not a library');
    });
    assert.match(stderr, /invalid ELF header|file too short/);
  });
});
