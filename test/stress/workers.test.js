'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { onlyLinux } = require('../helpers');
const { newSeed, startFixture, finished } = require('./support');

const LIFETIMES = Number(process.env.VESNARA_STRESS_WORKERS) || 60;

describe('worker threads started and terminated', { skip: onlyLinux }, () => {
  it('never crash the process, and leave nothing of theirs behind', async (t) => {
    const seed = newSeed();
    const child = startFixture('workers.js', { lifetimes: LIFETIMES, warmup: 10, concurrent: 6, seed });
    const { warm, end, counts, left, mainIterations, workerIncrements } = await finished(child, `workers (seed ${seed})`);
    const label = `seed ${seed}: ${JSON.stringify({ warm, end })}`;

    assert.deepStrictEqual(left, [], 'sections of terminated workers are released with them');
    assert.ok(end.views <= warm.views, `views stay mapped: ${label}`);
    assert.ok(end.fds <= warm.fds + 2, `descriptors leak: ${label}`);
    assert.ok(end.threads <= warm.threads + 1, `threads linger: ${label}`);
    assert.ok(end.handles <= warm.handles, `handles leak: ${label}`);
    // A worker that left its environment alive would hold megabytes.
    if (!end.sanitized) assert.ok(end.rssKiB - warm.rssKiB < 64 * 1024, `memory grows: ${label}`);
    assert.ok(mainIterations > 0 && workerIncrements > 0);
    t.diagnostic(`figures: ${LIFETIMES + 10} worker lives (${Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')}), `
      + `${mainIterations} main-thread rounds alongside, RSS ${warm.rssKiB} -> ${end.rssKiB} KiB, seed ${seed}`);
  });
});
