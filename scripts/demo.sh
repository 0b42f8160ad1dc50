#!/usr/bin/env bash
# The application's main job on this machine: builds vesk-backup and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
echo "== build/bin/vesk-backup --version"
build/bin/vesk-backup --version
