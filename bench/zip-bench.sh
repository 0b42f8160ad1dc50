#!/usr/bin/env bash
# vesk-backup-cli against zip and unzip, and against tar with pigz, on the
# same data, in one run:
#   bench/zip-bench.sh [quick|full|both|mixed|small|sets] [RUNS]
# quick is a data set of about 200 MiB, full of about 1 GiB; both (the
# default) runs the two and compares their peak memory. mixed is 150 MiB in
# 3752 files (small notes, large logs, incompressible photos), small 20000
# notes of 1-4 KiB in 806 directories; sets runs these two. Each measurement
# is the median of RUNS (default 3) runs; the programs take turns in each
# round. tar with pigz is measured when pigz is installed.
# The data and the card are tmpfs mounts in a private mount namespace (as root,
# or as a plain user in a user namespace), so nothing outside /tmp is touched.
# KP_BUILD names the build directory (default build), KP_BENCH_OUT the result
# file (default $KP_BUILD/zip-bench.txt). Needs zip, unzip and GNU time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-both}"
runs="${2:-3}"
build="$(cd "${KP_BUILD:-$root/build}" && pwd)"
cli="$build/bin/vesk-backup-cli"
out="${KP_BENCH_OUT:-$build/zip-bench.txt}"

case "$mode" in quick|full|both|mixed|small|sets) ;;
  *) echo "usage: $0 [quick|full|both|mixed|small|sets] [RUNS]" >&2; exit 2 ;; esac
for tool in zip unzip /usr/bin/time unshare awk; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done
[ -x "$cli" ] || { echo "$0: build $cli first (scripts/setup.sh)" >&2; exit 1; }

if [ -z "${KP_BENCH_INSIDE:-}" ]; then
  export KP_BENCH_INSIDE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private "$0" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
fi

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
}

reset_data() {
  rm -rf "$work/home"; cp -a "$work/pristine" "$work/home"
}

