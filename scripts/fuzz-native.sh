#!/usr/bin/env bash
# Builds the libFuzzer targets of test/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build/fuzz, and runs each for
# VESNARA_FUZZ_SECONDS seconds (30 by default). A target that finds an input
# breaking its property aborts, and the run fails with the input saved.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

clang=""
for candidate in clang++ clang++-14; do
  if command -v "$candidate" >/dev/null; then
    clang="$candidate"
    break
  fi
done
if [[ -z $clang ]]; then
  echo "fuzz-native: needs clang++ (scripts/setup-stress.sh installs it)" >&2
  exit 1
fi

seconds="${VESNARA_FUZZ_SECONDS:-30}"
out="$root/build/fuzz"
mkdir -p "$out"
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root")

declare -A sources=(
  [trim_whitespace]="system_error_text.cc"
  [section_path]="section/section_posix.cc section/section_lifetime_posix.cc watcher/watcher_posix.cc system_error_text.cc"
)

status=0
for target in trim_whitespace section_path; do
  # shellcheck disable=SC2086
  "$clang" "${flags[@]}" "test/fuzz/${target}_fuzz.cc" ${sources[$target]} -o "$out/${target}_fuzz"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  log="$out/$target.log"
  if (cd "$out" && "./${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$out/crash-$target-" "$corpus") >"$log" 2>&1; then
    runs="$(grep -o 'Done [0-9]* runs' "$log" | grep -o '[0-9]*' || echo '?')"
    echo "fuzz-native: $target: $runs executions in ${seconds}s, no failure"
  else
    status=1
    echo "fuzz-native: $target FAILED; the end of its log:" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$status"
