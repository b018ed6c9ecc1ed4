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
const { root, onlyLinux } = require('./helpers');

const platform = `${process.platform}-${process.arch}`;
// Children must find their binaries as the loader does, not through an override.
const { VESNARA_BINARY, ...plainEnv } = process.env;

describe('the loader', { skip: onlyLinux }, () => {
  // Loads the package's index.js from a folder of its own, laid out by `prepare`.
  function requireCopy(prepare, preload = '') {
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-loader-'));
    try {
      fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
      prepare(copy);
      const result = spawnSync(process.execPath, ['-e', `${preload}require(${JSON.stringify(copy)})`], { encoding: 'utf8', env: plainEnv });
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

  it('says a glibc prebuilt binary does not fit a runtime on another C library, and what to run', () => {
    const { copy, stderr } = requireCopy((where) => plant(where, `prebuilds/${platform}`),
      'process.report.getReport = () => ({ header: {} });');
    assert.ok(stderr.includes(`vesnara has no binary for ${platform}. Tried:
  ${copy}/build/Release/vesnara.node (not found)
  ${copy}/prebuilds/${platform}/vesnara.node (built for glibc, which this runtime does not use)
Build one from source`), stderr);
    assert.ok(stderr.includes(`node "${copy}/scripts/build.js"`), stderr);
  });
});
