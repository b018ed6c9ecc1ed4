#!/usr/bin/env bash
# Builds the add-on with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan (build/Release stays as it is) and runs the test suite, and the
# worker stress test, against it. Every report goes to a file; any about the
# add-on, a memory error or undefined behaviour anywhere fails the run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

out=build/asan
flags="-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# cmake-js sets CMAKE_CXX_FLAGS itself, so the flags go in through the configuration's own.
npx cmake-js rebuild --out "$out" --config RelWithDebInfo \
  --CDCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  --CDCMAKE_SHARED_LINKER_FLAGS_RELWITHDEBINFO="-fsanitize=address,undefined" \
  --CDCMAKE_EXE_LINKER_FLAGS_RELWITHDEBINFO="-fsanitize=address,undefined" \
  --CDVESNARA_STATIC_WATCHER=OFF >/dev/null

binary="$root/$out/RelWithDebInfo/vesnara.node"
# A build that lost its flags would pass everything and prove nothing.
# (grep reads it all: with -q, nm could die of SIGPIPE and fail the pipe.)
for file in "$binary" "$(dirname "$binary")/vesnara_watcher"; do
  if ! nm -D "$file" | grep __asan_report >/dev/null; then
    echo "test-asan: $file is not instrumented" >&2
    exit 1
  fi
done
# Node is not instrumented, so the runtime has to come first, before libc.
runtime="$(c++ -print-file-name=libasan.so)"

reports="$root/$out/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Some tests run a child as another user; its reports go here too.
chmod 1777 "$reports"

# The files that run the add-on's code: those whose "// Not on:" line names
# sanitizers are left out (scripts/test-files.sh), as the packaging tests,
# which check which binary the loader picks (VESNARA_BINARY overrides that on
# purpose), and the typings tests, which only run tsc (a minute under the
# sanitizer runtime).
# shellcheck source-path=SCRIPTDIR source=test-files.sh
source "$root/scripts/test-files.sh"
mapfile -t files < <(test_files sanitizers)
files+=(test/stress/workers.test.js)

status=0
# Leaks are checked without changing exit codes; the report files decide.
env LD_PRELOAD="$runtime" VESNARA_BINARY="$binary" \
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:log_exe_name=1:exitcode=99" \
  LSAN_OPTIONS="exitcode=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:log_exe_name=1" \
  node --expose-gc --test "${files[@]}" || status=$?

node scripts/sanitizer-reports.js "$reports" || status=1
exit "$status"
