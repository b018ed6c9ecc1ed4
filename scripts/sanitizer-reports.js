'use strict';
// Reads the report files that AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer wrote into a folder (one per process, named after
// its executable), prints those that concern the add-on, and exits non-zero
// when there is one. Only Node processes and the add-on's watcher count: the
// suite also starts python3, cmake and shells, whose findings are theirs.
//
// A memory error or undefined behaviour in a Node process always counts. A
// leak counts when its stack passes through the add-on: what Node or V8
// allocates in a call of ours (a reference, a promise) is ours to free. It
// also counts when the code that called the allocator (past the C and C++
// runtimes) lies in a library unloaded before the leak check: Node unloads an
// add-on once no environment uses it, and ours is the only one here. Only
// then, since code that V8 compiled has no module either. Left out is what
// the engine owns for an environment's life and frees only with its isolate,
// which Node does not dispose of at exit: the record of each load-time
// registration (`napi_module_register`), the class and functions defined at
// load, the wraps of objects still alive at exit, and the engine's own
// growth inside a call into JavaScript. A reference or a promise that a call
// of ours made and never freed still counts.
const fs = require('fs');
const path = require('path');

const folder = process.argv[2];
const root = path.join(__dirname, '..');

const runtimes = /asan_|libsanitizer|\/libstdc\+\+\.so|\/libc\.so|\/libgcc_s\.so|\/usr\/include\/c\+\+\//;
// Every source file of the add-on, wherever it was built.
const sources = new RegExp(`/(${['', 'section', 'watcher', 'sync', 'platform']
  .flatMap((folder) => fs.readdirSync(path.join(root, folder)).filter((file) => /\.(cc|h)$/.test(file)))
  .map((file) => file.replace(/\./g, '\\.')).join('|')}):|/napi(-inl)?\.h:`);
function isOurs(frame) {
  return frame.includes('vesnara.node') || frame.includes(root) || sources.test(frame);
}

// The frame that asked for the memory: the first past the runtimes.
function caller(frames) {
  return frames.slice(1).find((frame) => !runtimes.test(frame)) || '';
}

const enginesOwn = / in napi_(module_register|define_class|create_function|wrap|call_function|close_callback_scope) /;

let counted = 0;
let ignored = 0;
const files = fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
const nodeFiles = files.filter((file) => /^(asan|ubsan)\.(node|vesnara_watcher)\.\d+$/.test(file));
for (const file of nodeFiles) {
  const text = fs.readFileSync(path.join(folder, file), 'utf8');
  const problems = [];
  if (/ERROR: AddressSanitizer: (?!.*leak)/.test(text) || /runtime error:/.test(text)) problems.push(text);
  for (const block of text.split(/\n(?=(?:Direct|Indirect) leak of )/).slice(1)) {
    const frames = block.split('\n').filter((line) => /^\s+#\d+ /.test(line));
    const napi = frames.find((frame) => / in napi_\w+ /.test(frame));
    const engineOwned = napi !== undefined && enginesOwn.test(napi);
    if (!engineOwned && (frames.some(isOurs) || caller(frames).includes('<unknown module>'))) problems.push(block.trim());
    else ignored++;
  }
  if (problems.length > 0) {
    counted += problems.length;
    console.log(`---- ${file}\n${problems.join('\n\n')}\n`);
  }
}
console.log(`sanitizer reports: ${nodeFiles.length} of ${files.length} files from Node processes and watchers, `
  + `${counted} about the add-on, ${ignored} leaks of Node and V8 left out`);
process.exit(counted > 0 ? 1 : 0);
