#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need (only
# what is missing), then configures and builds the tree.
#   scripts/setup.sh [BUILD_DIR [extra cmake arguments...]]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config googletest libgtest-dev
  libglib2.0-dev libgtk2.0-dev libgsf-1-dev libssl-dev libxml2-dev
  libgconf2-dev gconf2 dbus dbus-x11 gettext shared-mime-info
  xvfb xauth xdotool imagemagick x11-utils zip unzip sudo time util-linux zlib1g-dev libdeflate-dev
  faketime systemd strace
  locales
  at-spi2-core libatk-adaptor libgail-common python3-pyatspi
)

scripts/install-packages.sh "${PACKAGES[@]}"

build="${1:-build}"
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
