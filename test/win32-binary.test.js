'use strict';
// Not on: cross, node-versions, sanitizers (Linux tools read the Windows binaries' tables; the cross leg runs it once per Windows target)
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

// The two Windows builds differ in their tools, their image format (PE32 or
// PE32+) and so in the width of their addresses and import entries.
const modules = [
  { target: 'win32-ia32', title: 'x86', tools: 'i686-w64-mingw32-', format: 'pei-i386', wide: false },
  { target: 'win32-x64', title: 'x64', tools: 'x86_64-w64-mingw32-', format: 'pei-x86-64', wide: true },
];
// `node test/win32-binary.test.js <target>...` checks only those.
const wanted = process.argv.slice(2);

function run(tools, tool, args) {
  const result = spawnSync(`${tools}${tool}`, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

// ld 2.40 leaves the delay-import directory of the header empty, so the
// descriptors are found through their symbols and read from the file.
function delayImports({ binary, tools, wide }) {
  const image = fs.readFileSync(binary);
  const header = image.readUInt32LE(0x3c);
  const optional = header + 24;
  assert.strictEqual(image.readUInt16LE(optional), wide ? 0x20b : 0x10b, 'PE32+ for 64 bits, PE32 for 32');
  const imageBase = wide ? image.readBigUInt64LE(optional + 24) : BigInt(image.readUInt32LE(optional + 28));
  // Import entries and the slots they fill are pointer-sized.
  const width = wide ? 8 : 4;
  const entry = (at) => (wide ? image.readBigUInt64LE(at) : BigInt(image.readUInt32LE(at)));
  const byOrdinal = 1n << BigInt(8 * width - 1);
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
  const descriptors = run(tools, 'nm', [binary]).split('\n')
    .filter((line) => / __DELAY_IMPORT_DESCRIPTOR_/.test(line))
    .map((line) => Number(BigInt(`0x${line.split(' ')[0]}`) - imageBase));
  return descriptors.map((descriptor) => {
    const at = offset(descriptor);
    assert.strictEqual(image.readUInt32LE(at) & 1, 1, 'descriptors hold RVAs');
    const names = [];
    let slot = offset(image.readUInt32LE(at + 12));
    for (let name = offset(image.readUInt32LE(at + 16)); entry(name) !== 0n; name += width, slot += width) {
      const thunk = entry(name);
      assert.strictEqual(thunk & byOrdinal, 0n, 'imported by name, not by ordinal');
      const imported = text(Number(thunk) + 2);
      // Until first called, each slot leads to the code that binds it; a null
      // slot crashes the load.
      const target = entry(slot);
      assert.notStrictEqual(target, 0n, `the slot of ${imported} is null`);
      offset(Number(target - imageBase));
      names.push(imported);
    }
    return { dll: text(image.readUInt32LE(at + 4)), names };
  });
}

for (const module of modules.filter(({ target }) => wanted.length === 0 || wanted.includes(target))) {
  const binary = path.join(root, 'build', module.target, 'vesnara.node');
  const { tools } = module;
  const skip = (process.platform !== 'linux' && 'checked on Linux')
    || (spawnSync(`${tools}objdump`, ['--version']).status !== 0 && `needs ${tools}binutils`)
    || (!fs.existsSync(binary) && `needs npm run build:cross -- ${module.target}`);

  describe(`the Windows ${module.title} module`, { skip }, () => {
    it('exports only its registration and imports only KERNEL32 and msvcrt at load', () => {
      const dump = run(tools, 'objdump', ['-p', binary]);
      assert.match(dump, new RegExp(`file format ${module.format}\\n`));
      const exported = dump.split('[Ordinal/Name Pointer] Table')[1].split('\n')
        .map((line) => /^\s*\[\s*\d+\] (\S+)$/.exec(line)).filter(Boolean).map((match) => match[1]);
      assert.deepStrictEqual(exported, ['_register_vesnara_']);
      const dlls = [...dump.matchAll(/DLL Name: (\S+)/g)].map((match) => match[1]);
      assert.deepStrictEqual(dlls.sort(), ['KERNEL32.dll', 'msvcrt.dll']);
      assert.doesNotMatch(dump, /napi_/, 'Node-API must not be a load-time import');
    });

    it('delay-imports Node-API, and nothing else, from node.exe', () => {
      const tables = delayImports({ ...module, binary });
      assert.deepStrictEqual(tables.map((table) => table.dll), ['node.exe']);
      const { names } = tables[0];
      assert.strictEqual(new Set(names).size, names.length);
      // Node-API 8 is what every Node from 18 on has.
      const version8 = new Set(Object.values(symbols.v8).flat());
      assert.deepStrictEqual(names.filter((name) => !version8.has(name)), [], 'all from Node-API 8');
      for (const name of ['napi_module_register', 'napi_define_class', 'napi_create_external_arraybuffer', 'napi_wrap']) {
        assert.ok(names.includes(name), name);
      }
    });
  });
}
