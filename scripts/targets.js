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

module.exports = { targets, machineOf, wrongMachine };
