#!/usr/bin/env bash
# How long `vesk-backup-cli ls` takes and how much memory it needs for a
# backup of many files, plain and protected:
#   bench/listing-bench.sh [FILES] [RUNS]
# FILES tiny documents (0-1 KiB, 100 000 by default) in FILES/100 folders are
# backed up once plain and once protected onto a tmpfs card; then each of
# these is timed RUNS times (5 by default), alternating, with GNU time (wall
# time and peak resident memory; the median is printed): ls of the whole
# backup to /dev/null, ls --json, and ls of one folder. The listing is read
# from the archives' central directories: nothing is extracted. Every line of
# ls is checked once against the files backed up.
# The data and the card are tmpfs mounts in a private mount namespace (as
# root, or as a plain user in a user namespace), so nothing outside /tmp is
# touched. KP_BUILD names the build directory (default build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
files="${1:-100000}"
runs="${2:-5}"
build="$(cd "${KP_BUILD:-$root/build}" && pwd)"
cli="$build/bin/vesk-backup-cli"
[ -x "$cli" ] || { echo "$0: build $cli first (scripts/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$0: needs GNU time (apt-get install time)" >&2; exit 1; }

if [ -z "${KP_BENCH_INSIDE:-}" ]; then
  export KP_BENCH_INSIDE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private "$0" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
fi

work="$(mktemp -d /tmp/kp-listing-bench.XXXXXX)"
trap 'cd /; umount -R "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
mount -t tmpfs -o size=2g,mode=0755 tmpfs "$work"
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/card" "$work/home/MyDocs" "$work/tmp"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount -t tmpfs -o size=1g tmpfs "$work/card"
rm -rf /etc/vesk-backup
mkdir -p /etc/vesk-backup/applications
echo '<backup-configuration/>' > /etc/vesk-backup/vesk-backup.conf
echo '<backup-configuration><locations/></backup-configuration>' \
  > /etc/vesk-backup/applications/bench.conf
printf 'bench-password\n' > "$work/password"
export HOME="$work/home" MYDOCSDIR="$work/home/MyDocs" MMC_MOUNTPOINT="$work/card"
export BACKUP_TMP="$work/tmp" VESK_BACKUP_DONT_SEND_REBOOT=1 INSTALLHOME="$work/install"
unset INTERNAL_MMC_MOUNTPOINT DBUS_SESSION_BUS_ADDRESS

echo "making $files documents" >&2
awk -v count="$files" -v dir="$MYDOCSDIR/notes" 'BEGIN {
  srand(5)
  for (f = 0; f < count; f++) {
    d = sprintf("%s/%04d", dir, f % (count / 100 > 0 ? int(count / 100) : 1))
    if (!(d in made)) { system("mkdir -p " d); made[d] = 1 }
    file = sprintf("%s/note-%06d.txt", d, f)
    size = int(rand() * 1024); text = ""
    while (length(text) < size) text = text "note "
    printf "%s", substr(text, 1, size) > file; close(file)
  }
}'
"$cli" backup plain --categories documents </dev/null >/dev/null
"$cli" backup protected --categories documents --password-file "$work/password" </dev/null >/dev/null

# Each line names a file that was backed up, with its size.
"$cli" ls plain > "$work/listed"
find "$MYDOCSDIR" -type f -printf 'documents\t%s\t%p\n' | sort > "$work/files"
cut -f1,2,4 "$work/listed" | sort | cmp -s - "$work/files" ||
  { echo "$0: ls does not list the files backed up" >&2; exit 1; }
[ "$(wc -l < "$work/listed")" -eq "$files" ] || { echo "$0: wrong number of lines" >&2; exit 1; }

folder="$MYDOCSDIR/notes/0007"
declare -A seconds memory
measure() { # label command...
  local label="$1"; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" </dev/null >/dev/null
  read -r s m < "$work/time"
  seconds[$label]+="$s "; memory[$label]+="$m "
}
for _ in $(seq "$runs"); do
  measure "ls, plain" "$cli" ls plain
  measure "ls, protected" "$cli" ls protected --password-file "$work/password"
  measure "ls --json, plain" "$cli" ls plain --json
  measure "ls of one folder, plain" "$cli" ls plain "$folder"
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

card_size=$(du -sb "$work/card/backups/plain" | cut -f1)
printf '%d files, plain backup %s MB on the card, median of %d runs\n' "$files" \
  "$(awk -v b="$card_size" 'BEGIN { printf "%.1f", b / 1e6 }')" "$runs"
printf '| what | wall time | peak memory |\n|---|---|---|\n'
for label in "ls, plain" "ls, protected" "ls --json, plain" "ls of one folder, plain"; do
  s=$(echo "${seconds[$label]}" | median)
  m=$(echo "${memory[$label]}" | median)
  printf '| %s | %.2f s | %s MiB |\n' "$label" "$s" "$(awk -v k="$m" 'BEGIN { printf "%.1f", k / 1024 }')"
done
