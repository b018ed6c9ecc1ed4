#!/usr/bin/env node
'use strict';
// The vesnara command: `vesnara ls` prints the sections this user could open,
// as a table or, with --json, as JSON. On Linux each comes with the processes
// that hold it, as far as /proc shows them to this user.
const fs = require('fs');
const path = require('path');

const usage = 'usage: vesnara ls [--json]\n'
  + '  ls       list the shared-memory sections this user could open: name, size in bytes'
  + (process.platform === 'linux' ? ', holding processes' : '') + '\n'
  + '  --json   print them as JSON\n';

// The section folder of the Linux backend, and the processes that have one of
// its files open or mapped, by inode. Processes of other users, and ones that
// end meanwhile, are simply not seen.
const sectionDir = '/dev/shm/';

function readOrNull(read) {
  try {
    return read();
  } catch {
    return null;
  }
}

function holdersByInode() {
  const holders = new Map();
  const add = (inode, pid, command) => {
    if (!holders.has(inode)) holders.set(inode, new Map());
    holders.get(inode).set(pid, command);
  };
  for (const entry of readOrNull(() => fs.readdirSync('/proc')) || []) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    const command = (readOrNull(() => fs.readFileSync(`/proc/${pid}/comm`, 'utf8')) || '').trim();
    for (const fd of readOrNull(() => fs.readdirSync(`/proc/${pid}/fd`)) || []) {
      const link = `/proc/${pid}/fd/${fd}`;
      const target = readOrNull(() => fs.readlinkSync(link));
      if (!target || !target.startsWith(sectionDir)) continue;
      const st = readOrNull(() => fs.statSync(link, { bigint: true }));
      if (st) add(st.ino, pid, command);
    }
    // A program may map a section and close its descriptor.
    const maps = readOrNull(() => fs.readFileSync(`/proc/${pid}/maps`, 'utf8')) || '';
    for (const line of maps.split('\n')) {
      const fields = line.split(/\s+/);
      if (fields.length >= 6 && fields[5].startsWith(sectionDir)) add(BigInt(fields[4]), pid, command);
    }
  }
  return holders;
}

function sections() {
  const found = require(path.join(__dirname, '..', 'sections.js')).list();
  if (process.platform !== 'linux') return found;
  const holders = holdersByInode();
  return found.map(({ name, size }) => {
    const st = readOrNull(() => fs.lstatSync(sectionDir + name, { bigint: true }));
    const held = (st && holders.get(st.ino)) || new Map();
    const processes = [...held].sort((a, b) => a[0] - b[0]).map(([pid, command]) => ({ pid, command }));
    return { name, size, processes };
  });
}

function table(rows) {
  const header = ['NAME', 'SIZE'];
  if (process.platform === 'linux') header.push('PROCESSES');
  const lines = [header, ...rows.map((row) => {
    const cells = [row.name, String(row.size)];
    if (row.processes) cells.push(row.processes.map(({ pid, command }) => `${pid} (${command})`).join(', '));
    return cells;
  })];
  const widths = header.map((_, column) => Math.max(...lines.map((cells) => (cells[column] || '').length)));
  // Sizes line up on the right, the rest on the left; the last column is not padded.
  return lines.map((cells) => cells.map((cell, column) => {
    if (column === cells.length - 1 && column !== 1) return cell;
    return column === 1 ? cell.padStart(widths[column]) : cell.padEnd(widths[column]);
  }).join('  ')).join('\n') + '\n';
}

function main(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(usage);
    return 0;
  }
  const [command, ...options] = args;
  const unknown = options.filter((option) => option !== '--json');
  if (command !== 'ls' || unknown.length > 0) {
    let problem = '';
    if (command !== undefined) problem = command === 'ls' ? `unknown option ${unknown[0]}` : `unknown command ${command}`;
    process.stderr.write(`${problem && `vesnara: ${problem}\n`}${usage}`);
    return 2;
  }
  const rows = sections();
  process.stdout.write(options.includes('--json') ? `${JSON.stringify(rows, null, 2)}\n` : table(rows));
  return 0;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`vesnara: ${error.message}\n`);
  process.exitCode = 1;
}
