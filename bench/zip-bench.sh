#!/usr/bin/env bash
# vesk-backup-cli against zip -6 / unzip, tar with pigz and tar with zstd, on
# the same data, in one run:
#   bench/zip-bench.sh [all|quick|full|both|mixed|small|sets|many] [RUNS]
# mixed is 150 MiB in 3752 files (small notes, large logs, incompressible
# photos), small 20000 notes of 1-4 KiB in 806 directories; sets runs these
# two, on every processor and then on two (taskset -c 0,1). quick is a data
# set of about 200 MiB, full of about 1 GiB; both (the default) runs the two
# and compares their peak memory. many is 100 000 tiny files, for the peak
# memory of the command line. all is sets, many and both, the last two for
# the command line only: the whole table of docs/PERFORMANCE.md.
# Each measurement is the median of RUNS (default 3) runs; the programs take
# turns in each round. Every restore is compared with the original tree
# (contents, modes, modification times to the second): a difference fails the
# benchmark. As root the script installs what it lacks (zip, unzip, pigz,
# zstd, GNU time) with apt-get.
# The data and the card are tmpfs mounts in a private mount namespace (as root,
# or as a plain user in a user namespace), so nothing outside /tmp is touched.
# KP_BUILD names the build directory (default build), KP_BENCH_OUT the result
# file (default $KP_BUILD/zip-bench.txt).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-both}"
runs="${2:-3}"
build="$(cd "${KP_BUILD:-$root/build}" && pwd)"
cli="$build/bin/vesk-backup-cli"
out="${KP_BENCH_OUT:-$build/zip-bench.txt}"

case "$mode" in all|quick|full|both|mixed|small|sets|many) ;;
  *) echo "usage: $0 [all|quick|full|both|mixed|small|sets|many] [RUNS]" >&2; exit 2 ;; esac
[ -x "$cli" ] || { echo "$0: build $cli first (scripts/setup.sh)" >&2; exit 1; }

if [ -z "${KP_BENCH_INSIDE:-}" ]; then
  missing=()
  for pair in zip:zip unzip:unzip pigz:pigz zstd:zstd /usr/bin/time:time; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
  fi
  export KP_BENCH_INSIDE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private "$0" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
fi
for tool in zip unzip /usr/bin/time unshare awk taskset; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done

work="$(mktemp -d /tmp/kp-bench.XXXXXX)"
trap 'cd /; umount -R "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
mount -t tmpfs -o size=8g,mode=0755 tmpfs "$work"
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
rm -rf /etc/vesk-backup
mkdir -p /etc/vesk-backup/applications
echo '<backup-configuration/>' > /etc/vesk-backup/vesk-backup.conf
cat > /etc/vesk-backup/applications/bench.conf <<'EOF'
<backup-configuration><locations>
  <location type="dir" category="other">$HOME/logs</location>
</locations></backup-configuration>
EOF
printf 'bench-password\n' > "$work/password"

# Large text files compress about fourfold, as logs and mailboxes do.
make_logs() { # count size-in-MiB directory
  awk -v count="$1" -v mib="$2" -v dir="$3" 'BEGIN {
    srand(7); split("open close read write sync retry accept refuse connect start stop", verbs, " ")
    split("mail calendar contacts media browser network storage power audio", units, " ")
    for (f = 1; f <= count; f++) {
      file = sprintf("%s/log-%02d.txt", dir, f); size = 0
      while (size < mib * 1048576) {
        line = sprintf("2024-%02d-%02d %02d:%02d:%02d.%03d %s[%d]: %s %s id=%d took %d ms\n",
          1 + int(rand() * 12), 1 + int(rand() * 28), int(rand() * 24), int(rand() * 60),
          int(rand() * 60), int(rand() * 1000), units[1 + int(rand() * 9)], 100 + int(rand() * 900),
          verbs[1 + int(rand() * 11)], units[1 + int(rand() * 9)], int(rand() * 1000000),
          int(rand() * 5000))
        printf "%s", line > file; size += length(line)
      }
      close(file)
    }
  }'
}

# Thousands of small documents of text, MIN to MAX KiB each, in DIRS directories.
make_notes() { # count dirs min-KiB max-KiB directory
  awk -v count="$1" -v dirs="$2" -v lo="$3" -v hi="$4" -v dir="$5" 'BEGIN {
    srand(11); split("the a backup card device note meeting list call today tomorrow photo", w, " ")
    for (f = 0; f < count; f++) {
      file = sprintf("%s/%03d/note-%05d.txt", dir, f % dirs, f)
      size = lo * 1024 + int(rand() * (hi - lo) * 1024)
      text = ""
      while (length(text) < size) text = text w[1 + int(rand() * 12)] (rand() < 0.1 ? "\n" : " ")
      printf "%s", text > file; close(file)
    }
  }'
}

