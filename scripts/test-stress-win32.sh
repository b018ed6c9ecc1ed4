#!/usr/bin/env bash
# Runs the Windows stress cases (test/stress/win32.test.js: churn and killed
# holders with Windows processes) with the Windows x86 node.exe under wine,
# against the cross-built module. The 32-bit map-and-drop loop is in
# test/win32.test.js, which npm run test:win32 runs.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup-win32.sh >/dev/null || exit 1
npm run --silent build:win32 >/dev/null || { echo "test-stress-win32: build failed" >&2; exit 1; }

binary="$root/build/win32-ia32/vesnara.node"
# wine shows the Linux root as drive Z:.
export VESNARA_BINARY="Z:${binary//\//\\}"
export WINEPREFIX="$root/build/win32-cache/wineprefix"
# One server for the run; it goes by itself a minute after the last process.
WINEDEBUG=-all wineserver -p 60

scripts/wine-node.sh --expose-gc test/stress/win32.test.js
