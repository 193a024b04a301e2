#!/usr/bin/env bash
# Installs what is missing, builds, and starts Skiffline.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR"
if [[ ! -x "$BUILD_DIR/src/skiffline" ]]; then
  echo "The application is not built yet." >&2
  exit 1
fi
exec "$BUILD_DIR/src/skiffline" "$@"
