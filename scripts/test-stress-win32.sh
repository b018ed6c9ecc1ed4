#!/usr/bin/env bash
# Runs the Windows stress cases (test/stress/win32.test.js: churn and killed
# holders with Windows processes; test/win32-wakes.test.js at length: the wake
# ledger and killed notifiers) with the Windows x86 node.exe under wine,
# against the cross-built module. The 32-bit map-and-drop loop is in
# test/win32.test.js, which npm run test:cross runs.
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=cross-targets.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-targets.sh"
cd "$cross_root" || exit 1
target=win32-ia32

bash scripts/setup-cross.sh "$target" >/dev/null || exit 1
bash scripts/build-cross.sh "$target" >/dev/null || { echo "test-stress-win32: build failed" >&2; exit 1; }

export VESNARA_BINARY
VESNARA_BINARY="$(cross_binary "$target")"
# One server for the run; it goes by itself a minute after the last process.
WINEPREFIX="$(cross_wineprefix "$target")" WINEDEBUG=-all wineserver -p 60

# The holder of a word's lock, for the wake tests.
holder="$cross_root/build/$target/win32_lock_holder.exe"
"${cross_triplet[$target]}-gcc-posix" -O2 -o "$holder" test/fixtures/win32_lock_holder.c || exit 1
export VESNARA_LOCK_HOLDER="Z:${holder//\//\\}"

# It takes half a minute; a case that fails can leave a child that the file
# then waits for, which must not hold a CI run for long.
VESNARA_CROSS_TIMEOUT="${VESNARA_CROSS_TIMEOUT:-300}" \
  bash scripts/cross-node.sh "$target" --expose-gc test/stress/win32.test.js || failed=1

# The wake ledger and its scenarios, longer than in the cross leg: 100 killed
# notifiers among 8,000 waits. About five minutes.
VESNARA_WAKES_SECONDS="${VESNARA_WAKES_SECONDS:-20}" VESNARA_WAKES_KILLS="${VESNARA_WAKES_KILLS:-100}" \
  VESNARA_WAKES_WAITERS="${VESNARA_WAKES_WAITERS:-8000}" VESNARA_CROSS_TIMEOUT="${VESNARA_CROSS_TIMEOUT:-900}" \
  bash scripts/cross-node.sh "$target" --expose-gc --test-reporter=spec test/win32-wakes.test.js || failed=1
exit "${failed:-0}"
