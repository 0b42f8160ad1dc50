#!/usr/bin/env bash
# The application's main job: builds vesk-backup and runs it on a memory card
# and a documents folder made for the demo below /tmp.
#
#   scripts/demo.sh         the application. With a display ($DISPLAY) a person
#                           uses its window: back up, change a file, restore,
#                           answer the questions; closing the window ends the
#                           demo. Without one it runs under Xvfb and is driven
#                           through the accessibility bus as a person would,
#                           with a screenshot of every step.
#   scripts/demo.sh --cli   the same engine through vesk-backup-cli.
#
# The card must be a mount of its own and /etc/vesk-backup must hold the
# demo's location files, so the demo runs in a private mount namespace: as
# root directly, as another user inside a user namespace. It uses private
# D-Bus buses, and removes what it made when it ends; the host outside /tmp
# is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=window
case "${1:-}" in
  "") ;;
  --cli) mode=cli ;;
  *) echo "usage: $0 [--cli]" >&2; exit 2 ;;
esac

scripts/setup.sh build
echo "== build/bin/vesk-backup --version"
build/bin/vesk-backup --version

cleanup() {
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cd /
  umount -R "$demo" 2>/dev/null || true
  rm -rf "$demo"
}

show() {
  echo
  echo "== $*"
  "$@" || echo "(exit status $?)"
}

# The demo card, documents, location files and device-script stand-ins, and
# private buses; everything lives below $demo.
make_world() {
  demo="$(mktemp -d /tmp/vesk-backup-demo.XXXXXX)"
  trap cleanup EXIT
  mount -t tmpfs -o size=256m,mode=0755 tmpfs "$demo"
  mkdir -p "$demo/card" "$demo/etc-upper" "$demo/etc-work" "$demo/tmp" "$demo/install"
  mount -t tmpfs -o size=64m,mode=0755 tmpfs "$demo/card"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$demo/etc-upper,workdir=$demo/etc-work" /etc
  rm -rf /etc/vesk-backup
  mkdir -p /etc/vesk-backup/applications
  echo '<backup-configuration/>' > /etc/vesk-backup/vesk-backup.conf
  cat > /etc/vesk-backup/applications/demo.conf <<'EOF'
<backup-configuration><locations>
  <location type="dir" category="emails">$HOME/Mail</location>
  <location type="dir" category="contacts">$HOME/Contacts</location>
</locations></backup-configuration>
EOF
  # The device scripts that a restore calls, as do-nothing stand-ins.
  mkdir -p /etc/vesk /etc/vesk-af-init
  printf '#!/bin/sh\nexit 0\n' > /etc/vesk/vesk-addressbook-stop.sh
  printf '#!/bin/sh\nexit 0\n' > /etc/vesk-af-init/gconf-daemon.sh
  chmod 755 /etc/vesk/vesk-addressbook-stop.sh /etc/vesk-af-init/gconf-daemon.sh
  export HOME="$demo/home" MYDOCSDIR="$demo/home/MyDocs" MMC_MOUNTPOINT="$demo/card"
  export BACKUP_TMP="$demo/tmp" INSTALLHOME="$demo/install" VESK_BACKUP_DONT_SEND_REBOOT=1
  export KELTOR_HELP_DIR="$PWD/data/help"
  unset INTERNAL_MMC_MOUNTPOINT
  if command -v dbus-daemon >/dev/null; then
    for bus in SESSION SYSTEM; do
      read -r address pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
      bg_pids+=("$pid")
      export "DBUS_${bus}_BUS_ADDRESS=$address"
    done
    dbus-monitor --address "$DBUS_SESSION_BUS_ADDRESS" "type='signal',interface='com.fenra.backup'" \
      > "$demo/signals" 2>/dev/null &
    bg_pids+=("$!")
  else
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$demo/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$demo/no-bus"
  fi

  mkdir -p "$HOME/Mail" "$HOME/Contacts" "$MYDOCSDIR/Photos"
  printf 'From: Ann\nSubject: Lunch\n\nSee you at noon.\n' > "$HOME/Mail/inbox"
  printf 'BEGIN:VCARD\nFN:Ann\nEND:VCARD\n' > "$HOME/Contacts/friends.vcf"
  printf 'Shopping: bread, milk, apples\n' > "$MYDOCSDIR/notes.txt"
  head -c 300000 /dev/urandom > "$MYDOCSDIR/Photos/beach.jpg"
  head -c 200000 /dev/urandom > "$MYDOCSDIR/Photos/sunset.jpg"
  echo
  echo "Demo card: $MMC_MOUNTPOINT; documents: $MYDOCSDIR"
}

