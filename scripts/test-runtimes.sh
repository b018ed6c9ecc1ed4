#!/usr/bin/env bash
# Runs the suite's files under Bun and Deno (from setup-runtimes.sh) against
# the module that `npm test` built, each file on its own through the
# runtime's own test runner, which runs node:test files. The files left out
# below do not apply, each for the reason given; every other file runs.
# Prints a line per file and a summary per runtime, and fails if any failed.
#   bash scripts/test-runtimes.sh [bun|deno...]
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root" || exit 1
bash scripts/setup-runtimes.sh >/dev/null || { echo "test-runtimes: setup failed" >&2; exit 1; }
if [[ ! -f build/Release/vesnara.node ]]; then
  echo "test-runtimes: no build/Release/vesnara.node; run npm test or node scripts/build.js first" >&2
  exit 1
fi

# shellcheck disable=SC2034 # read through a name reference below
declare -A left_out_bun=(
  [test/close.test.js]="Bun's Node-API throws Error (\"Invalid argument\"), not TypeError, for close() on an object with no instance"
  [test/hostile.test.js]="its fixture calls close() on foreign objects and expects Node's TypeError (see close.test.js)"
  [test/lifetime.test.js]="two of its tests hold for Node only: JavaScriptCore collects a typed array whose variable is only written again (and the section rightly goes with it), and Bun's process.exit() runs no Node-API cleanup hook, so the watcher removes the section some milliseconds after exit, not at it"
  [test/workers.test.js]="its fixture calls global.gc(), which Bun does not define for --expose-gc"
  [test/package.test.js]="it drives npm, pnpm, Yarn, tsc and attw with the runtime standing in for node; the package is tested under Node, and the exports here by exports.test.js"
  [test/win32.test.js]="Windows only"
  [test/win32-binary.test.js]="Windows binaries only"
)
# shellcheck disable=SC2034
declare -A left_out_deno=(
  [test/close.test.js]="Deno's Node-API throws Error (\"Invalid argument\"), not TypeError, for close() on an object with no instance, and makes class methods writable"
  [test/hostile.test.js]="its fixture calls close() on foreign objects and expects Node's TypeError (see close.test.js)"
  [test/lifetime.test.js]="two of its tests start children as 'node --expose-gc -e' through unshare and sh, which Deno's child_process cannot turn into a deno command line"
  [test/limits.test.js]="each test starts its child as node through sh (and unshare), as in lifetime.test.js"
  [test/reclaim.test.js]="two of its tests start children as node through unshare and sh, as in lifetime.test.js"
  [test/module.test.js]="Deno's Node-API lets the class be called without new instead of throwing TypeError"
  [test/workers.test.js]="a worker terminated in the middle of a construction leaves the Deno process hanging"
  [test/package.test.js]="it drives npm, pnpm, Yarn, tsc and attw with the runtime standing in for node, and pnpm refuses Deno as node; the package is tested under Node"
  [test/win32.test.js]="Windows only"
  [test/win32-binary.test.js]="Windows binaries only"
)

bun="$root/build/runtime-cache/bun/bun"
deno="$root/build/runtime-cache/deno/deno"
logs="$root/build/runtime-logs"
mkdir -p "$logs"
runtimes=("$@")
((${#runtimes[@]})) || runtimes=(bun deno)
summary=()
all_passed=0 all_failed=0

# The closing counts of one file's run, as "passed failed".
counts() {
  local runtime="$1" log="$2"
  if [[ $runtime == bun ]]; then
    echo "$(sed -n -E 's/^ *([0-9]+) pass$/\1/p' "$log" | tail -n 1) $(sed -n -E 's/^ *([0-9]+) fail$/\1/p' "$log" | tail -n 1)"
  else
    # Deno counts the describe blocks as tests and their its as steps.
    sed 's/\x1b\[[0-9;]*m//g' "$log" | sed -n -E \
      's/^(ok|FAILED) \| ([0-9]+) passed( \(([0-9]+) steps?\))? \| ([0-9]+) failed( \(([0-9]+) steps?\))?.*/\2 \4 \5 \7/p' |
      tail -n 1 | awk '{ print ($2 != "" ? $2 : $1), ($4 != "" ? $4 : $3) }'
  fi
}

for runtime in "${runtimes[@]}"; do
  case "$runtime" in
    bun)
      version="bun $("$bun" --version)"
      # Bun's runner gives each test 5 s by default; native.test.js builds first.
      runner=("$bun" test --timeout 600000)
      ;;
    deno)
      version="$("$deno" --version | head -n 1 | cut -d ' ' -f 1-2)"
      runner=("$deno" test --allow-all --v8-flags=--expose-gc)
      ;;
    *) echo "test-runtimes: unknown runtime $runtime; known: bun deno" >&2; exit 2 ;;
  esac
  declare -n left_out="left_out_$runtime"
  started=$SECONDS
  passed=0 failed=0 files_failed=0
  echo "# ---- $version"
  for file in test/*.test.js; do
    if [[ -n ${left_out[$file]:-} ]]; then
      echo "# left out $file: ${left_out[$file]}"
      continue
    fi
    log="$logs/$runtime-$(basename "$file" .js).log"
    ok=1
    # Bun takes a bare argument for a filter on every test file it can find; ./ makes it a path.
    "${runner[@]}" "./$file" >"$log" 2>&1 || ok=0
    read -r file_passed file_failed < <(counts "$runtime" "$log")
    file_passed=${file_passed:-0} file_failed=${file_failed:-0}
    # A run that died before its counts is one failure.
    ((ok || file_failed > 0)) || file_failed=1
    ((passed += file_passed, failed += file_failed))
    if ((ok)); then
      echo "# ok     $file ($file_passed passed)"
    else
      ((files_failed++))
      cat "$log"
      echo "# FAILED $file ($file_passed passed, $file_failed failed; log in ${log#"$root"/})"
    fi
  done
  summary+=("$version: $passed passed, $failed failed, ${#left_out[@]} files left out, $((SECONDS - started)) s")
  ((all_passed += passed, all_failed += failed))
  unset -n left_out
done

echo "# ---- runtimes summary"
printf '# %s\n' "${summary[@]}"
echo "runtimes: $all_passed passed, $all_failed failed"
((all_failed == 0))
