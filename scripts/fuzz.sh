#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs them all at once, each
# for SECONDS (60 by default), from the seeds in tests/fuzz/corpus and those
# the archive seed writer makes with the current writer. Fails when a target
# crashes, leaks, hangs or trips a sanitizer; the input that did it is kept in
# build-fuzz/artifacts.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

# clang only recommends the fuzzer's runtime, and installs here leave
# recommendations out.
scripts/install-packages.sh clang libclang-rt-14-dev
build=build-fuzz
CC=clang CXX=clang++ scripts/setup.sh "$build" -DKP_FUZZ=ON >/dev/null

# Inputs longer than the files each reader meets only slow the search: the
# metadata and the state files hold well under a kilobyte, location files a
# few, and a zip archive's end record is found within its last 64 KiB.
declare -A max_len=([backup-info]=4096 [utils-state]=4096 [backup-locations]=8192
                    [archive]=65536 [archive-crypt]=65536)

work="$(mktemp -d /tmp/vesk-backup-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$build/tests/fuzz/fuzz-make-seeds" "$work/made"
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# Leaks count: every reader runs once per backup on a card or once per start,
# and GLib's own lasting allocations stay reachable, so LeakSanitizer reports
# only what a reader lost.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The readers' scratch directories go below the work directory.
export TMPDIR="$work"

pids=()
for target in "${!max_len[@]}"; do
  corpus="$work/corpus/$target"
  mkdir -p "$corpus"
  seeds=(tests/fuzz/corpus/"$target")
  [ -d "$work/made/$target" ] && seeds+=("$work/made/$target")
  "$build/tests/fuzz/fuzz-$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus" "${seeds[@]}" \
    >"$work/$target.log" 2>&1 &
  pids+=("$!:$target")
done

failed=0
for entry in "${pids[@]}"; do
  pid="${entry%%:*}"
  target="${entry#*:}"
  if wait "$pid"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")"
    echo "fuzz-$target: no failure in ${runs:-?} runs"
  else
    failed=1
    echo "fuzz-$target: FAILED"
    grep -E -m1 -A40 '^==[0-9]+==|runtime error|decrypting stream' "$work/$target.log" ||
      tail -20 "$work/$target.log"
    grep -E -m1 'Test unit written to' "$work/$target.log" || true
  fi
done
exit "$failed"
