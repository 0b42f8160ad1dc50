#!/usr/bin/env bash
# Shows each window of the program in its typical state on a private X server
# of the device's size (800 x 480) and writes one PNG per scene, for a person
# to look at. Every scene runs in a process of its own (a fresh mount
# namespace, X server and toolkit); scenes that need root say so and are
# skipped. Prints the folder of the pictures.
#   tests/ui/screenshots.sh [OUTPUT_DIR]
# The program comes from the build tree $BUILD_DIR (default: build), which
# scripts/setup.sh makes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
program="$build/tests/screenshots"
if [ ! -x "$program" ]; then
  echo "no $program: build the tree first (scripts/setup.sh)" >&2
  exit 1
fi

if [ $# -ge 1 ]; then
  out="$1"
  mkdir -p "$out"
else
  out="$(mktemp -d "${TMPDIR:-/tmp}/vesk-backup-screenshots.XXXXXX")"
fi
out="$(cd "$out" && pwd)"

# "Screenshots." on a line of its own, then one indented scene name a line.
scenes=()
while IFS= read -r line; do
  case "$line" in
    " "*) scenes+=("${line#  }") ;;
  esac
done < <("$program" --gtest_list_tests --gtest_filter='Screenshots.*')

failed=0
for scene in "${scenes[@]}"; do
  scene="${scene%% *}"
  log="$out/$scene.log"
  if KP_SCREENSHOT_DIR="$out" "$program" --gtest_filter="Screenshots.$scene" >"$log" 2>&1; then
    if grep -q '\[  SKIPPED \]' "$log"; then
      echo "skipped $scene: $(grep -m1 -A1 'Skipped' "$log" | tail -1)" >&2
    else
      rm -f "$log"
    fi
  else
    echo "failed $scene (see $log)" >&2
    failed=1
  fi
done

echo "$out"
exit "$failed"
