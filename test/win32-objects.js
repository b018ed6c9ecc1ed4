'use strict';
// The names of a word's Windows objects, and a look at its waiter list, for
// the Windows wait tests.
const { root } = require('./helpers');

const { SharedMemory } = require(root);

// The common start of the names of a word's objects: FNV-1a over the section's
// name without its namespace prefix, then the word's byte offset.
function objectsOf(sectionName, offset) {
  let name = sectionName;
  let global = false;
  if (/^local\\/i.test(name)) {
    name = name.slice(6);
  } else if (/^global\\/i.test(name)) {
    name = name.slice(7);
    global = true;
  }
  const mask = (1n << 64n) - 1n;
  let hash = 14695981039346656037n;
  const bytes = [...Buffer.from(name, 'utf8')];
  for (let i = 0n; i < 8n; i++) bytes.push(Number((BigInt(offset) >> (8n * i)) & 0xffn));
  for (const byte of bytes) hash = ((hash ^ BigInt(byte)) * 1099511628211n) & mask;
  if (global) hash ^= 1n;
  return `${global ? 'Global\\' : ''}vesnara-wait-${hash.toString(16).padStart(16, '0')}`;
}

function openList(objects, index = 0) {
  try {
    return new SharedMemory(`${objects}-list${index === 0 ? '' : index}`, 64 * 1024, false);
  } catch {
    return null;
  }
}

// The (process, number) pairs listed in the word's first list, as "pid:n".
function listed(objects) {
  const list = openList(objects);
  if (list === null) return [];
  const words = new Uint32Array(list.buffer);
  const count = Math.min(words[0], (words.length - 4) / 2);
  const entries = [];
  for (let i = 0; i < count; i++) entries.push(`${words[4 + 2 * i]}:${words[5 + 2 * i]}`);
  list[Symbol.dispose]();
  return entries;
}

module.exports = { objectsOf, openList, listed };
