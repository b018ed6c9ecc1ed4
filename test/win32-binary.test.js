'use strict';
// Checks the tables of the cross-built Windows module from Linux: what it
// exports, what the Windows loader must find for it, and what it leaves to
// the delay-load hook.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { symbols } = require('node-api-headers');
const { root } = require('./helpers');

const binary = path.join(root, 'build', 'win32-ia32', 'vesnara.node');
const tools = 'i686-w64-mingw32-';
const hasTools = spawnSync(`${tools}objdump`, ['--version']).status === 0;
const skip = (process.platform !== 'linux' && 'checked on Linux')
  || (!hasTools && 'needs mingw-w64 binutils')
  || (!fs.existsSync(binary) && 'needs npm run build:win32');

function run(tool, args) {
  const result = spawnSync(`${tools}${tool}`, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

// ld 2.40 leaves the delay-import directory of the header empty, so the
// descriptors are found through their symbols and read from the file.
function delayImports(file) {
  const image = fs.readFileSync(file);
  const header = image.readUInt32LE(0x3c);
  const optional = header + 24;
  const imageBase = image.readUInt32LE(optional + 28);
  const sectionTable = optional + image.readUInt16LE(header + 20);
  const sections = Array.from({ length: image.readUInt16LE(header + 6) }, (_, i) => {
    const at = sectionTable + 40 * i;
    return {
      address: image.readUInt32LE(at + 12),
      size: Math.max(image.readUInt32LE(at + 8), image.readUInt32LE(at + 16)),
      offset: image.readUInt32LE(at + 20),
    };
  });
  const offset = (rva) => {
    const section = sections.find((s) => rva >= s.address && rva < s.address + s.size);
    assert.ok(section, `RVA ${rva.toString(16)} is in no section`);
    return rva - section.address + section.offset;
  };
  const text = (rva) => {
    const start = offset(rva);
    return image.toString('latin1', start, image.indexOf(0, start));
  };
  const descriptors = run('nm', [file]).split('\n')
    .filter((line) => / __DELAY_IMPORT_DESCRIPTOR_/.test(line))
    .map((line) => parseInt(line, 16) - imageBase);
  return descriptors.map((descriptor) => {
    const at = offset(descriptor);
    assert.strictEqual(image.readUInt32LE(at) & 1, 1, 'descriptors hold RVAs');
    const names = [];
    let slot = offset(image.readUInt32LE(at + 12));
    for (let entry = offset(image.readUInt32LE(at + 16)); image.readUInt32LE(entry) !== 0; entry += 4, slot += 4) {
      const thunk = image.readUInt32LE(entry);
      assert.strictEqual(thunk >>> 31, 0, 'imported by name, not by ordinal');
      const name = text(thunk + 2);
      // Until first called, each slot leads to the code that binds it; a null
      // slot crashes the load.
      const target = image.readUInt32LE(slot);
      assert.notStrictEqual(target, 0, `the slot of ${name} is null`);
      offset(target - imageBase);
      names.push(name);
    }
    return { dll: text(image.readUInt32LE(at + 4)), names };
  });
}

describe('the Windows x86 module', { skip }, () => {
  it('exports only its registration and imports only KERNEL32 and msvcrt at load', () => {
    const dump = run('objdump', ['-p', binary]);
    assert.match(dump, /file format pei-i386/);
    const exported = dump.split('[Ordinal/Name Pointer] Table')[1].split('\n')
      .map((line) => /^\s*\[\s*\d+\] (\S+)$/.exec(line)).filter(Boolean).map((match) => match[1]);
    assert.deepStrictEqual(exported, ['_register_vesnara_']);
    const dlls = [...dump.matchAll(/DLL Name: (\S+)/g)].map((match) => match[1]);
    assert.deepStrictEqual(dlls.sort(), ['KERNEL32.dll', 'msvcrt.dll']);
    assert.doesNotMatch(dump, /napi_/, 'Node-API must not be a load-time import');
  });

  it('delay-imports Node-API, and nothing else, from node.exe', () => {
    const tables = delayImports(binary);
    assert.deepStrictEqual(tables.map((table) => table.dll), ['node.exe']);
    const { names } = tables[0];
    assert.strictEqual(new Set(names).size, names.length);
    const version5 = new Set(Object.values(symbols.v5).flat());
    assert.deepStrictEqual(names.filter((name) => !version5.has(name)), [], 'all from Node-API 5');
    for (const name of ['napi_module_register', 'napi_define_class', 'napi_create_external_arraybuffer', 'napi_wrap']) {
      assert.ok(names.includes(name), name);
    }
  });
});
