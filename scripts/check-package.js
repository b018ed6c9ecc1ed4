'use strict';
// Runs before `npm pack` and `npm publish` (as prepack): refuses a package
// that would install broken, one without every prebuilt binary for its
// machine, stripped, or whose version has no entry of its own in CHANGELOG.md.
const fs = require('fs');
const path = require('path');
const { targets, wrongMachine, unstripped } = require('./targets');

const root = path.join(__dirname, '..');
const problems = [];
for (const [name, { files }] of Object.entries(targets)) {
  for (const file of files) {
    const shipped = path.join(root, 'prebuilds', name, file);
    const shown = path.relative(root, shipped);
    if (!fs.existsSync(shipped)) {
      problems.push(`${shown} is missing`);
      continue;
    }
    const wrong = wrongMachine(name, shipped);
    if (wrong) problems.push(`${shown} ${wrong}`);
    // Symbols are the releaser's; users download only what runs.
    const kept = unstripped(shipped);
    if (kept) problems.push(`${shown} ${kept}`);
    // The module starts the watcher from there, so it must stay a program.
    if (name.startsWith('linux-') && file === 'vesnara_watcher' && !(fs.statSync(shipped).mode & 0o100)) {
      problems.push(`${shown} is not executable`);
    }
  }
}

const { version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const release = (fs.readFileSync(path.join(root, 'CHANGELOG.md'), 'utf8').match(/^## (.*)$/m) || [])[1];
if (release !== version) problems.push(`CHANGELOG.md begins with "## ${release}", not this version, "## ${version}"`);

if (problems.length) {
  console.error(`check-package: not packing vesnara ${version}:\n${problems.map((line) => `  ${line}`).join('\n')}`);
  console.error('check-package: `npm run prebuild` builds all five targets (after `npm run setup:cross`)');
  process.exit(1);
}
// On stderr, so that `npm pack --json` still prints JSON alone.
console.error(`check-package: vesnara ${version} has all ${Object.keys(targets).length} prebuilt targets`);