# Runs a command under GNU time; sets $secs, $cpu (user and system seconds)
# and $kib (peak resident memory).
measure() {
  if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err"; then
    echo "failed: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1
  fi
  local user sys
  read -r secs kib user sys < <(tail -n 1 "$work/time")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A peak

run_mode() { # name notes note-dirs note-min-KiB note-max-KiB logs log-MiB media media-KiB
  local name="$1"; shift
  local card="$work/card-$name" home="$work/home"
  make_data "$@"
  local bytes files
  bytes=$(du -sb "$home" | cut -f1); files=$(find "$home" -type f | wc -l)
  mkdir -p "$card"
  mount -t tmpfs -o size=$((bytes * 3 / 1048576 + 256))m,mode=0755 tmpfs "$card"
  export HOME="$home" MYDOCSDIR="$home/MyDocs" MMC_MOUNTPOINT="$card"
  export BACKUP_TMP="$home/.restore-tmp" INSTALLHOME="$work/install"
  unset INTERNAL_MMC_MOUNTPOINT DISPLAY
  local cats=documents,media,other
  local -a t_cli=() t_zip=() t_prot=() t_res=() t_unzip=() m_cli=() m_zip=() m_prot=() m_res=() m_unzip=()
  local -a c_cli=() c_zip=() c_prot=() c_res=() c_unzip=()
  local -a t_pigz=() t_unpigz=() m_pigz=() m_unpigz=() c_pigz=() c_unpigz=()

  for r in $(seq 1 "$runs"); do
    local backups=(cli zip prot) restores=(cli unzip)
    if [ -n "$pigz" ]; then backups+=(pigz); restores+=(unpigz); fi
    # Each round starts with another program.
    local shift_by=$(((r - 1) % ${#backups[@]}))
    backups=("${backups[@]:$shift_by}" "${backups[@]:0:$shift_by}")
    shift_by=$(((r - 1) % ${#restores[@]}))
    restores=("${restores[@]:$shift_by}" "${restores[@]:0:$shift_by}")
    for b in "${backups[@]}"; do
      case $b in
        cli) rm -rf "$card/backups/plain"
             measure "$cli" backup plain --categories "$cats"; t_cli+=("$secs"); m_cli+=("$kib"); c_cli+=("$cpu") ;;
        zip) rm -f "$card/data.zip"
             measure sh -c "cd '$home' && zip -r -q '$card/data.zip' MyDocs logs && sync"
             t_zip+=("$secs"); m_zip+=("$kib"); c_zip+=("$cpu") ;;
        prot) rm -rf "$card/backups/protected"
              measure "$cli" backup protected --categories "$cats" --password-file "$work/password"
              t_prot+=("$secs"); m_prot+=("$kib"); c_prot+=("$cpu") ;;
        pigz) rm -f "$card/data.tgz"
              measure sh -c "tar -C '$home' -cf - MyDocs logs | pigz -6 > '$card/data.tgz' && sync"
              t_pigz+=("$secs"); m_pigz+=("$kib"); c_pigz+=("$cpu") ;;
      esac
    done
    for x in "${restores[@]}"; do
      rm -rf "$home/MyDocs" "$home/logs"
      case $x in
        cli) measure "$cli" restore plain --on-conflict overwrite; t_res+=("$secs"); m_res+=("$kib"); c_res+=("$cpu") ;;
        unzip) measure sh -c "unzip -q -o '$card/data.zip' -d '$home' && sync"
               t_unzip+=("$secs"); m_unzip+=("$kib"); c_unzip+=("$cpu") ;;
        unpigz) measure sh -c "pigz -dc '$card/data.tgz' | tar -C '$home' -xf - && sync"
                t_unpigz+=("$secs"); m_unpigz+=("$kib"); c_unpigz+=("$cpu") ;;
      esac
      # A set without logs leaves no directory of them to restore.
      local restored; restored=$({ find "$home/MyDocs" "$home/logs" -type f 2>/dev/null || true; } | wc -l)
      [ "$restored" -eq "$files" ] || { echo "$x restored $restored of $files files" >&2; exit 1; }
      reset_data
    done
  done
  local size_cli size_zip
  size_cli=$(du -sb "$card/backups/plain" | cut -f1); size_zip=$(du -sb "$card/data.zip" | cut -f1)
  umount "$card"

  local cb zb pb rr ur
  cb=$(median "${t_cli[@]}"); zb=$(median "${t_zip[@]}"); pb=$(median "${t_prot[@]}")
  rr=$(median "${t_res[@]}"); ur=$(median "${t_unzip[@]}")
  local cc cz cp cr cu
  cc=$(median "${c_cli[@]}"); cz=$(median "${c_zip[@]}"); cp=$(median "${c_prot[@]}")
  cr=$(median "${c_res[@]}"); cu=$(median "${c_unzip[@]}")
  local mc mz mp mr mu
  mc=$(median "${m_cli[@]}"); mz=$(median "${m_zip[@]}"); mp=$(median "${m_prot[@]}")
  mr=$(median "${m_res[@]}"); mu=$(median "${m_unzip[@]}")
  local tb tr ctb ctr mtb mtr
  if [ -n "$pigz" ]; then
    tb=$(median "${t_pigz[@]}"); tr=$(median "${t_unpigz[@]}"); ctb=$(median "${c_pigz[@]}")
    ctr=$(median "${c_unpigz[@]}"); mtb=$(median "${m_pigz[@]}"); mtr=$(median "${m_unpigz[@]}")
  fi
  peak[$name-backup]=$mc; peak[$name-protected]=$mp; peak[$name-restore]=$mr
  {
    echo "== $name: $((bytes / 1048576)) MiB in $files files, median of $runs runs"
    printf '%-34s %9s %9s %10s\n' "" "seconds" "CPU s" "peak MiB"
    row() { printf '%-34s %9.2f %9.2f %10.1f\n' "$1" "$2" "$3" "$(echo "$4" | awk '{ print $1 / 1024 }')"; }
    row "vesk-backup-cli backup" "$cb" "$cc" "$mc"
    row "zip -r -q, sync" "$zb" "$cz" "$mz"
    row "vesk-backup-cli backup, protected" "$pb" "$cp" "$mp"
    row "vesk-backup-cli restore" "$rr" "$cr" "$mr"
    row "unzip -q -o, sync" "$ur" "$cu" "$mu"
    if [ -n "$pigz" ]; then
      row "tar | pigz -6, sync" "$tb" "$ctb" "$mtb"
      row "pigz -d | tar -x, sync" "$tr" "$ctr" "$mtr"
    fi
    echo "each run, seconds: backup ${t_cli[*]}; zip ${t_zip[*]}; protected ${t_prot[*]};" \
      "restore ${t_res[*]}; unzip ${t_unzip[*]}${pigz:+; tar+pigz ${t_pigz[*]}; unpigz+tar ${t_unpigz[*]}}"
    echo "archives: vesk-backup-cli $size_cli bytes, zip $size_zip bytes"
    ratio() { awk -v a="$2" -v b="$3" -v t="$4" -v n="$1" 'BEGIN { r = a / b
      if (t == "") printf "%-34s %9.2f\n", n, r
      else printf "%-34s %9.2f   target <= %.2f %s\n", n, r, t, (r <= t ? "met" : "MISSED") }'; }
    ratio "backup / zip" "$cb" "$zb" "$backup_target"
    if [ -n "$pigz" ]; then ratio "backup / tar + pigz" "$cb" "$tb" "${other_targets:+1.30}"; fi
    ratio "size on the card / zip's" "$size_cli" "$size_zip" "${other_targets:+1.01}"
    ratio "restore / unzip" "$rr" "$ur" "${other_targets:+1.15}"
    ratio "protected / plain" "$pb" "$cb" 1.10
    for op in backup protected restore; do
      awk -v k="${peak[$name-$op]}" -v n="peak memory, $op" \
        'BEGIN { printf "%-34s %9.1f   target <= 64 MiB %s\n", n, k / 1024, (k <= 65536 ? "met" : "MISSED") }'
    done
  } | tee -a "$out"
}

pigz="$(command -v pigz || true)"
# Backup targets: at most 0.25 × zip's time, 0.60 × for many small files,
# where the other ratios are shown without a target.
backup_target=0.25
other_targets=yes

{ echo "# bench/zip-bench.sh $mode $runs, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"; } | tee "$out"
case "$mode" in
  quick) run_mode quick 3000 50 1 16 2 45 14 6144 ;;
  full) run_mode full 6000 50 1 16 4 120 40 12700 ;;
  both) run_mode quick 3000 50 1 16 2 45 14 6144; run_mode full 6000 50 1 16 4 120 40 12700 ;;
  mixed) run_mode mixed 3700 50 1 16 2 30 50 1200 ;;
  small) backup_target=0.60 other_targets=; run_mode small 20000 806 1 4 0 0 0 0 ;;
  sets) run_mode mixed 3700 50 1 16 2 30 50 1200
        backup_target=0.60 other_targets=; run_mode small 20000 806 1 4 0 0 0 0 ;;
esac
if [ "$mode" = both ]; then
  {
    echo "== memory, full against quick (target: at most 10 % more)"
    for op in backup protected restore; do
      awk -v q="${peak[quick-$op]}" -v f="${peak[full-$op]}" -v n="$op" \
        'BEGIN { r = f / q; printf "%-34s %9.2f   %s\n", n, r, (r <= 1.10 ? "met" : "MISSED") }'
    done
  } | tee -a "$out"
fi
echo "written to $out"
