'use strict';
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { onlyLinux, uniqueName, root, collect, watchersOf } = require('../helpers');
const {
  randomSource, newSeed, startFixture, finished, shmEntries, waitForHolderLocks, sleep,
} = require('./support');

const { SharedMemory } = require(root);

const ROUNDS = Number(process.env.VESNARA_STRESS_ROUNDS) || 8;
const HOLDERS = 6;
const CHURNERS = 3;
const SIZE = 4096;
const TOKEN_SLOT = 32;

function tokenOf(index) {
  return 0x70000000 + index;
}

describe('holders killed outright', { skip: onlyLinux }, () => {
  it('leave survivors their data and the name, which goes with the last survivor', async (t) => {
    const seed = newSeed();
    const random = randomSource(seed);
    let kills = 0;
    let joiners = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const name = uniqueName('vs_kill');
      const sentinels = [0x4b110000 + round];
      const label = `round ${round}, seed ${seed}`;
      const holder = (index, create) => {
        const child = startFixture('holder.js', {
          names: [name], size: SIZE, create, sentinels, churn: true, seed: seed + index,
          token: { slot: TOKEN_SLOT + index, value: tokenOf(index) },
        });
        child.ready = child.next('ready');
        return child;
      };

      const holders = [holder(0, true)];
      await holders[0].ready;
      const inode = fs.statSync(`/dev/shm/${name}`).ino;
      for (let index = 1; index < HOLDERS; index++) holders.push(holder(index, random() < 0.5));
      await Promise.all(holders.map((child) => child.ready));

      const churners = Array.from({ length: CHURNERS }, (_, slot) => startFixture('churner.js', {
        held: [name], sentinels, slot, iterations: 1500, size: SIZE, seed: seed + 100 + slot,
      }));

      // One or two of the first holders survive; the rest die at random moments
      // while everybody else goes on opening and dropping views. Joiners arrive
      // in the middle of it.
      const order = holders.map((_, index) => index).sort(() => random() - 0.5);
      const survivors = new Set(order.slice(0, 1 + random.int(2)));
      const killed = order.filter((index) => !survivors.has(index));
      const events = [
        ...killed.map((index) => ({ at: random.int(400), run: () => holders[index].kill('SIGKILL') })),
        ...[0, 1].map(() => ({
          at: random.int(400),
          run: () => {
            const index = holders.length;
            survivors.add(index);
            holders.push(holder(index, random() < 0.5));
          },
        })),
      ].sort((a, b) => a.at - b.at);
      let now = 0;
      for (const event of events) {
        await sleep(event.at - now);
        now = event.at;
        event.run();
      }
      kills += killed.length;
      joiners += 2;

      const reports = await Promise.all(churners.map((child, slot) => finished(child, `churner ${slot}, ${label}`)));
      for (const index of killed) assert.strictEqual((await holders[index].done).signal, 'SIGKILL', label);
      const alive = [...survivors].map((index) => holders[index]);
      await Promise.all(alive.map((child) => child.ready));

      // Once the kernel has dropped the dead holders' locks, each survivor
      // holds the section through exactly one view.
      alive.forEach((child) => child.send('settle'));
      await Promise.all(alive.map((child) => child.next('settled')));
      await waitForHolderLocks(inode, alive.length);

      for (const child of alive) {
        child.send('report');
        const [words] = JSON.parse(await child.next('report')).words;
        assert.strictEqual(words[0], sentinels[0], label);
        assert.deepStrictEqual(words.slice(1, 1 + CHURNERS), reports.map((report) => report.added[0]), label);
        for (let index = 0; index < holders.length; index++) {
          assert.strictEqual(words[TOKEN_SLOT + index], tokenOf(index), `token ${index}, ${label}`);
        }
      }

      // Opening still works for as long as one survivor is left.
      for (const [n, child] of alive.entries()) {
        assert.strictEqual(new Int32Array(new SharedMemory(name, SIZE, false).buffer)[0], sentinels[0], label);
        await collect();
        child.stdin.end();
        await finished(child, `survivor, ${label}`);
        const left = n < alive.length - 1 ? [name] : [];
        assert.deepStrictEqual(shmEntries(name), left, `${alive.length - n - 1} survivors left, ${label}`);
      }
    }
    t.diagnostic(`figures: ${ROUNDS} rounds, ${ROUNDS * HOLDERS + joiners} holders, ${kills} killed with SIGKILL, `
      + `${ROUNDS * CHURNERS} churners alongside, seed ${seed}`);
  });

  it('take a section with them when they all die at once: gone within a second, then made afresh', async (t) => {
    const took = [];
    for (let round = 0; round < ROUNDS; round++) {
      const reuse = round % 2 ? 'create' : 'open';
      const name = uniqueName('vs_killall');
      const first = startFixture('holder.js', { names: [name], size: SIZE, create: true, sentinels: [7], churn: true, seed: 1 });
      await first.next('ready');
      const inode = fs.statSync(`/dev/shm/${name}`).ino;
      const joiners = [2, 3, 4].map((seed) => startFixture('holder.js', {
        names: [name], size: SIZE, create: false, sentinels: [7], churn: true, seed,
      }));
      await Promise.all(joiners.map((child) => child.next('ready')));
      const holders = [first, ...joiners];
      holders.forEach((child) => child.kill('SIGKILL'));
      await Promise.all(holders.map((child) => child.done));
      const since = Date.now();
      while (shmEntries(name).length > 0) {
        assert.ok(Date.now() - since < 1000, `${name} outlived its holders by a second`);
        await sleep(5);
      }
      took.push(Date.now() - since);
      await waitForHolderLocks(inode, 0);
      if (reuse === 'open') {
        assert.throws(() => new SharedMemory(name, SIZE, false), /could not open .*No such file or directory/);
      } else {
        const words = new Int32Array(new SharedMemory(name, SIZE, true).buffer);
        assert.strictEqual(words[0], 0, 'a fresh section');
      }
    }
    took.sort((a, b) => a - b);
    t.diagnostic(`figures: ${ROUNDS} rounds of 4 holders killed at once; gone after ${took[0]} to ${took[took.length - 1]} ms, `
      + `median ${took[took.length >> 1]} ms`);
  });

  it('leave nothing when killed while their watchers are being killed and replaced', async (t) => {
    // Every 1 to 10 ms one of the holder's two watchers is killed, so one of
    // them is often just being replaced; the holder dies at a random moment.
    const seed = newSeed();
    const random = randomSource(seed);
    let kills = 0;
    const took = [];
    for (let round = 0; round < ROUNDS; round++) {
      const name = uniqueName('vs_watchers');
      const holder = startFixture('holder.js', { names: [name], size: SIZE, create: true, sentinels: [9], churn: true, seed: seed + round });
      await holder.next('ready');
      const until = Date.now() + 300 + random.int(700);
      while (Date.now() < until) {
        const running = watchersOf(holder.pid);
        if (running.length === 2) {
          try {
            process.kill(running[random.int(2)], 'SIGKILL');
            kills++;
          } catch {
            // It ended of itself meanwhile.
          }
        }
        await sleep(1 + random.int(10));
      }
      holder.kill('SIGKILL');
      await holder.done;
      const since = Date.now();
      while (shmEntries(name).length > 0) {
        assert.ok(Date.now() - since < 10000, `${name} outlived its holder by 10 s, round ${round}, seed ${seed}`);
        await sleep(5);
      }
      took.push(Date.now() - since);
    }
    took.sort((a, b) => a - b);
    t.diagnostic(`figures: ${ROUNDS} rounds, ${kills} watchers killed; gone after ${took[0]} to ${took[took.length - 1]} ms, seed ${seed}`);
  });
});
