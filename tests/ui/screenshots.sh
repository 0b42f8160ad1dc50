#!/usr/bin/env bash
# Shows each window of the program in its typical state on a private X server
# of the device's size (800 x 480) and writes one PNG per scene, for a person
# to look at. Every scene runs in a process of its own (a fresh mount
# namespace, X server and toolkit); scenes that need root say so and are
# skipped. Prints the folder of the pictures.
#   tests/ui/screenshots.sh [--language LANGUAGE|all] [OUTPUT_DIR]
# LANGUAGE is one of the catalogues' languages (po/vesk-backup/*.po: en, de,
# ...), English by default; "all" writes each language to a folder of its own
# in OUTPUT_DIR. The language's locale is generated for the run in a
# temporary folder (LOCPATH) where the locale sources are installed (package
# locales), so dates and numbers look as on a device; without them the texts
# are still the language's. The program comes from the build tree $BUILD_DIR
# (default: build), which scripts/setup.sh makes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
program="$build/tests/screenshots"
if [ ! -x "$program" ]; then
  echo "no $program: build the tree first (scripts/setup.sh)" >&2
  exit 1
fi

language=en
if [ $# -ge 1 ] && { [ "$1" = "--language" ] || [ "$1" = "-l" ]; }; then
  [ $# -ge 2 ] || { echo "usage: $0 [--language LANGUAGE|all] [OUTPUT_DIR]" >&2; exit 2; }
  language="$2"
  shift 2
fi
languages=()
for po in "$root"/po/vesk-backup/*.po; do
  languages+=("$(basename "$po" .po)")
done
if [ "$language" != all ] && [[ ! " ${languages[*]} " =~ " $language " ]]; then
  echo "no catalogue for the language '$language' (there are: ${languages[*]})" >&2
  exit 2
fi

if [ $# -ge 1 ]; then
  out="$1"
  mkdir -p "$out"
else
  out="$(mktemp -d "${TMPDIR:-/tmp}/vesk-backup-screenshots.XXXXXX")"
fi
out="$(cd "$out" && pwd)"
locales="$(mktemp -d "${TMPDIR:-/tmp}/vesk-backup-locales.XXXXXX")"
trap 'rm -rf "$locales"' EXIT

# "Screenshots." on a line of its own, then one indented scene name a line.
scenes=()
while IFS= read -r line; do
  case "$line" in
    " "*) scenes+=("${line#  }") ;;
  esac
done < <("$program" --gtest_list_tests --gtest_filter='Screenshots.*')

# The scenes in one language, into a folder; 1 when one failed.
shoot() {
  local language="$1" folder="$2" locale failed=0
  # The language's own country: de_DE, fi_FI, ...; English as in the US.
  case "$language" in
    en) locale=en_US.UTF-8 ;;
    *) locale="${language}_$(echo "$language" | tr '[:lower:]' '[:upper:]').UTF-8" ;;
  esac
  local source="/usr/share/i18n/locales/${locale%.UTF-8}"
  if [ -f "$source" ] && command -v localedef >/dev/null; then
    localedef -i "$source" -f UTF-8 "$locales/$locale" 2>/dev/null || true
  else
    echo "no $source (package locales): the texts are in $language, dates and numbers as in C" >&2
  fi
  mkdir -p "$folder"
  for scene in "${scenes[@]}"; do
    scene="${scene%% *}"
    local log="$folder/$scene.log"
    if KP_SCREENSHOT_DIR="$folder" KP_TEST_LANG="$locale" LOCPATH="$locales" \
        "$program" --gtest_filter="Screenshots.$scene" >"$log" 2>&1; then
      if grep -q '\[  SKIPPED \]' "$log"; then
        echo "skipped $scene: $(grep -m1 -A1 'Skipped' "$log" | tail -1)" >&2
      else
        rm -f "$log"
      fi
    else
      echo "failed $scene in $language (see $log)" >&2
      failed=1
    fi
  done
  return "$failed"
}

failed=0
if [ "$language" = all ]; then
  # Each scene has an X server and a namespace of its own: the languages
  # can be taken side by side.
  pids=()
  for l in "${languages[@]}"; do
    shoot "$l" "$out/$l" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
else
  shoot "$language" "$out" || failed=1
fi

echo "$out"
exit "$failed"
