'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, moduleFile, onlyLinux, uniqueName } = require('./helpers');

const fixtures = path.join(__dirname, 'fixtures', 'esm');
function resolveFromRoot(request) {
  try {
    return require.resolve(request, { paths: [root] });
  } catch {
    return null;
  }
}
const tsc = resolveFromRoot('typescript/bin/tsc');
const attwPackage = resolveFromRoot('@arethetypeswrong/cli/package.json');
const attw = attwPackage && path.join(path.dirname(attwPackage), require(attwPackage).bin.attw);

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
  let work;
  let tarball;
  let bareTarball;
  let app;
  let env;
  let installLog;

  // Packs and installs once for the tests below, as a user would get it.
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-pack-'));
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
    tarball = path.join(work, npm(['pack', '--ignore-scripts', '--pack-destination', work], { cwd: stage }).trim().split('\n').pop());
    // The same package for a platform it has no binary for.
    fs.rmSync(path.join(stage, 'prebuilds'), { recursive: true });
    const bare = path.join(work, 'bare');
    fs.mkdirSync(bare);
    bareTarball = path.join(bare, npm(['pack', '--ignore-scripts', '--pack-destination', bare], { cwd: stage }).trim().split('\n').pop());

    // A PATH with node and a shell only: no cmake, make, cc or c++.
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
    env = { ...plainEnv, PATH: bin };
    app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","version":"1.0.0","private":true}');
    installLog = npm(['install', '--prefer-offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball], { cwd: app, env });
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('installs from its tarball and works where no compiler or cmake is on PATH', () => {
    assert.ok(installLog.includes(`using the prebuilt binary prebuilds/${platform}/vesnara.node`), installLog);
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
  });

  it('without a binary for the platform, says it builds from source, and what to install when that fails', () => {
    const elsewhere = path.join(work, 'elsewhere');
    fs.mkdirSync(elsewhere);
    fs.writeFileSync(path.join(elsewhere, 'package.json'), '{"name":"elsewhere","version":"1.0.0","private":true}');
    const result = spawnSync(process.execPath, [npmCli, 'install', '--prefer-offline', '--no-audit', '--no-fund',
      '--foreground-scripts', bareTarball], { cwd: elsewhere, env, encoding: 'utf8' });
    const output = result.stdout + result.stderr;
    assert.notStrictEqual(result.status, 0, output);
    assert.ok(output.includes(`vesnara: no prebuilt binary for ${platform}; building from source, which needs CMake 3.15 or later`), output);
    assert.match(output, /vesnara: building from source failed; install CMake 3\.15 or later, make and a C\+\+17 compiler .*then run `npm rebuild vesnara`/);
  });

  it('imports by name and by default from an ES module, both as the object require() returns', () => {
    fs.copyFileSync(path.join(fixtures, 'import.mjs'), path.join(app, 'import.mjs'));
    const use = spawnSync(process.execPath, ['import.mjs', uniqueName('vt_packed_esm')], { cwd: app, env, encoding: 'utf8' });
    assert.deepStrictEqual([use.status, use.stderr], [0, ''], use.stderr);
    const seen = JSON.parse(use.stdout);
    assert.deepStrictEqual(seen.named, seen.required, 'every name require() gives can be imported');
    assert.deepStrictEqual(seen, {
      defaultIsRequired: true, namedIsRequired: true, named: ['SharedMemory'], required: ['SharedMemory'], seen: 7,
    });
  });

  // The installed typings, from a .mts file, as each module resolution finds them.
  const resolutions = [
    ['node16', ['--module', 'node16']],
    ['nodenext', ['--module', 'nodenext']],
    ['bundler', ['--module', 'esnext', '--moduleResolution', 'bundler']],
  ];
  for (const [resolution, flags] of resolutions) {
    it(`type-checks named and default imports from .mts under ${resolution} resolution`, { skip: !tsc && 'needs typescript' }, () => {
      fs.copyFileSync(path.join(fixtures, 'import.mts'), path.join(app, 'import.mts'));
      const result = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--lib', 'es2022',
        ...flags, 'import.mts'], { cwd: app, env, encoding: 'utf8' });
      assert.strictEqual(result.status, 0, result.stdout + result.stderr);
    });
  }

  it('has typings that agree with its JavaScript in every resolution mode', { skip: !attw && 'needs @arethetypeswrong/cli' }, () => {
    const result = spawnSync(process.execPath, [attw, tarball, '--no-definitely-typed', '--format', 'ascii', '--no-color'],
      { cwd: work, env, encoding: 'utf8' });
    assert.strictEqual(result.status, 0, result.stdout + result.stderr);
    assert.match(result.stdout, /No problems found/);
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
