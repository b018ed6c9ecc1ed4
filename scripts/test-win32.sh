#!/usr/bin/env bash
# Runs every test file of test/ with the Windows x86 node.exe under wine,
# against the cross-built module. Each file runs on its own: node:test files
# run standalone and exit non-zero when a test fails.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup-win32.sh || exit 1
npm run --silent build:win32 || { echo "test-win32: build failed" >&2; exit 1; }

binary="$root/build/win32-ia32/vesnara.node"
# wine shows the Linux root as drive Z:.
export VESNARA_BINARY="Z:${binary//\//\\}"

# The C peer of examples/node-to-c.js, as a Windows program.
peer="$root/build/win32-ia32/peer.exe"
i686-w64-mingw32-gcc -O2 -o "$peer" examples/peer.c || { echo "test-win32: peer build failed" >&2; exit 1; }
export VESNARA_C_PEER="Z:${peer//\//\\}"

export WINEPREFIX="$root/build/win32-cache/wineprefix"
# One server for the whole run instead of one per file.
WINEDEBUG=-all wineserver -p 60
trap 'wineserver -k 2>/dev/null || true' EXIT

passed=()
failed=()

# The module's tables are read with Linux tools, so this one runs here.
echo "# ---- test/win32-binary.test.js (Linux)"
if node --test test/win32-binary.test.js; then
  passed+=("test/win32-binary.test.js (Linux)")
else
  failed+=("test/win32-binary.test.js (Linux)")
fi

for file in test/*.test.js; do
  echo "# ---- $file (win32 ia32, wine)"
  if scripts/wine-node.sh --expose-gc "$file"; then
    passed+=("$file")
  else
    failed+=("$file")
  fi
done

echo "# ---- win32 summary"
for file in "${passed[@]}"; do echo "# ok     $file"; done
for file in "${failed[@]}"; do echo "# FAILED $file"; done
echo "win32: ${#passed[@]} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