demo_cli() {
  show "$cli" backup demo
  show "$cli" list
  show "$cli" verify demo
  sleep 0.5
  [ -s "$demo/signals" ] && { echo; echo "== D-Bus signals sent"; grep -oE 'member=backup_[a-z]+' "$demo/signals"; }

  echo
  echo "== the user changes notes.txt and deletes a photo"
  printf 'Shopping: nothing\n' > "$MYDOCSDIR/notes.txt"
  touch -d '+1 hour' "$MYDOCSDIR/notes.txt"
  rm "$MYDOCSDIR/Photos/beach.jpg"
  show "$cli" restore demo --on-conflict overwrite
  echo
  echo "== after the restore"
  ls -l "$MYDOCSDIR/Photos"
  echo "notes.txt: $(cat "$MYDOCSDIR/notes.txt")"
}

# A person at the display uses the window; the demo ends with it.
demo_person() {
  echo
  echo "== vesk-backup is open on $DISPLAY: make a backup, change a file in"
  echo "   $MYDOCSDIR, restore it. Close the window to end the demo."
  "$app" || echo "(exit status $?)"
}

# No display: Xvfb at the device's screen size, the accessibility bus, and a
# driver that uses the window through it as a screen reader would.
demo_driven() {
  Xvfb -displayfd 3 -screen 0 800x480x24 -nolisten tcp -noreset 3>"$demo/display" >/dev/null 2>&1 &
  bg_pids+=("$!")
  for _ in $(seq 300); do [ -s "$demo/display" ] && break; sleep 0.1; done
  local number
  number="$(head -n 1 "$demo/display")"
  [ -n "$number" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$number"
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  bg_pids+=("$!")
  GTK_MODULES=gail:atk-bridge "$app" >"$demo/app.log" 2>&1 &
  local app_pid=$!
  bg_pids+=("$app_pid")
  mkdir -p "$shots"
  local status=0
  /usr/bin/python3 "$PWD/scripts/demo-drive.py" "$app_pid" "$shots" || status=$?
  echo
  echo "Screenshots of every step: $shots"
  return $status
}

demo_inside() {
  make_world
  case "$mode" in
    cli) demo_cli ;;
    window)
      if [ -n "${DISPLAY:-}" ]; then demo_person; else demo_driven; fi ;;
  esac
}

if [ "$(id -u)" -eq 0 ]; then
  namespace=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --mount --propagation private)
else
  echo "The demo needs a private mount namespace: run it as root (sudo $0)," >&2
  echo "or enable user namespaces (sysctl kernel.unprivileged_userns_clone=1)." >&2
  exit 1
fi
# The X server's cookie stays where it is when the demo changes HOME.
[ -n "${DISPLAY:-}" ] && export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export mode cli="$PWD/build/bin/vesk-backup-cli" app="$PWD/build/bin/vesk-backup"
export shots="/tmp/vesk-backup-demo-screenshots.$(date +%Y%m%d-%H%M%S)"
"${namespace[@]}" bash -c "set -euo pipefail; bg_pids=(); $(declare -f cleanup show make_world demo_cli demo_person demo_driven demo_inside); demo_inside"