make_data() { # notes note-dirs note-min-KiB note-max-KiB logs log-MiB media media-KiB
  local home="$work/home"
  rm -rf "$home"; mkdir -p "$home/logs" "$home/MyDocs/media" "$home/.restore-tmp"
  for d in $(seq 0 $(($2 - 1))); do mkdir -p "$home/MyDocs/notes/$(printf %03d "$d")"; done
  make_notes "$1" "$2" "$3" "$4" "$home/MyDocs/notes"
  make_logs "$5" "$6" "$home/logs"
  for i in $(seq -w 1 "$7"); do
    head -c "$(($8 * 1024))" /dev/urandom > "$home/MyDocs/media/photo-$i.jpg"
  done
  # A pristine copy puts the data back between runs without a program's help.
  rm -rf "$work/pristine"; cp -a "$home" "$work/pristine"
  files_of "$work/pristine" > "$work/pristine.files"
}

reset_data() {
  rm -rf "$work/home"; cp -a "$work/pristine" "$work/home"
}

# Every file of the data below a home: its path, mode and modification time
# in whole seconds (what zip, tar and the backup keep).
files_of() { # home
  (cd "$1" && find MyDocs logs -type f -printf '%p %m %T@\n' 2>/dev/null || true) |
    awk '{ printf "%s %s %d\n", $1, $2, int($3) }' | sort
}

# A restore must give back every file whole, with its mode and time, and
# nothing else.
check_restore() { # program
  local home="$work/home"
  files_of "$home" > "$work/restored.files"
  if ! cmp -s "$work/pristine.files" "$work/restored.files"; then
    echo "$1: the restored files differ from the original ones (path mode time):" >&2
    diff "$work/pristine.files" "$work/restored.files" | head -n 10 >&2
    exit 1
  fi
  # The lists are the same, so what diff may add are only directories that
  # held no file (which the backup does not keep).
  local d differ
  for d in MyDocs logs; do
    [ -d "$home/$d" ] || continue
    differ=$({ diff -r -q "$work/pristine/$d" "$home/$d" || true; } | { grep -v '^Only in ' || true; } | head -n 3)
    [ -z "$differ" ] || { echo "$1: contents differ after the restore: $differ" >&2; exit 1; }
  done
}

# Runs a command under GNU time (pinned by $pin); sets $secs, $cpu (user and
# system seconds) and $kib (peak resident memory of the largest process).
measure() {
  # shellcheck disable=SC2086
  if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" $pin "$@" >"$work/out" 2>"$work/err"; then
    echo "failed: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1
  fi
  local user sys
  read -r secs kib user sys < <(tail -n 1 "$work/time")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Results by "set|program|backup or restore|t, c, m or each", and archive
# sizes by "set|program|size".
declare -A res
pin=""
add() { res[$1]="${res[$1]:-}${res[$1]:+ }$2"; }

archive_of() { # program card
  case $1 in
    cli) echo "$2/backups/plain" ;;
    prot) echo "$2/backups/protected" ;;
    zip) echo "$2/data.zip" ;;
    pigz) echo "$2/data.tgz" ;;
    zstd) echo "$2/data.tar.zst" ;;
  esac
}

run_backup() { # program card home
  rm -rf "$(archive_of "$1" "$2")"
  case $1 in
    cli) measure "$cli" backup plain --categories documents,media,other ;;
    prot) measure "$cli" backup protected --categories documents,media,other --password-file "$work/password" ;;
    zip) measure sh -c "cd '$3' && zip -6 -r -q '$2/data.zip' MyDocs logs && sync" ;;
    pigz) measure sh -c "tar -C '$3' -cf - MyDocs logs | pigz -6 > '$2/data.tgz' && sync" ;;
    zstd) measure sh -c "tar -C '$3' -cf - MyDocs logs | zstd -q -T0 > '$2/data.tar.zst' && sync" ;;
  esac
}

run_restore() { # program card home
  rm -rf "$3/MyDocs" "$3/logs"
  case $1 in
    cli) measure "$cli" restore plain --on-conflict overwrite ;;
    prot) measure "$cli" restore protected --on-conflict overwrite --password-file "$work/password" ;;
    zip) measure sh -c "unzip -q -o '$2/data.zip' -d '$3' && sync" ;;
    pigz) measure sh -c "pigz -dc '$2/data.tgz' | tar -C '$3' -xf - && sync" ;;
    zstd) measure sh -c "zstd -q -dc '$2/data.tar.zst' | tar -C '$3' -xf - && sync" ;;
  esac
}

