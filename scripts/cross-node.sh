#!/usr/bin/env bash
# Runs a target's own node (from setup-cross.sh) with the given arguments:
# under wine with the target's private prefix, or under qemu through binfmt.
#   bash scripts/cross-node.sh <target> [node arguments...]
# node.exe cannot write to a Linux pipe or terminal, so under wine stdout and
# stderr go to a file that is printed once node.exe has exited.
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=cross-targets.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-targets.sh"
target="${1:?usage: cross-node.sh <target> [node arguments...]}"
shift
cross_check_targets "$target" || exit 2
node="$(cross_node "$target")"
if [[ ! -f $node ]]; then
  echo "cross-node: no node for $target; run npm run setup:cross" >&2
  exit 2
fi
# A hung emulator must not hold a CI run; no test file comes near this.
limit=(timeout --kill-after=10 "${VESNARA_CROSS_TIMEOUT:-900}")

case "$target" in
  win32-*)
    export WINEPREFIX WINEDEBUG=-all
    WINEPREFIX="$(cross_wineprefix "$target")"
    # node 22 refuses to start on the Windows version wine reports.
    export NODE_SKIP_PLATFORM_CHECK=1
    loader=(wine)
    # With wine32 installed, wine picks the 32-bit loader; a 64-bit program
    # needs the 64-bit one, for its children too.
    if [[ $target == win32-x64 ]]; then
      export WINELOADER=/usr/lib/wine/wine64
      loader=("$WINELOADER")
    fi
    output="$(mktemp)"
    "${limit[@]}" "${loader[@]}" "$node" "$@" >"$output" 2>&1 </dev/null
    status=$?
    cat "$output"
    rm -f "$output"
    exit "$status"
    ;;
  linux-*)
    # Where qemu finds the target's dynamic loader and libraries.
    export QEMU_LD_PREFIX="/usr/${cross_triplet[$target]}"
    exec "${limit[@]}" "$node" "$@"
    ;;
esac
