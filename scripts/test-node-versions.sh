#!/usr/bin/env bash
# Runs the suite, as `npm test` does, under each Node major the package
# supports, against the one module that `npm install` built: a Node-API binary
# must load and behave the same under all of them. The machine's own node runs
# it too, unless --without-machine says that `npm test` has just done so. Every
# file runs but those whose "// Not on:" line names node-versions
# (scripts/test-files.sh): their checks do not depend on the Node under test.
#   bash scripts/test-node-versions.sh [--without-machine] [major...]   (default: 18 22 24)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source-path=SCRIPTDIR source=test-files.sh
source "$root/scripts/test-files.sh"

with_machine=1
if [[ ${1:-} == --without-machine ]]; then
  with_machine=0
  shift
fi
majors=("$@")
((${#majors[@]})) || majors=(18 22 24)
bash scripts/setup-node-versions.sh "${majors[@]}" || exit 1

if [[ ! -f build/Release/vesnara.node ]]; then
  echo "test-node-versions: no build/Release/vesnara.node; run npm test or node scripts/build.js first" >&2
  exit 1
fi

# The fetched majors and the machine's node, oldest first.
declare -A by_major
for major in "${majors[@]}"; do by_major[$major]="$root/build/node-cache/$major/bin/node"; done
machine="$(command -v node || true)"
if [[ -n $machine ]] && ((with_machine)); then
  machine_major="$("$machine" -p 'process.versions.node.split(".")[0]')"
  [[ -n ${by_major[$machine_major]:-} ]] || by_major[$machine_major]="$machine"
fi
nodes=()
for major in $(printf '%s\n' "${!by_major[@]}" | sort -n); do nodes+=("${by_major[$major]}"); done

logs="$root/build/node-versions"
mkdir -p "$logs"
summary=()
failed=0
total_passed=0
total_failed=0

# The last of the runner's closing counts, from the tap or the spec reporter.
count() {
  grep -aE "^(# |ℹ )$1 [0-9]+\$" "$2" | tail -n 1 | grep -oE '[0-9]+$' || echo 0
}

mapfile -t files < <(test_files node-versions)
echo "# ${#files[@]} test files under each node"

for node in "${nodes[@]}"; do
  version="$("$node" --version)"
  major="${version#v}"
  major="${major%%.*}"

  log="$logs/$major.log"
  echo "# ---- node $version ($node)"
  start=$SECONDS
  # Children spawn process.execPath; anything that asks PATH for node gets the same one.
  PATH="$(dirname "$node"):$PATH" "$node" --expose-gc --test "${files[@]}" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  seconds=$((SECONDS - start))

  tests=$(count tests "$log")
  passed=$(count pass "$log")
  failures=$(($(count fail "$log") + $(count cancelled "$log")))
  skipped=$(count skipped "$log")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failures))
  result=ok
  if ((status != 0 || failures > 0 || tests == 0)); then
    result=FAILED
    failed=1
  fi
  summary+=("$(printf '# %-6s node %-9s %3d tests, %3d passed, %d failed, %d skipped, %4d s (exit %d)' \
    "$result" "$version" "$tests" "$passed" "$failures" "$skipped" "$seconds" "$status")")
done

echo "# ---- node versions summary (logs in build/node-versions/)"
printf '%s\n' "${summary[@]}"
echo "node-versions: $total_passed passed, $total_failed failed"
exit "$failed"
