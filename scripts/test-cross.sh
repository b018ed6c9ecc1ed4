#!/usr/bin/env bash
# Runs the test files of test/ with each target's own node (from
# setup-cross.sh) against the module cross-built for it: under wine for the
# Windows targets, under qemu for the ARM ones. Each file runs on its own:
# a node:test file run standalone exits non-zero when a test fails. Every file
# runs but those whose "// Not on:" line names the target or `cross`
# (scripts/test-files.sh); files given by name run whatever they say. Prints a
# summary per target, with its time, and fails if any file failed on any target.
#   bash scripts/test-cross.sh [target...] [test file...]
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=cross-targets.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-targets.sh"
# shellcheck source-path=SCRIPTDIR source=test-files.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-files.sh"
cd "$cross_root" || exit 1

targets=()
named_files=()
for argument in "$@"; do
  if [[ $argument == *.js ]]; then named_files+=("$argument"); else targets+=("$argument"); fi
done
((${#targets[@]})) || targets=("${cross_targets[@]}")
cross_check_targets "${targets[@]}" || exit 2
bash scripts/setup-cross.sh "${targets[@]}" >/dev/null || { echo "test-cross: setup failed" >&2; exit 1; }

logs="$cross_root/build/cross-logs"
mkdir -p "$logs"
summaries=()
failed_targets=0
all_passed=0 all_failed=0 all_skipped=0

# Adds a TAP log's closing counts to the target's and keeps its skip reasons.
# A skipped suite is not in the closing counts, so skips are counted here.
tally() {
  local log="$1" file="$2" key value
  while read -r key value; do
    case "$key" in
      pass) ((passed += value)) ;;
      fail) ((failed += value)) ;;
    esac
  done < <(sed -n -E 's/^# (pass|fail) ([0-9]+)$/\1 \2/p' "$log")
  sed -n -E "s|^ *ok [0-9]+ - (.*) # SKIP (.*)$|#   skipped in $file: \1 (\2)|p" "$log" >"$logs/skips.tmp"
  ((skipped += $(wc -l <"$logs/skips.tmp")))
  cat "$logs/skips.tmp" >>"$skips"
}

# Runs one test file; "$@" is the command, with the file last.
run_file() {
  local name="$1" label="$2" file="$3"
  shift 3
  local log before=$failed ok=1
  log="$logs/$target-$(basename "$file" .js)${label:+-$label}.log"
  echo "# ---- $name ($target${label:+, $label})"
  "$@" >"$log" 2>&1 || ok=0
  cat "$log"
  tally "$log" "$file"
  record "$name" "$ok" "$before"
}

# Files the outcome of one run; one that failed without a failing test (it
# died before its closing counts) counts as one failure.
record() {
  local name="$1" ok="$2" before="$3"
  if ((ok)); then
    files_ok+=("$name")
  else
    files_failed+=("$name")
    ((failed > before)) || ((failed += 1))
  fi
}

# The C++ unit tests of CMakeLists.txt, built for the target and run by CTest
# under qemu (the toolchain file names it as the emulator).
run_native() {
  local out="build/$target-tests" log="$logs/$target-ctest.log" name="native unit tests (CTest)"
  local before=$failed ok=1 bad=0 all=0
  echo "# ---- $name ($target, qemu)"
  local toolchain=()
  [[ -f $out/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="${cross_toolchain[$target]}")
  cmake -S . -B "$out" --log-level=WARNING "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_JS_INC="$headers" -DVESNARA_NATIVE_TESTS=ON >"$log" 2>&1 &&
    cmake --build "$out" --target native_tests --parallel >>"$log" 2>&1 &&
    ctest --test-dir "$out" --output-on-failure >>"$log" 2>&1 || ok=0
  cat "$log"
  read -r bad all < <(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/p' "$log") || true
  ((passed += ${all:-0} - ${bad:-0}, failed += ${bad:-0}))
  record "$name" "$ok" "$before"
}

headers="$(node -p "require('node-api-headers').include_dir")"

for target in "${targets[@]}"; do
  started=$SECONDS
  passed=0 failed=0 skipped=0
  files_ok=() files_failed=()
  skips="$logs/$target.skips"
  : >"$skips"
  if ! bash scripts/build-cross.sh "$target" >"$logs/$target-build.log" 2>&1; then
    cat "$logs/$target-build.log"
    summaries+=("$target: build failed")
    ((failed_targets++, all_failed++))
    continue
  fi
  export VESNARA_BINARY
  VESNARA_BINARY="$(cross_binary "$target")"
  unset VESNARA_C_PEER VESNARA_LOCK_HOLDER VESNARA_SECTION_MAKER VESNARA_OTHER_NODE VESNARA_OTHER_BINARY
  runner=(bash scripts/cross-node.sh "$target" --expose-gc --test-reporter=tap)
  case "$target" in
    win32-*)
      # The C peer of examples/node-to-c.js, as a Windows program.
      peer="$cross_root/build/$target/peer.exe"
      if ! "${cross_triplet[$target]}-gcc-posix" -O2 -o "$peer" examples/peer.c; then
        summaries+=("$target: peer build failed")
        ((failed_targets++, all_failed++))
        continue
      fi
      export VESNARA_C_PEER="Z:${peer//\//\\}"
      # The holder of a word's lock for the wait tests.
      holder="$cross_root/build/$target/win32_lock_holder.exe"
      if ! "${cross_triplet[$target]}-gcc-posix" -O2 -o "$holder" test/fixtures/win32_lock_holder.c; then
        summaries+=("$target: lock holder build failed")
        ((failed_targets++, all_failed++))
        continue
      fi
      export VESNARA_LOCK_HOLDER="Z:${holder//\//\\}"
      # Another program's sections for the sections tests.
      maker="$cross_root/build/$target/section_maker.exe"
      if ! "${cross_triplet[$target]}-gcc-posix" -O2 -o "$maker" test/fixtures/section_maker.c; then
        summaries+=("$target: section maker build failed")
        ((failed_targets++, all_failed++))
        continue
      fi
      export VESNARA_SECTION_MAKER="Z:${maker//\//\\}"
      # The x64 leg meets x86 processes too, which wine runs in a 64-bit prefix.
      other_node="$(cross_node win32-ia32)"
      if [[ $target == win32-x64 && -f $other_node ]] && bash scripts/build-cross.sh win32-ia32 >"$logs/win32-ia32-for-x64-build.log" 2>&1; then
        export VESNARA_OTHER_NODE="Z:${other_node//\//\\}" VESNARA_OTHER_BINARY
        VESNARA_OTHER_BINARY="$(cross_binary win32-ia32)"
      fi
      # One server for the target's files instead of one per file.
      WINEPREFIX="$(cross_wineprefix "$target")" WINEDEBUG=-all wineserver -p 60
      # The module's tables are read with Linux tools, so this one runs here.
      if ((${#named_files[@]} == 0)) || [[ " ${named_files[*]} " == *" test/win32-binary.test.js "* ]]; then
        run_file "test/win32-binary.test.js (Linux)" Linux test/win32-binary.test.js \
          node --test-reporter=tap test/win32-binary.test.js "$target"
      fi
      ;;
  esac
  files=("${named_files[@]}")
  ((${#files[@]})) || mapfile -t files < <(test_files cross "$target" 2>>"$skips")
  for file in "${files[@]}"; do
    run_file "$file" "" "$file" "${runner[@]}" "$file"
  done
  # Named files alone stand for a quick look; CTest runs with the whole set.
  [[ $target == linux-* ]] && ((${#named_files[@]} == 0)) && run_native
  case "$target" in
    win32-*) WINEPREFIX="$(cross_wineprefix "$target")" wineserver -k 2>/dev/null || true ;;
  esac

  echo "# ---- $target summary ($((SECONDS - started)) s)"
  for file in "${files_ok[@]}"; do echo "# ok     $file"; done
  for file in "${files_failed[@]}"; do echo "# FAILED $file"; done
  cat "$skips"
  ((failed == 0)) || ((failed_targets++))
  summaries+=("$target: $passed passed, $failed failed, $skipped skipped, $((SECONDS - started)) s")
  ((all_passed += passed, all_failed += failed, all_skipped += skipped))
done

echo "# ---- cross summary"
for line in "${summaries[@]}"; do echo "# $line"; done
echo "cross: $all_passed passed, $all_failed failed, $all_skipped skipped"
((failed_targets == 0))
