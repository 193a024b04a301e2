#!/usr/bin/env bash
# Installs what is missing, builds, and starts Skiffline.
#
# The app announces itself on every network interface of this machine (UDP multicast and
# broadcast) and accepts files from every device that sends some: start it only on a
# network whose devices you trust.
#
# Run it as your own user: root is needed only to install missing packages, which
# scripts/setup.sh asks sudo for. The window never runs as root: a program that takes files
# from the network must not own the whole machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=${SKIFFLINE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DSKIFFLINE_BUILD_APP=ON >/dev/null
cmake --build "$BUILD_DIR" --target skiffline

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): start this from a desktop session." >&2
  exit 1
fi
if [[ $(id -u) -eq 0 ]]; then
  echo "Built, but not started as root: run scripts/run.sh as your own user (it uses sudo only to install packages)." >&2
  exit 1
fi
exec "$BUILD_DIR/src/skiffline" "$@"
