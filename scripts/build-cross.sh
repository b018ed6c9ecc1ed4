#!/usr/bin/env bash
# Cross-builds the module for the given targets of cross-targets.sh (all of
# them by default) into build/<target>/, the Linux watcher beside it. With
# --check it only says which compilers are missing.
#   bash scripts/build-cross.sh [--check] [target...]
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=cross-targets.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-targets.sh"
cd "$cross_root"

check_only=0
if [[ ${1:-} == --check ]]; then
  check_only=1
  shift
fi
targets=("$@")
((${#targets[@]})) || targets=("${cross_targets[@]}")
cross_check_targets "${targets[@]}"

missing=()
command -v cmake >/dev/null || missing+=("cmake is missing")
for target in "${targets[@]}"; do
  command -v "${cross_compiler[$target]}" >/dev/null || missing+=("$target needs ${cross_compiler[$target]}")
done
if ((${#missing[@]})); then
  printf 'build-cross: %s\n' "${missing[@]}" >&2
  echo "build-cross: npm run setup:cross installs them" >&2
  exit 1
fi
((check_only)) && exit 0

# What cmake-js hands a native build: node_api.h and its kin.
headers="$(node -p "require('node-api-headers').include_dir")"
for target in "${targets[@]}"; do
  out="$cross_root/build/$target"
  objects="build/$target-obj"
  # CMake reads the toolchain file at the first configuration only, and
  # warns of an unused variable on every later one.
  toolchain=()
  [[ -f $objects/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="${cross_toolchain[$target]}")
  # The module is a runtime file on Windows and a library on Linux.
  cmake -S . -B "$objects" --log-level=WARNING "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_JS_INC="$headers" \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$out" >/dev/null
  cmake --build "$objects" --parallel
done
