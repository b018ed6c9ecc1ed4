'use strict';
// Reads the report files that AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer wrote into a folder, prints those that concern
// the add-on, and exits non-zero when there is one. Memory errors and
// undefined behaviour always count; a leak counts when a frame of its stack is
// in the add-on, or in a library that was unloaded before the leak check (the
// add-on is the only one that Node unloads here).
const fs = require('fs');
const path = require('path');

const folder = process.argv[2];
const root = path.join(__dirname, '..');

// Leaks of the host, not of the add-on, with why.
const known = [
  // Node copies the module record at registration and keeps it for good.
  { frame: /in napi_module_register /, why: "Node's copy of the module record" },
];

function ours(line) {
  return line.includes('vesnara.node') || line.includes('<unknown module>') || line.includes(root);
}

let theirs = 0;
let counted = 0;
const files = fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
for (const file of files) {
  const text = fs.readFileSync(path.join(folder, file), 'utf8');
  const problems = [];
  if (/ERROR: AddressSanitizer: (?!.*leak)/.test(text) || /runtime error:/.test(text)) problems.push(text);
  for (const block of text.split(/\n(?=(?:Direct|Indirect) leak of )/).slice(1)) {
    const frames = block.split('\n').filter((line) => /^\s+#\d+ /.test(line));
    const excuse = known.find((entry) => frames.slice(0, 3).some((line) => entry.frame.test(line)));
    if (excuse) theirs++;
    else if (frames.some(ours)) problems.push(block.trim());
    else theirs++;
  }
  if (problems.length > 0) {
    counted += problems.length;
    console.log(`---- ${file}\n${problems.join('\n\n')}\n`);
  }
}
console.log(`sanitizer reports: ${files.length} files, ${counted} about the add-on, ${theirs} leaks of the host ignored`);
process.exit(counted > 0 ? 1 : 0);
