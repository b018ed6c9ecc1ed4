'use strict';
// The churn and kill cases with Windows processes, whose sections live as long
// as some process has a handle or a view: a killed process's handles close
// with it, so nothing of a killed holder can outlive the last survivor.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { root, uniqueName, collect } = require('../helpers');
const {
  randomSource, newSeed, startFixture, finished, sleep, churnOnHeldNames,
} = require('./support');

const { SharedMemory } = require(root);
const onlyWindows = process.platform !== 'win32' && 'Windows only';
const PROCESSES = Number(process.env.VESNARA_STRESS_PROCESSES) || 8;
const ITERATIONS = Number(process.env.VESNARA_STRESS_ITERATIONS) || 1500;
const ROUNDS = Number(process.env.VESNARA_STRESS_ROUNDS) || 6;
const SIZE = 4096;
const TOKEN_SLOT = 32;

function opens(name) {
  try {
    new SharedMemory(name, 0, false);
    return true;
  } catch (error) {
    assert.match(error.message, /^\[SharedMemory\] could not open /);
    return false;
  }
}

// The two ways to end a Windows process outright.
const killers = {
  'process.kill': (child) => child.kill('SIGKILL'),
  'taskkill /F': (child) => {
    const result = spawnSync('taskkill', ['/F', '/PID', String(child.pid)], { encoding: 'utf8' });
    assert.strictEqual(result.status, 0, result.stdout + result.stderr);
  },
};

describe('Windows processes', { skip: onlyWindows }, () => {
  it('churning on held names never lose a section or an increment', async (t) => {
    const seed = newSeed();
    const prefix = uniqueName('vs_wchurn');
    const { holder, held, unheld } = await churnOnHeldNames({
      prefix, processes: PROCESSES, iterations: ITERATIONS, size: SIZE, seed,
    });
    holder.stdin.end();
    await finished(holder, 'holder');
    for (const name of [...held, unheld]) assert.strictEqual(opens(name), false, `${name} outlived its holders`);
    t.diagnostic(`figures: ${PROCESSES} Windows churners x ${ITERATIONS} iterations, seed ${seed}`);
  });

  it('killed outright leave survivors their data, and the section goes with the last one', async (t) => {
    const seed = newSeed();
    const random = randomSource(seed);
    const kills = Object.fromEntries(Object.keys(killers).map((way) => [way, 0]));
    for (let round = 0; round < ROUNDS; round++) {
      const name = uniqueName('vs_wkill');
      const sentinels = [0x4b110000 + round];
      const label = `round ${round}, seed ${seed}`;
      const holder = (index, create) => {
        const child = startFixture('holder.js', {
          names: [name], size: SIZE, create, sentinels, churn: true, seed: seed + index,
          token: { slot: TOKEN_SLOT + index, value: 0x70000000 + index },
        });
        child.ready = child.next('ready');
        return child;
      };
      const holders = [holder(0, true)];
      await holders[0].ready;
      for (let index = 1; index < 5; index++) holders.push(holder(index, random() < 0.5));
      await Promise.all(holders.map((child) => child.ready));
      const churners = [0, 1].map((slot) => startFixture('churner.js', {
        held: [name], sentinels, slot, iterations: 600, size: SIZE, seed: seed + 100 + slot,
      }));

      const order = holders.map((_, index) => index).sort(() => random() - 0.5);
      const survivors = new Set(order.slice(0, 1 + random.int(2)));
      const killed = order.filter((index) => !survivors.has(index));
      const events = killed.map((index) => ({
        at: random.int(600),
        run: () => {
          const way = random.pick(Object.keys(killers));
          killers[way](holders[index]);
          kills[way]++;
        },
      }));
      events.push({
        at: random.int(600),
        run: () => {
          survivors.add(holders.length);
          holders.push(holder(holders.length, random() < 0.5));
        },
      });
      let now = 0;
      for (const event of events.sort((a, b) => a.at - b.at)) {
        await sleep(event.at - now);
        now = event.at;
        event.run();
      }

      const reports = await Promise.all(churners.map((child, slot) => finished(child, `churner ${slot}, ${label}`)));
      await Promise.all(killed.map((index) => holders[index].done));
      const alive = [...survivors].map((index) => holders[index]);
      await Promise.all(alive.map((child) => child.ready));
      for (const child of alive) {
        child.send('report');
        const [words] = JSON.parse(await child.next('report')).words;
        assert.strictEqual(words[0], sentinels[0], label);
        assert.deepStrictEqual(words.slice(1, 3), reports.map((report) => report.added[0]), label);
        holders.forEach((_, index) => assert.strictEqual(words[TOKEN_SLOT + index], 0x70000000 + index, `token ${index}, ${label}`));
      }
      for (const [n, child] of alive.entries()) {
        assert.strictEqual(opens(name), true, `${alive.length - n} survivors left, ${label}`);
        await collect();
        child.stdin.end();
        await finished(child, `survivor, ${label}`);
      }
      assert.strictEqual(opens(name), false, `the section outlived its last survivor, ${label}`);
    }
    t.diagnostic(`figures: ${ROUNDS} rounds of 6 Windows holders, killed: ${JSON.stringify(kills)}, seed ${seed}`);
  });
});
