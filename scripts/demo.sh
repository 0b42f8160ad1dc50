#!/usr/bin/env bash
# The application's main job on this machine: builds vesk-backup and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
echo "== build/bin/vesk-backup --version"
build/bin/vesk-backup --version

# The rest shows a backup and a restore with build/bin/vesk-backup-cli, on a
# memory card and a documents directory made for the demo below /tmp. The card
# must be a mount of its own and /etc/vesk-backup must hold the demo's location
# files, so the demo runs in a private mount namespace: as root directly, as
# another user inside a user namespace. It needs no display and uses private
# D-Bus buses, so the host outside /tmp is left alone.
cleanup() {
  for pid in "${bus_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  cd /
  umount -R "$demo" 2>/dev/null || true
  rm -rf "$demo"
}

show() {
  echo
  echo "== $*"
  "$@" || echo "(exit status $?)"
}

demo_inside() {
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
  # In a user namespace sudo cannot run, and the demo's user is root already.
  if [ -n "${VESK_DEMO_USERNS:-}" ]; then
    mkdir -p "$demo/bin"
    printf '#!/bin/sh\nexec "$@"\n' > "$demo/bin/sudo"
    chmod 755 "$demo/bin/sudo"
    export PATH="$demo/bin:$PATH"
  fi

  export HOME="$demo/home" MYDOCSDIR="$demo/home/MyDocs" MMC_MOUNTPOINT="$demo/card"
  export BACKUP_TMP="$demo/tmp" INSTALLHOME="$demo/install" VESK_BACKUP_DONT_SEND_REBOOT=1
  unset INTERNAL_MMC_MOUNTPOINT DISPLAY
  if command -v dbus-daemon >/dev/null; then
    for bus in SESSION SYSTEM; do
      read -r address pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
      bus_pids+=("$pid")
      export "DBUS_${bus}_BUS_ADDRESS=$address"
    done
    dbus-monitor --address "$DBUS_SESSION_BUS_ADDRESS" "type='signal',interface='com.fenra.backup'" \
      > "$demo/signals" 2>/dev/null &
    bus_pids+=("$!")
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

if [ "$(id -u)" -eq 0 ]; then
  namespace=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --mount --propagation private)
  export VESK_DEMO_USERNS=1
else
  echo "The demo needs a private mount namespace: run it as root (sudo $0)," >&2
  echo "or enable user namespaces (sysctl kernel.unprivileged_userns_clone=1)." >&2
  exit 1
fi
export cli="$PWD/build/bin/vesk-backup-cli"
"${namespace[@]}" bash -c "set -euo pipefail; bus_pids=(); $(declare -f cleanup show demo_inside); demo_inside"