# Measures the programs on the data made last; key names the results.
measure_set() { # key programs...
  local key="$1"; shift
  local card="$work/card" home="$work/home" r p
  local programs=("$@")
  for r in $(seq 1 "$runs"); do
    # Each round starts with another program.
    local s=$(((r - 1) % ${#programs[@]}))
    local order=("${programs[@]:$s}" "${programs[@]:0:$s}")
    for p in "${order[@]}"; do
      run_backup "$p" "$card" "$home"
      add "$key|$p|backup|t" "$secs"; add "$key|$p|backup|c" "$cpu"; add "$key|$p|backup|m" "$kib"
    done
    for p in "${order[@]}"; do
      run_restore "$p" "$card" "$home"
      add "$key|$p|restore|t" "$secs"; add "$key|$p|restore|c" "$cpu"; add "$key|$p|restore|m" "$kib"
      check_restore "$p"
      reset_data
    done
  done
  for p in "${programs[@]}"; do
    res[$key|$p|size]=$(du -sb "$(archive_of "$p" "$card")" | cut -f1)
    rm -rf "$(archive_of "$p" "$card")"
  done
}

# The median of one figure.
fig() { # key program op t|c|m
  # shellcheck disable=SC2086
  median ${res[$1|$2|$3|$4]}
}

label_of() {
  case $1 in
    cli) echo "vesk-backup-cli" ;;
    prot) echo "vesk-backup-cli, protected" ;;
    zip) echo "zip -6 / unzip, sync" ;;
    pigz) echo "tar + pigz -6, sync" ;;
    zstd) echo "tar + zstd -T0, sync" ;;
  esac
}

table() { # key title programs...
  local key="$1" title="$2"; shift 2
  echo
  echo "$title, median of $runs runs"
  echo
  echo "| program | backup | CPU | cores | peak | on the card | restore | CPU | cores | peak |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  local p
  for p in "$@"; do
    awk -v n="$(label_of "$p")" -v bt="$(fig "$key" "$p" backup t)" -v bc="$(fig "$key" "$p" backup c)" \
        -v bm="$(fig "$key" "$p" backup m)" -v sz="${res[$key|$p|size]}" \
        -v rt="$(fig "$key" "$p" restore t)" -v rc="$(fig "$key" "$p" restore c)" \
        -v rm="$(fig "$key" "$p" restore m)" 'BEGIN {
      printf "| %s | %.2f s | %.2f s | %.1f | %.0f MiB | %.1f MB | %.2f s | %.2f s | %.1f | %.0f MiB |\n",
        n, bt, bc, bc / (bt > 0 ? bt : 0.01), bm / 1024, sz / 1e6, rt, rc, rc / (rt > 0 ? rt : 0.01), rm / 1024 }'
  done
  echo
  for p in "$@"; do
    echo "each run, $(label_of "$p"): backup ${res[$key|$p|backup|t]} s; restore ${res[$key|$p|restore|t]} s"
  done
}

targets=()
# One target line: what, the set, the ratio a / b, the limit.
target() { # what where a b limit
  targets+=("$(awk -v w="$1" -v s="$2" -v a="$3" -v b="$4" -v t="$5" 'BEGIN { r = a / b
    printf "| %s | %s | %.2f | <= %s | %s |", w, s, r, t, (r <= t + 0.000001 ? "met" : "MISSED") }')")
}
memory_target() { # what where kib
  targets+=("$(awk -v w="$1" -v s="$2" -v k="$3" 'BEGIN {
    printf "| %s | %s | %.1f MiB | <= 64 MiB | %s |", w, s, k / 1024, (k <= 65536 ? "met" : "MISSED") }')")
}

cli_memory_targets() { # key where
  local p op
  for p in cli prot; do
    for op in backup restore; do
      memory_target "peak memory, $(label_of "$p") $op" "$2" "$(fig "$1" "$p" "$op" m)"
    done
  done
}

# The card holds what the programs write; it is made for the data made last.
mount_card() {
  local bytes
  bytes=$(du -sb "$work/home" | cut -f1)
  mkdir -p "$work/card"
  mount -t tmpfs -o size=$((bytes * 4 / 1048576 + 256))m,mode=0755 tmpfs "$work/card"
  export HOME="$work/home" MYDOCSDIR="$work/home/MyDocs" MMC_MOUNTPOINT="$work/card"
  export BACKUP_TMP="$work/home/.restore-tmp" INSTALLHOME="$work/install"
  unset INTERNAL_MMC_MOUNTPOINT DISPLAY
}

describe() { # name
  local bytes files
  bytes=$(du -sb "$work/pristine" | cut -f1); files=$(wc -l < "$work/pristine.files")
  echo "$1: $((bytes / 1048576)) MiB in $files files"
}

