#!/usr/bin/env bash
# The Windows x86 node.exe under wine: cross-node.sh win32-ia32, under its
# older name.
exec bash "$(dirname "${BASH_SOURCE[0]}")/cross-node.sh" win32-ia32 "$@"
