#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite inside a private
# network namespace, so that no test ever sends a datagram off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=${SKIFFLINE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DSKIFFLINE_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR"

# Root can make a network namespace directly; anyone else goes through a user namespace.
if [[ $(id -u) -eq 0 ]]; then
  ISOLATE=(unshare --net --fork)
else
  ISOLATE=(unshare --user --map-root-user --net --fork)
fi
"${ISOLATE[@]}" -- bash -c "ip link set lo up && ctest --test-dir '$BUILD_DIR' --output-on-failure -j2 --timeout 600 $*"
