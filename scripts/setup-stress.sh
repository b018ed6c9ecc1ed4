#!/usr/bin/env bash
# Installs what the stress run needs beyond the build: valgrind, clang with
# its libFuzzer and sanitizer runtimes, and util-linux's prlimit and unshare.
# Debian packages only; safe to run again, and quick when all is there.
set -euo pipefail

packages=(valgrind clang-14 libclang-rt-14-dev util-linux)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "setup-stress: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
