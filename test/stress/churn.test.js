'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { onlyLinux, uniqueName } = require('../helpers');
const { newSeed, finished, shmEntries, churnOnHeldNames } = require('./support');

const PROCESSES = Number(process.env.VESNARA_STRESS_PROCESSES) || 10;
const ITERATIONS = Number(process.env.VESNARA_STRESS_ITERATIONS) || 3000;
const SIZE = 4096;

describe('churn across processes', { skip: onlyLinux }, () => {
  it('never loses a held section or an increment, and leaves nothing behind', async (t) => {
    const seed = newSeed();
    const prefix = uniqueName('vs_churn');
    const { holder, held, reports } = await churnOnHeldNames({
      prefix, processes: PROCESSES, iterations: ITERATIONS, size: SIZE, seed,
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
