#!/usr/bin/env bash
# Runs a workload of the add-on (test/stress/fixtures/workload.js) under
# valgrind's memcheck on the plain build and fails on any memory error or
# definite leak with a frame in the add-on. Node's and V8's own findings are
# not the add-on's and are left out.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if ! command -v valgrind >/dev/null; then
  echo "test-valgrind: needs valgrind (scripts/setup-stress.sh installs it)" >&2
  exit 1
fi
binary="${VESNARA_BINARY:-$root/build/Release/vesnara.node}"
log="$root/build/valgrind.log"
rm -f "$log"

status=0
VESNARA_BINARY="$binary" valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 --log-file="$log" \
  node --expose-gc test/stress/fixtures/workload.js 2>"$log.stderr" >/dev/null || status=$?
if ! grep -q '^workload done' "$log.stderr"; then
  echo "test-valgrind: the workload did not finish (status $status):" >&2
  cat "$log.stderr" >&2
  exit 1
fi

node - "$log" <<'EOF'
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
// One record per blank valgrind line; the add-on's frames name its module or sources.
const records = text.split(/\n==\d+== \n/).map((record) => record.replace(/^==\d+== /gm, ''));
const ours = /vesnara\.node|addon\.cc|section_posix\.cc|section_lifetime_posix\.cc|watcher_posix\.cc|system_error_text\.cc|napi-inl\.h/;
// Node copies the module record at registration and keeps it for good.
const hosts = /^\s+(at|by) 0x[0-9A-F]+: napi_module_register /m;
const isError = (record) => /^(Invalid|Conditional|Use of uninitialised|Syscall param|Mismatched|Source and destination)|definitely lost in loss record/m.test(record);
const found = records.filter((record) => isError(record) && ours.test(record)
  && !(/definitely lost/.test(record) && hosts.test(record.split('\n').slice(0, 4).join('\n'))));
const summary = /ERROR SUMMARY: (\d+) errors/.exec(text);
for (const record of found) console.log(`${record}\n`);
console.log(`test-valgrind: ${found.length} findings in the add-on; valgrind counted ${summary ? summary[1] : '?'} errors in all`);
process.exit(found.length > 0 ? 1 : 0);
EOF
