'use strict';
// Not on: cross, node-versions, sanitizers (it packs and installs the package with this machine's node, npm, pnpm, Yarn and Bun)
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
// Children must find their binaries as users would, not through an override,
// and install as in a new folder of a user's, not as in a CI run.
const { VESNARA_BINARY, CI, ...plainEnv } = process.env;
const { targets } = require('../scripts/targets');
const wanted = require('../package.json').devDependencies;

// The package managers of `npm run setup:runtimes`, besides npm itself.
const cache = path.join(root, 'build', 'runtime-cache');
const fetched = (file) => (fs.existsSync(path.join(cache, file)) ? path.join(cache, file) : null);
const pnpm = fetched('pnpm/pnpm');
const yarn = fetched('yarn/yarn.js');
const bun = fetched('bun/bun');
// Under an emulator the suite tests a cross-built module, which neither the
// machine's compiler, the other managers nor packing has anything to add to.
const emulated = process.env.VESNARA_BINARY && 'tested with the machine\'s own node';
const needsSetup = (tool) => emulated || (!tool && 'needs npm run setup:runtimes');

function npm(args, options) {
  const result = spawnSync(process.execPath, [npmCli, ...args], { encoding: 'utf8', ...options });
  assert.strictEqual(result.status, 0, `npm ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

// A file whose header names `machine` as a prebuilt target's does, and nothing more.
function fakeBinary(file, machine) {
  const header = Buffer.alloc(128);
  if (machine.elf) {
    header.writeUInt32BE(0x7f454c46, 0);
    header[4] = machine.elf === 64 ? 2 : 1;
    header.writeUInt16LE(machine.id, 18);
  } else {
    header.write('MZ', 0, 'latin1');
    header.writeUInt32LE(0x40, 0x3c);
    header.writeUInt32BE(0x50450000, 0x40);
    header.writeUInt16LE(machine.pe, 0x44);
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, header, { mode: 0o755 });
}

// Files of the package as npm packs them: a dry run's list.
function packedFiles(cwd, extra = []) {
  return JSON.parse(npm(['pack', '--dry-run', '--json', ...extra], { cwd }))[0].files.map((file) => file.path).sort();
}

describe('the packed package', { skip: onlyLinux || (!npmCli && 'needs npm') }, () => {
  let work;
  let stage;
  let tarball;
  let bareTarball;
  let app;
  let env;

  // A new folder that depends on the tarball, as a user's app would; an ES
  // module app, so that Yarn lays out its loader for import too.
  function newApp(name, dependency = tarball) {
    const folder = path.join(work, name);
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({
      name, version: '1.0.0', private: true, type: 'module', dependencies: { vesnara: `file:${dependency}` },
    }));
    return folder;
  }

  // Packs and installs once for the tests below, as a user would get it.
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-pack-'));
    // Stage exactly what the package ships, with this build as its prebuilt
    // binary. It has one target of five, so the pack-time check is skipped.
    stage = path.join(work, 'stage');
    for (const file of packedFiles(root, ['--ignore-scripts'])) {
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

    // A PATH with node and a shell only: no cmake, make, cc or c++. HOME is
    // new too, so no package manager finds a cache or settings of its own.
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
    fs.mkdirSync(path.join(work, 'home'));
    env = { ...plainEnv, PATH: bin, HOME: path.join(work, 'home') };
    app = newApp('app');
    npm(['install', '--no-audit', '--no-fund'], { cwd: app, env });
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  // Each installs into a new folder with nothing to allow and runs nothing.
  const managers = [
    ['npm', false, () => [process.execPath, npmCli, 'install', '--no-audit', '--no-fund']],
    ['npm --strict-allow-scripts', emulated,
      () => [process.execPath, npmCli, 'install', '--strict-allow-scripts', '--no-audit', '--no-fund']],
    ['pnpm', needsSetup(pnpm), () => [pnpm, 'install']],
    ['Yarn', needsSetup(yarn), () => [process.execPath, yarn, 'install']],
    ['bun install', needsSetup(bun), () => [bun, 'install']],
  ];
  for (const [manager, skip, command] of managers) {
    it(`installs with ${manager}, asks to allow no script, and works at once with no compiler on PATH`, { skip }, () => {
      const folder = newApp(manager.replace(/\W+/g, '-'));
      const [program, ...args] = command();
      const install = spawnSync(program, args, { cwd: folder, env, encoding: 'utf8' });
      const output = install.stdout + install.stderr;
      assert.strictEqual(install.status, 0, output);
      assert.doesNotMatch(output, /script|postinstall/i);
      // Yarn's Plug'n'Play needs its hooks loaded, as `yarn node` would; it
      // unpacks a package with native files itself.
      const hooks = manager === 'Yarn'
        ? { NODE_OPTIONS: `--require ${folder}/.pnp.cjs --experimental-loader file://${folder}/.pnp.loader.mjs` } : {};
      const node = (...more) => spawnSync(process.execPath, more, { cwd: folder, env: { ...env, ...hooks }, encoding: 'utf8' });

      const use = node('-e', `
const vesnara = require('vesnara');
const memory = new vesnara.SharedMemory('vt_packed_' + process.pid, 16, true);
new Uint8Array(memory.buffer)[0] = 1;
process.stdout.write(Reflect.ownKeys(vesnara) + ' ' + memory.buffer.byteLength);`);
      assert.deepStrictEqual([use.status, use.stdout, use.stderr], [0, 'SharedMemory 16', '']);
      fs.copyFileSync(path.join(fixtures, 'import.mjs'), path.join(folder, 'import.mjs'));
      const imported = node('import.mjs', uniqueName('vt_packed_esm'));
      assert.deepStrictEqual([imported.status, imported.stderr], [0, ''], imported.stderr);
      assert.deepStrictEqual(JSON.parse(imported.stdout).named, ['SharedMemory']);

      // The installed watcher takes a killed process's section with it.
      const name = uniqueName('vt_packed_killed');
      const killed = node('-e', `
const { SharedMemory } = require('vesnara');
globalThis.kept = new SharedMemory(${JSON.stringify(name)}, 16, true).buffer;
process.kill(process.pid, 'SIGKILL');`);
      assert.strictEqual(killed.signal, 'SIGKILL');
      const since = Date.now();
      while (fs.existsSync(`/dev/shm/${name}`)) {
        assert.ok(Date.now() - since < 1000, 'the section outlived its holder by a second');
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
      }
      assert.ok(!fs.existsSync(path.join(folder, 'node_modules', 'vesnara', 'build')), 'nothing was compiled');
    });
  }

  // Where the source build finds its headers: beside the package, as an app
  // that has them installed, with npm kept from the network; or nowhere, so
  // that npm fetches them (from its cache, or the registry).
  const sourceBuilds = [
    ['with its headers beside it, offline', (folder) => {
      for (const name of ['node-addon-api', 'node-api-headers']) {
        const from = path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
        fs.cpSync(from, path.join(folder, 'node_modules', name), { recursive: true });
      }
    }, { npm_config_offline: 'true' }, false],
    ['fetching the headers it lacks', () => {}, {}, true],
  ];
  for (const [how, prepare, buildEnv, fetches] of sourceBuilds) {
    it(`without a binary for the platform, names one command that builds it inside the installed package, ${how}`, { skip: emulated }, () => {
      const elsewhere = newApp(`elsewhere-${fetches}`, bareTarball);
      npm(['install', '--no-audit', '--no-fund'], { cwd: elsewhere, env });
      prepare(elsewhere);
      const load = () => spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require('vesnara');
process.stdout.write(String(new SharedMemory('vt_built_' + process.pid, 16, true).buffer.byteLength));`],
      { cwd: elsewhere, env, encoding: 'utf8' });
      const failed = load();
      assert.notStrictEqual(failed.status, 0);
      const installed = fs.realpathSync(path.join(elsewhere, 'node_modules', 'vesnara'));
      const message = failed.stderr.match(/^Error: (vesnara has no binary[^]*?)\n {4}at /m)[1];
      assert.strictEqual(message, `vesnara has no binary for ${platform}. Tried:
  ${installed}/build/Release/vesnara.node (not found)
  ${installed}/prebuilds/${platform}/vesnara.node (not found)
Build one from source (needs CMake 3.15 or later and a C++17 compiler) with:
  node "${installed}/scripts/build.js"`);

      // The command as given, from another folder, with the machine's tools.
      const command = message.split('\n').pop().trim();
      const build = spawnSync('sh', ['-c', command], {
        cwd: fs.mkdtempSync(path.join(work, 'cwd-')), env: { ...plainEnv, ...buildEnv }, encoding: 'utf8',
      });
      assert.strictEqual(build.status, 0, build.stdout + build.stderr);
      assert.strictEqual(build.stdout.includes('fetching node-addon-api and node-api-headers'), fetches, build.stdout);
      assert.strictEqual(fs.existsSync(path.join(installed, 'build', 'headers', 'node_modules', 'node-addon-api')), fetches);
      assert.deepStrictEqual([load().stdout, load().stderr], ['16', '']);
    });
  }

  // Offline with an empty cache: a registry that refuses at once, and one that
  // takes the connection and never answers, as a dead proxy does.
  const unreachable = [
    ['a registry that refuses', () => ({ url: 'http://127.0.0.1:9/', close() {} })],
    ['a registry that never answers', async () => {
      // Connections wait in the listen queue, answered by nobody while the build runs.
      const server = require('net').createServer();
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
    }],
  ];
  for (const [how, registry] of unreachable) {
    it(`offline with an empty npm cache, gives up on the headers soon and prints the command that builds, with ${how}`, { skip: emulated }, async (t) => {
      const folder = newApp(`offline-${how.replace(/\W+/g, '-')}`, bareTarball);
      npm(['install', '--no-audit', '--no-fund'], { cwd: folder, env });
      const installed = fs.realpathSync(path.join(folder, 'node_modules', 'vesnara'));
      const home = fs.mkdtempSync(path.join(work, 'home-'));
      const { url, close } = await registry();
      const started = Date.now();
      let build;
      try {
        build = spawnSync(process.execPath, [path.join(installed, 'scripts', 'build.js')], {
          cwd: folder, encoding: 'utf8',
          env: { ...plainEnv, HOME: home, npm_config_cache: path.join(home, 'cache'), npm_config_registry: url },
        });
      } finally {
        close();
      }
      const seconds = (Date.now() - started) / 1000;
      t.diagnostic(`the source build gave up after ${seconds.toFixed(1)} s`);
      assert.strictEqual(build.status, 1, build.stdout + build.stderr);
      assert.ok(seconds < 60, `gave up after ${seconds} s`);
      const headers = path.join(installed, 'build', 'headers');
      const command = `npm install --prefix "${headers}" --no-save --no-package-lock --ignore-scripts `
        + `"node-addon-api@${wanted['node-addon-api']}" "node-api-headers@${wanted['node-api-headers']}" `
        + `&& node "${installed}/scripts/build.js"`;
      assert.ok(build.stderr.includes(`\n  ${command}\n`), build.stderr);
      assert.ok(!fs.existsSync(path.join(installed, 'build', 'Release')), 'nothing was built');

      // The command as printed, from another folder, once npm can fetch (here from the machine's cache).
      const again = spawnSync('sh', ['-c', command], {
        cwd: fs.mkdtempSync(path.join(work, 'cwd-')), env: plainEnv, encoding: 'utf8',
      });
      assert.strictEqual(again.status, 0, again.stdout + again.stderr);
      const load = spawnSync(process.execPath, ['-e', `
const { SharedMemory } = require('vesnara');
process.stdout.write(String(new SharedMemory('vt_offline_' + process.pid, 16, true).buffer.byteLength));`],
      { cwd: folder, env, encoding: 'utf8' });
      assert.deepStrictEqual([load.stdout, load.stderr], ['16', '']);
    });
  }

  it('names the build tool that is missing', { skip: emulated }, () => {
    const folder = newApp('missing-tools', bareTarball);
    npm(['install', '--no-audit', '--no-fund'], { cwd: folder, env });
    for (const name of ['node-addon-api', 'node-api-headers']) {
      const from = path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
      fs.cpSync(from, path.join(folder, 'node_modules', name), { recursive: true });
    }
    const which = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    const cases = [
      [['make', 'c++'], 'cmake is not on PATH'],
      [['cmake', 'c++'], 'make is not on PATH'],
      [['cmake', 'make'], 'no C++ compiler is on PATH (tried c++, g++, clang++)'],
    ];
    for (const [tools, said] of cases) {
      const bin = fs.mkdtempSync(path.join(work, 'tools-'));
      fs.symlinkSync(process.execPath, path.join(bin, 'node'));
      for (const tool of tools) fs.symlinkSync(which(tool), path.join(bin, tool));
      const { CXX, CMAKE_MAKE_PROGRAM, ...toolEnv } = plainEnv;
      const build = spawnSync(process.execPath, [path.join(folder, 'node_modules', 'vesnara', 'scripts', 'build.js')], {
        cwd: folder, encoding: 'utf8', env: { ...toolEnv, PATH: bin },
      });
      assert.strictEqual(build.status, 1, build.stdout + build.stderr);
      assert.ok(build.stderr.startsWith(`vesnara: ${said}: building from source needs CMake 3.15 or later, make and a C++17 compiler`), build.stderr);
    }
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

  // The installed package under the other runtimes, from CommonJS and from an ES module.
  const runtimes = [
    ['Bun', needsSetup(bun), () => [bun]],
    // The least that Deno needs, as the API reference gives it.
    ['Deno', needsSetup(fetched('deno/deno')),
      () => [fetched('deno/deno'), 'run', '--no-prompt', '--allow-env=VESNARA_BINARY', '--allow-read', '--allow-ffi']],
  ];
  for (const [runtime, skip, command] of runtimes) {
    it(`gives exactly SharedMemory under ${runtime}, to require() and to import`, { skip }, () => {
      const [program, ...args] = command();
      fs.copyFileSync(path.join(fixtures, 'import.mjs'), path.join(app, 'import.mjs'));
      fs.writeFileSync(path.join(app, 'require.cjs'), `const vesnara = require('vesnara');
const memory = new vesnara.SharedMemory(process.argv[2], 16, true);
process.stdout.write(JSON.stringify([Reflect.ownKeys(vesnara), memory.buffer.byteLength]));`);
      const run = (...more) => spawnSync(program, [...args, ...more], { cwd: app, env, encoding: 'utf8' });
      const required = run('require.cjs', uniqueName('vt_runtime'));
      assert.deepStrictEqual([required.status, required.stderr, required.stdout], [0, '', '[["SharedMemory"],16]']);
      const imported = run('import.mjs', uniqueName('vt_runtime_esm'));
      assert.deepStrictEqual([imported.status, imported.stderr], [0, ''], imported.stderr);
      assert.deepStrictEqual(JSON.parse(imported.stdout), {
        defaultIsRequired: true, namedIsRequired: true, named: ['SharedMemory'], required: ['SharedMemory'], seen: 7,
      });
    });
  }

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

  it('packs the loader, typings, sources a build needs and every document README links, and nothing else', { skip: emulated }, () => {
    const tracked = spawnSync('git', ['ls-files'], { cwd: root, encoding: 'utf8' });
    assert.strictEqual(tracked.status, 0, tracked.stderr);
    const sources = tracked.stdout.split('\n').filter((file) => /^((section|watcher|sync|platform)\/)?[^/]+\.(cc|h)$/.test(file) || /^(cmake|examples|docs)\//.test(file));
    const links = [...fs.readFileSync(path.join(root, 'README.md'), 'utf8').matchAll(/\]\(([^)#:]+)(#[^)]*)?\)/g)]
      .map((link) => link[1]);
    assert.ok(links.includes('docs/building.md'), `README links ${links}`);
    const expected = ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.js', 'index.mjs', 'index.d.ts',
      'index.d.mts', 'native.js', 'sync.js', 'sync.mjs', 'sync.d.ts', 'sync.d.mts', 'sections.js', 'sections.mjs', 'sections.d.ts',
      'sections.d.mts', 'bin/vesnara.js', 'CMakeLists.txt', 'scripts/build.js', ...sources];
    const packed = packedFiles(root, ['--ignore-scripts']).filter((file) => !file.startsWith('prebuilds/'));
    assert.deepStrictEqual(packed, [...new Set(expected)].sort());
    for (const link of links) assert.ok(packed.includes(link), `README links ${link}, which the package lacks`);
  });

  describe('packing', { skip: emulated }, () => {
    let guarded;
    const shipped = Object.entries(targets).flatMap(([name, { files }]) => files.map((file) => `prebuilds/${name}/${file}`));
    // Each case lays out prebuilds/ and package.json on a copy of the stage.
    const cases = [
      ['no prebuilt binary at all', () => {}, shipped.map((file) => `${file} is missing`)],
      ['this machine\'s build in every target', (folder) => {
        for (const file of shipped) fs.copyFileSync(path.join(built, path.basename(file)), path.join(folder, file));
      }, shipped.flatMap((file) => [
        ...file.startsWith(`prebuilds/${platform}/`) ? [] : [`${file} is for ${JSON.stringify(targets[platform].machine)}, not ${file.split('/')[1]} ${JSON.stringify(targets[file.split('/')[1]].machine)}`],
        new RegExp(`^  ${file} carries symbols \\(\\.symtab\\)$`),
      ])],
      ['a binary that was not stripped', (folder) => {
        for (const [name, { files, machine }] of Object.entries(targets)) {
          for (const file of files) fakeBinary(path.join(folder, 'prebuilds', name, file), machine);
        }
        fs.copyFileSync(path.join(built, 'vesnara.node'), path.join(folder, 'prebuilds', platform, 'vesnara.node'));
      }, [`prebuilds/${platform}/vesnara.node carries symbols (.symtab)`]],
      ['a Linux watcher that is not executable', (folder) => {
        for (const [name, { files, machine }] of Object.entries(targets)) {
          for (const file of files) fakeBinary(path.join(folder, 'prebuilds', name, file), machine);
        }
        fs.chmodSync(path.join(folder, 'prebuilds', 'linux-arm', 'vesnara_watcher'), 0o644);
      }, ['prebuilds/linux-arm/vesnara_watcher is not executable']],
      ['a version that CHANGELOG.md has no entry for', (folder) => {
        for (const [name, { files, machine }] of Object.entries(targets)) {
          for (const file of files) fakeBinary(path.join(folder, 'prebuilds', name, file), machine);
        }
        const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
        fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ ...manifest, version: '9.9.9' }));
      }, [/^  CHANGELOG\.md begins with "## \d+\.\d+\.\d+", not this version, "## 9\.9\.9"$/]],
    ];

    before(() => {
      // The stage plus the check that runs before packing, which the package itself does not carry.
      guarded = path.join(work, 'guarded');
      fs.cpSync(stage, guarded, { recursive: true });
      for (const file of ['check-package.js', 'targets.js']) {
        fs.copyFileSync(path.join(root, 'scripts', file), path.join(guarded, 'scripts', file));
      }
    });

    function attempt(prepare) {
      const folder = fs.mkdtempSync(path.join(work, 'pack-'));
      fs.cpSync(guarded, folder, { recursive: true });
      for (const file of shipped) fs.mkdirSync(path.dirname(path.join(folder, file)), { recursive: true });
      prepare(folder);
      const destination = fs.mkdtempSync(path.join(work, 'packed-'));
      const result = spawnSync(process.execPath, [npmCli, 'pack', '--json', '--pack-destination', destination],
        { cwd: folder, env, encoding: 'utf8' });
      return { ...result, packed: fs.readdirSync(destination) };
    }

    for (const [why, prepare, problems] of cases) {
      it(`is refused with ${why}, naming each problem`, () => {
        const result = attempt(prepare);
        assert.notStrictEqual(result.status, 0, result.stdout);
        assert.deepStrictEqual(result.packed, [], 'no tarball is left');
        const lines = result.stderr.split('\n').filter((line) => line.startsWith('  '));
        assert.strictEqual(lines.length, problems.length, result.stderr);
        problems.forEach((problem, index) => {
          if (typeof problem === 'string') assert.strictEqual(lines[index], `  ${problem}`);
          else assert.match(lines[index], problem);
        });
      });
    }

    it('goes ahead with all five targets for their machines, and ships each of them', () => {
      const result = attempt((folder) => {
        for (const [name, { files, machine }] of Object.entries(targets)) {
          for (const file of files) fakeBinary(path.join(folder, 'prebuilds', name, file), machine);
        }
      });
      assert.strictEqual(result.status, 0, result.stderr);
      assert.strictEqual(result.packed.length, 1);
      const files = JSON.parse(result.stdout)[0].files.map((file) => file.path);
      assert.deepStrictEqual(files.filter((file) => file.startsWith('prebuilds/')).sort(), [...shipped].sort());
    });
  });
});
