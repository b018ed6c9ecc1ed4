#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing; quick when
# all are there. A package name with :i386 turns on that architecture first.
#   bash scripts/ensure-packages.sh <tag> <package>...
set -euo pipefail

tag="$1"
shift
missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
((${#missing[@]})) || exit 0

echo "$tag: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
if [[ " ${missing[*]}" == *":i386"* ]]; then "${sudo[@]}" dpkg --add-architecture i386; fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
