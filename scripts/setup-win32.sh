#!/usr/bin/env bash
# The Windows x86 part of setup-cross.sh, under its older name.
exec bash "$(dirname "${BASH_SOURCE[0]}")/setup-cross.sh" win32-ia32 "$@"
