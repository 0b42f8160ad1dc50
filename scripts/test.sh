#!/usr/bin/env bash
# Builds the tree twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in both builds; then the
# main job without a display and the screenshots command, as a person would
# run them from a clean clone. A Release build (-O3 finds warnings the other
# builds do not) is built but not run. The readers' fuzz targets run for a
# minute each (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build
echo "== the Debian package (the tests install it in a private mount namespace)"
VESK_BACKUP_DEB="$(scripts/package.sh)"
export VESK_BACKUP_DEB
echo "== tests"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== the main job without a display"
env -u DISPLAY scripts/demo.sh

echo "== the screenshots command, in every language"
shots="$(mktemp -d /tmp/vesk-backup-ci-screenshots.XXXXXX)"
tests/ui/screenshots.sh --language all "$shots"
ls "$shots"/*/*.png >/dev/null
rm -rf "$shots"

echo "== a Release build, as a packager makes it (build only)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKP_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"

echo "== fuzzing the readers with libFuzzer (a minute each, all at once)"
scripts/fuzz.sh

scripts/setup.sh build-sanitize -DKP_SANITIZE=ON
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")
