'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { onlyLinux, uniqueName, exited } = require('./helpers');
const { newSeed } = require('./stress/support');

const CASES = Number(process.env.VESNARA_FUZZ_CASES) || 4000;

describe('hostile input', { skip: onlyLinux }, () => {
  it('gets only the documented errors, never a crash, and touches no file outside /dev/shm', async (t) => {
    const seed = newSeed();
    const prefix = uniqueName('vh');
    // Names aim at this folder; it is also the fuzzing process's working folder.
    const trap = fs.mkdtempSync(path.join(os.tmpdir(), 'vesnara-trap-'));
    const events = [];
    const watcher = fs.watch(trap, (event, file) => events.push(`${event} ${file}`));
    try {
      const child = spawn(process.execPath, ['--expose-gc', path.join(__dirname, 'fixtures', 'hostile.js'),
        JSON.stringify({ seed, cases: CASES, prefix, trap })], { cwd: trap, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => { stdout += chunk; });
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const { code, signal } = await exited(child);
      assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, stderr);
      const report = JSON.parse(/^report (.*)$/m.exec(stderr)[1]);

      assert.strictEqual(stdout, 'Shared Memory closed \n'.repeat(report.validCloses));
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepStrictEqual([events, fs.readdirSync(trap)], [[], []]);
      assert.deepStrictEqual(fs.readdirSync('/dev/shm').filter((entry) => entry.startsWith(prefix)), []);
      t.diagnostic(`figures: ${report.cases} cases (${report.made} sections made, ${report.validCloses} closes, `
        + `${report.foreignCloses} foreign closes refused), refused ${JSON.stringify(report.refused)}, seed ${seed}`);
    } finally {
      watcher.close();
      fs.rmSync(trap, { recursive: true, force: true });
    }
  });
});
