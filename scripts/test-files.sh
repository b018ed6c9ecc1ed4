# Sourced by the scripts that run the suite again elsewhere: which test files
# a leg runs. Every test/*.test.js runs in every leg unless a line of its own
#   // Not on: <leg>[, <leg>...] (<why>)
# names the leg: `node-versions` (the other Node majors), `cross` (every
# emulated target) or one target (`linux-arm64`, `win32-x64`...). A file is
# left out only where it would repeat itself: what it checks does not change
# with the Node version or the target. A new file runs everywhere until it says
# otherwise.
# shellcheck shell=bash

# Prints the files that leg "$1" (and target "$2", for cross) runs, one per
# line, and on stderr each file it leaves out, with the reason the file gives.
test_files() {
  local leg="$1" target="${2:-}" file line legs why
  for file in test/*.test.js; do
    line="$(grep -m 1 -E '^// Not on: ' "$file" || true)"
    if [[ -n $line ]]; then
      legs="${line#// Not on: }"
      why="${legs#* (}"
      legs="${legs%% (*}"
      if [[ ",${legs// /}," == *",$leg,"* || (-n $target && ",${legs// /}," == *",$target,"*) ]]; then
        echo "# left out $file: ${why%)}" >&2
        continue
      fi
    fi
    echo "$file"
  done
}
