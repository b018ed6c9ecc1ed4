#!/usr/bin/env bash
# The stress run: processes, kills and worker threads; hostile input at
# length; libFuzzer over the byte-level routines; the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer; a workload under valgrind.
# A wake ledger on every way of waiting.
# Every leg runs, each prints its figures, and the run fails if one failed.
# Seeds are random unless VESNARA_STRESS_SEED is set; a failure names its seed.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

passed=()
failed=()
leg() {
  local name="$1"
  shift
  echo "# ---- stress: $name"
  if "$@"; then passed+=("$name"); else failed+=("$name"); fi
}

# The wake ledger on every way a process can wait: io_uring, then the older
# ways forced by refusing the newer calls (VESNARA_LEDGER_MS per way).
ledger() {
  local launcher
  launcher="$(node -e "process.stdout.write((require('./test/helpers').refusing([]) || [''])[0])")"
  node --expose-gc --test test/sync-ledger.test.js || return 1
  [[ -n "$launcher" ]] || { echo "# no seccomp launcher: the older ways are not forced"; return 0; }
  "$launcher" --io-uring -- node --expose-gc --test test/sync-ledger.test.js || return 1
  "$launcher" --io-uring --futex-waitv -- node --expose-gc --test test/sync-ledger.test.js
}

leg "processes, kills and workers" node --expose-gc --test test/stress/*.test.js
leg "wake ledger" env VESNARA_LEDGER_MS="${VESNARA_LEDGER_MS:-90000}" bash -c "$(declare -f ledger); ledger"
leg "hostile input" env VESNARA_FUZZ_CASES="${VESNARA_FUZZ_CASES:-60000}" node --expose-gc --test test/hostile.test.js
leg "libFuzzer" bash scripts/fuzz-native.sh
leg "sanitizers" bash scripts/test-asan.sh
leg "valgrind" bash scripts/test-valgrind.sh

echo "# ---- stress summary"
for name in "${passed[@]}"; do echo "# ok     $name"; done
for name in "${failed[@]}"; do echo "# FAILED $name"; done
((${#failed[@]} == 0))
