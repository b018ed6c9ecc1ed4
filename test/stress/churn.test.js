'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { onlyLinux, uniqueName } = require('../helpers');
const { newSeed, startFixture, finished, shmEntries } = require('./support');

const PROCESSES = Number(process.env.VESNARA_STRESS_PROCESSES) || 10;
const ITERATIONS = Number(process.env.VESNARA_STRESS_ITERATIONS) || 3000;
const SIZE = 4096;

describe('churn across processes', { skip: onlyLinux }, () => {
  it('never loses a held section or an increment, and leaves nothing behind', async (t) => {
    const seed = newSeed();
    const prefix = uniqueName('vs_churn');
    const held = [0, 1, 2].map((k) => `${prefix}_held${k}`);
    const sentinels = held.map((_, k) => 0x5e470000 + k);
    const unheld = `${prefix}_free`;

    const holder = startFixture('holder.js', { names: held, size: SIZE, create: true, sentinels, seed });
    await holder.next('ready');
    const churners = Array.from({ length: PROCESSES }, (_, slot) => startFixture('churner.js', {
      held, sentinels, unheld, slot, iterations: ITERATIONS, size: SIZE, seed: seed + slot,
    }));
    const reports = await Promise.all(churners.map((child, slot) => finished(child, `churner ${slot} (seed ${seed})`)));

    // Every close printed its line and nothing else reached stdout.
    for (const [slot, child] of churners.entries()) {
      const { stdout } = await child.done;
      const lines = stdout.split('\n').filter((line) => line && !line.startsWith('report '));
      assert.deepStrictEqual(lines, Array(reports[slot].closes).fill('Shared Memory closed '), `churner ${slot}`);
    }

    holder.send('report');
    const { words } = JSON.parse(await holder.next('report'));
    held.forEach((name, k) => {
      assert.strictEqual(words[k][0], sentinels[k], name);
      assert.deepStrictEqual(words[k].slice(1, 1 + PROCESSES), reports.map((report) => report.added[k]), `${name} (seed ${seed})`);
    });
    assert.strictEqual(shmEntries(prefix).length, held.length, 'only the held names outlive the churners');
    holder.stdin.end();
    await finished(holder, 'holder');
    assert.deepStrictEqual(shmEntries(prefix), []);

    const opens = reports.reduce((sum, report) => sum + report.added.reduce((a, b) => a + b, 0) + 2 * report.unheldRounds, 0);
    t.diagnostic(`figures: ${PROCESSES} churners x ${ITERATIONS} iterations, ${opens} sections opened, `
      + `${reports.reduce((sum, report) => sum + report.unheldRounds, 0)} rounds on the unheld name, seed ${seed}`);
  });
});
