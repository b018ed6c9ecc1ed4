#!/usr/bin/env bash
# Runs the Windows x86 node.exe from setup-win32.sh under wine, with the private
# prefix. node.exe cannot write to a Linux pipe or terminal, so stdout and
# stderr go to a file that is printed once node.exe has exited.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$root/build/win32-cache"

export WINEPREFIX="$cache/wineprefix"
export WINEDEBUG=-all
# node 22 refuses to start on the Windows version wine reports.
export NODE_SKIP_PLATFORM_CHECK=1

output="$(mktemp)"
# A hung wine must not hold a CI run; no test here comes near this.
timeout --kill-after=10 "${VESNARA_WINE_TIMEOUT:-900}" \
  wine "$cache/node/node.exe" "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
exit "$status"
