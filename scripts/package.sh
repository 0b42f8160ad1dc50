#!/usr/bin/env bash
# Builds the Debian package from the tree's tracked files (as a clean clone
# has them, with their changes), checks it with lintian and prints the path
# of the .deb. Installs the packaging tools it needs (only what is missing).
#   [JOBS=N] scripts/package.sh [OUTPUT_DIR]   (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential debhelper dpkg-dev fakeroot lintian desktop-file-utils
  cmake pkg-config gettext libglib2.0-dev libgtk2.0-dev libgsf-1-dev
  libssl-dev libxml2-dev libgconf2-dev zlib1g-dev
)
scripts/install-packages.sh "${PACKAGES[@]}"

out="$(realpath -m "${1:-build-package}")"
version="$(dpkg-parsechangelog -S Version)"
source="$out/vesk-backup-$version"
rm -rf "$out"
mkdir -p "$source"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$source"

(cd "$source" && dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}") >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  echo "package.sh: the build failed, see $out/build.log" >&2
  exit 1
}
deb="$(ls "$out"/vesk-backup_"${version}"_*.deb)"
# Errors fail the build; the warnings kept are explained in docs/PACKAGING.md.
lintian --fail-on error "$out"/vesk-backup_"${version}"_*.changes >&2
echo "$deb"
