'use strict';
// Reads the report files that AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer wrote into a folder (one per process, named after
// its executable), prints those that concern the add-on, and exits non-zero
// when there is one. Only Node processes and the add-on's watcher count: the
// suite also starts python3, cmake and shells, whose findings are theirs.
//
// A memory error or undefined behaviour in a Node process always counts. A
// leak counts when the code that called the allocator (past the C and C++
// runtimes) is the add-on's, or in a library unloaded before the leak check:
// Node unloads an add-on once no environment uses it, and ours is the only
// one here. Leaks that V8 or Node allocated, even inside a call from the
// add-on, are theirs: they own what they allocate.
const fs = require('fs');
const path = require('path');

const folder = process.argv[2];
const root = path.join(__dirname, '..');

const runtimes = /asan_|libsanitizer|\/libstdc\+\+\.so|\/libc\.so|\/libgcc_s\.so|\/usr\/include\/c\+\+\//;
const sources = /\/(addon|section_posix|section_lifetime_posix|watcher_posix|watcher_main_posix|system_error_text)\.cc:|\/napi(-inl)?\.h:/;
function isOurs(frame) {
  return frame.includes('vesnara.node') || frame.includes('<unknown module>') || frame.includes(root)
    || sources.test(frame);
}

// The frame that asked for the memory: the first past the runtimes.
function caller(frames) {
  return frames.slice(1).find((frame) => !runtimes.test(frame)) || '';
}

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
    if (isOurs(caller(frames))) problems.push(block.trim());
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