peers=(zip)
command -v pigz >/dev/null && peers+=(pigz)
command -v zstd >/dev/null && peers+=(zstd)
has() { local p; for p in "${peers[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

# A set against the other programs, on every processor and, when asked, on two.
run_set() { # name two-cores notes note-dirs note-min-KiB note-max-KiB logs log-MiB media media-KiB
  local name="$1" two="$2"; shift 2
  make_data "$@"; mount_card
  describe "$name" | tee -a "$out"
  local all; all=$(nproc)
  pin=""; measure_set "$name|all" cli prot "${peers[@]}"
  table "$name|all" "$name, $all processors" cli prot "${peers[@]}" | tee -a "$out"
  if [ "$two" = yes ]; then
    pin="taskset -c 0,1"; measure_set "$name|two" cli prot "${peers[@]}"; pin=""
    table "$name|two" "$name, 2 processors (taskset -c 0,1)" cli prot "${peers[@]}" | tee -a "$out"
  fi
  umount "$work/card"

  local k="$name|all" w="$name, $all processors"
  local small=no; [ "$name" = small ] && small=yes
  target "backup / zip -6" "$w" "$(fig "$k" cli backup t)" "$(fig "$k" zip backup t)" 0.25
  has pigz && target "backup / tar + pigz" "$w" "$(fig "$k" cli backup t)" "$(fig "$k" pigz backup t)" 0.80
  [ $small = no ] && target "size on the card / zip's" "$w" "${res[$k|cli|size]}" "${res[$k|zip|size]}" 1.01
  target "restore / unzip" "$w" "$(fig "$k" cli restore t)" "$(fig "$k" zip restore t)" \
    "$([ $small = yes ] && echo 0.25 || echo 0.45)"
  has pigz && target "restore / pigz -d + tar" "$w" "$(fig "$k" cli restore t)" \
    "$(fig "$k" pigz restore t)" 0.80
  target "protected / plain, backup" "$w" "$(fig "$k" prot backup t)" "$(fig "$k" cli backup t)" 1.05
  target "protected / plain, restore" "$w" "$(fig "$k" prot restore t)" "$(fig "$k" cli restore t)" 1.05
  cli_memory_targets "$k" "$w"
  if [ "$two" = yes ]; then
    k="$name|two"; w="$name, 2 processors"
    local p op
    for p in cli prot; do
      target "$(label_of "$p") backup / zip -6" "$w" "$(fig "$k" "$p" backup t)" "$(fig "$k" zip backup t)" 0.50
      target "$(label_of "$p") restore / unzip" "$w" "$(fig "$k" "$p" restore t)" "$(fig "$k" zip restore t)" 0.60
    done
    cli_memory_targets "$k" "$w"
  fi
}

# The command line alone, for its memory: peers are left out.
run_memory_set() { # name notes note-dirs note-min-KiB note-max-KiB logs log-MiB media media-KiB
  local name="$1"; shift
  make_data "$@"; mount_card
  describe "$name" | tee -a "$out"
  pin=""; measure_set "$name|all" cli prot
  table "$name|all" "$name, $(nproc) processors, the command line only" cli prot | tee -a "$out"
  umount "$work/card"
  cli_memory_targets "$name|all" "$name"
}

flatness() {
  local p op
  for p in cli prot; do
    for op in backup restore; do
      target "peak memory, full / quick, $(label_of "$p") $op" "1 GiB against 200 MiB" \
        "$(fig "full|all" "$p" "$op" m)" "$(fig "quick|all" "$p" "$op" m)" 1.10
    done
  done
}

quick=(3000 50 1 16 2 45 14 6144)
full=(6000 50 1 16 4 120 40 12700)
mixed=(3700 50 1 16 2 30 50 1200)
small=(20000 806 1 4 0 0 0 0)
many=(100000 1000 0 1 0 0 0 0)

{ echo "# bench/zip-bench.sh $mode $runs, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors," \
       "load $(cut -d' ' -f1-3 /proc/loadavg)"; } | tee "$out"
case "$mode" in
  quick) run_set quick no "${quick[@]}" ;;
  full) run_set full no "${full[@]}" ;;
  both) run_set quick no "${quick[@]}"; run_set full no "${full[@]}"; flatness ;;
  mixed) run_set mixed yes "${mixed[@]}" ;;
  small) run_set small yes "${small[@]}" ;;
  sets) run_set mixed yes "${mixed[@]}"; run_set small yes "${small[@]}" ;;
  many) run_memory_set many "${many[@]}" ;;
  all) run_set mixed yes "${mixed[@]}"; run_set small yes "${small[@]}"
       run_memory_set many "${many[@]}"
       run_memory_set quick "${quick[@]}"; run_memory_set full "${full[@]}"; flatness ;;
esac
{
  echo
  echo "| target | where | ratio | limit | result |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${targets[@]}"
  echo
  echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$out"
echo "written to $out"
