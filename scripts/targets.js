'use strict';
// The five prebuilt targets, the files each ships and the machine its headers
// must name, for the scripts that build them and the check that packs them.
const fs = require('fs');

const linuxFiles = ['vesnara.node', 'vesnara_watcher'];
// A binary built by the wrong compiler would only fail on its users' machines.
const targets = {
  'linux-x64': { files: linuxFiles, machine: { elf: 64, id: 0x3e } },
  'linux-arm64': { files: linuxFiles, machine: { elf: 64, id: 0xb7 } },
  'linux-arm': { files: linuxFiles, machine: { elf: 32, id: 0x28 } },
  'win32-ia32': { files: ['vesnara.node'], machine: { pe: 0x14c } },
  'win32-x64': { files: ['vesnara.node'], machine: { pe: 0x8664 } },
};

// What the file's header says it was built for, in the terms of `machine`.
function machineOf(file) {
  const header = Buffer.alloc(4096);
  const fd = fs.openSync(file, 'r');
  const length = fs.readSync(fd, header, 0, header.length, 0);
  fs.closeSync(fd);
  if (length >= 20 && header.readUInt32BE(0) === 0x7f454c46) {
    return { elf: header[4] === 2 ? 64 : 32, id: header.readUInt16LE(18) };
  }
  if (length >= 64 && header.toString('latin1', 0, 2) === 'MZ') {
    const pe = header.readUInt32LE(0x3c);
    if (pe + 6 <= length && header.readUInt32BE(pe) === 0x50450000) return { pe: header.readUInt16LE(pe + 4) };
  }
  return {};
}

// Why `file` is not what `name` ships, or null when it is.
function wrongMachine(name, file) {
  const machine = machineOf(file);
  const wanted = targets[name].machine;
  return JSON.stringify(machine) === JSON.stringify(wanted)
    ? null : `is for ${JSON.stringify(machine)}, not ${name} ${JSON.stringify(wanted)}`;
}

// The names of the sections of an ELF or PE file; [] for anything else.
function sectionNames(file) {
  const data = fs.readFileSync(file);
  const names = [];
  if (data.length >= 52 && data.readUInt32BE(0) === 0x7f454c46) {
    const wide = data[4] === 2;
    const offset = wide ? Number(data.readBigUInt64LE(0x28)) : data.readUInt32LE(0x20);
    const size = data.readUInt16LE(wide ? 0x3a : 0x2e);
    const count = data.readUInt16LE(wide ? 0x3c : 0x30);
    const strings = data.readUInt16LE(wide ? 0x3e : 0x32);
    const at = (index) => offset + index * size;
    if (count === 0 || at(count) > data.length || strings >= count) return names;
    const table = wide ? Number(data.readBigUInt64LE(at(strings) + 0x18)) : data.readUInt32LE(at(strings) + 0x10);
    for (let index = 0; index < count; index++) {
      const start = table + data.readUInt32LE(at(index));
      names.push(data.toString('latin1', start, data.indexOf(0, start)));
    }
  } else if (data.length >= 64 && data.toString('latin1', 0, 2) === 'MZ') {
    const coff = data.readUInt32LE(0x3c) + 4;
    if (coff + 20 > data.length) return names;
    const count = data.readUInt16LE(coff + 2);
    const symbols = data.readUInt32LE(coff + 12);
    // A symbol table is a section of its own for this purpose.
    if (symbols > 0) names.push('(COFF symbol table)');
    // Names longer than eight bytes are "/<offset>" into the string table after the symbols.
    const strings = data.readUInt32LE(coff + 8) + symbols * 18;
    const first = coff + 20 + data.readUInt16LE(coff + 16);
    for (let index = 0; index < count && first + (index + 1) * 40 <= data.length; index++) {
      const name = data.toString('latin1', first + index * 40, first + index * 40 + 8).replace(/\0+$/, '');
      const start = /^\/\d+$/.test(name) ? strings + Number(name.slice(1)) : -1;
      names.push(start >= 0 && start < data.length ? data.toString('latin1', start, data.indexOf(0, start)) : name);
    }
  }
  return names;
}

// Why `file` is not stripped, or null when it is: a symbol table or debug
// information.
function unstripped(file) {
  const kept = sectionNames(file).filter((name) => /^(\.symtab$|\.debug|\(COFF)/.test(name));
  return kept.length ? `carries symbols (${kept.slice(0, 3).join(', ')}${kept.length > 3 ? ', ...' : ''})` : null;
}

module.exports = { targets, machineOf, wrongMachine, unstripped };
