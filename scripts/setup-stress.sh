#!/usr/bin/env bash
# Installs what the stress run needs beyond the build: valgrind, clang with
# its libFuzzer and sanitizer runtimes, and util-linux's prlimit and unshare.
# Debian packages only; safe to run again, and quick when all is there.
set -euo pipefail

packages=(valgrind clang-14 libclang-rt-14-dev util-linux)
bash "$(dirname "${BASH_SOURCE[0]}")/ensure-packages.sh" setup-stress "${packages[@]}"
