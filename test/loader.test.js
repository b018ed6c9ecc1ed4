'use strict';
// How index.js fails where the binary it finds does not load: as the runtime
// under test reports a broken library and its C library, so these run under
// every Node and target.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, moduleFile, onlyLinux } = require('./helpers');

const platform = `${process.platform}-${process.arch}`;
// Children must find their binaries as the loader does, not through an override.
const { VESNARA_BINARY, ...plainEnv } = process.env;

describe('the loader', { skip: onlyLinux }, () => {
  // Loads the package's index.js from a folder of its own, laid out by `prepare`,
  // with node or with another runtime's command line.
  function requireCopy(prepare, preload = '', runtime = [process.execPath]) {
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-loader-'));
    try {
      fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
      fs.writeFileSync(path.join(copy, 'load.cjs'), `${preload}require(${JSON.stringify(copy)});`);
      prepare(copy);
      const [program, ...args] = runtime;
      const result = spawnSync(program, [...args, path.join(copy, 'load.cjs')], { encoding: 'utf8', env: plainEnv });
      assert.notStrictEqual(result.status, 0);
      return { copy, stderr: result.stderr };
    } finally {
      fs.rmSync(copy, { recursive: true, force: true });
    }
  }

  function plant(copy, folder) {
    fs.mkdirSync(path.join(copy, folder), { recursive: true });
    fs.writeFileSync(path.join(copy, folder, 'vesnara.node'), 'not a library');
  }

  for (const folder of ['build/Release', `prebuilds/${platform}`]) {
    it(`lets a binary in ${folder} that is there but broken fail with its own error`, () => {
      const { stderr } = requireCopy((copy) => plant(copy, folder));
      assert.match(stderr, /invalid ELF header|file too short/);
      assert.doesNotMatch(stderr, /has no binary/);
    });
  }

  it('says a glibc prebuilt binary does not fit a runtime on another C library, and what to run', {
    skip: typeof Deno !== 'undefined' && 'Deno tells its C library by its build, as the cases under Deno below show',
  }, () => {
    const { copy, stderr } = requireCopy((where) => plant(where, `prebuilds/${platform}`),
      'process.report.getReport = () => ({ header: {} });');
    assert.ok(stderr.includes(`vesnara has no binary for ${platform}. Tried:
  ${copy}/build/Release/vesnara.node (not found)
  ${copy}/prebuilds/${platform}/vesnara.node (built for glibc, which this runtime does not use)
Build one from source`), stderr);
    assert.ok(stderr.includes(`node "${copy}/scripts/build.js"`), stderr);
  });

  // Exactly the permissions the API reference gives for Deno; no --allow-sys.
  // Deno comes from npm run setup:runtimes, for this machine only.
  const denoFile = path.join(root, 'build', 'runtime-cache', 'deno', 'deno');
  const deno = !VESNARA_BINARY && fs.existsSync(denoFile) && denoFile;
  const denoRun = (...flags) => [deno, 'run', '--no-prompt', '--allow-env=VESNARA_BINARY', '--allow-read', ...flags];
  const prebuilt = (copy) => {
    fs.mkdirSync(path.join(copy, 'prebuilds', platform), { recursive: true });
    fs.copyFileSync(moduleFile, path.join(copy, 'prebuilds', platform, 'vesnara.node'));
  };
  describe('under Deno, without the sys permission', { skip: !deno && 'needs npm run setup:runtimes, and this machine\'s own build' }, () => {
    it('names the permission a load lacks', () => {
      const { stderr } = requireCopy(prebuilt, '', denoRun());
      assert.match(stderr, /Requires ffi access .* --allow-ffi/);
      assert.doesNotMatch(stderr, /sys access/);
    });

    // Deno says which C library it was built for; the fake makes it say musl.
    const cases = [
      ['gnu', /invalid ELF header|file too short/],
      ['musl', /\(built for glibc, which this runtime does not use\)\nBuild one from source/],
    ];
    for (const [libc, said] of cases) {
      it(`tells a ${libc} runtime by its build`, () => {
        const fake = `Object.defineProperty(Deno, 'build', { value: { ...Deno.build, env: '${libc}' } });`;
        const { stderr } = requireCopy((copy) => plant(copy, `prebuilds/${platform}`), fake, denoRun('--allow-ffi'));
        assert.match(stderr, said);
        assert.doesNotMatch(stderr, /sys access/);
      });
    }
  });
});
