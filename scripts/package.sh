#!/usr/bin/env bash
# Builds the Debian package skiffline_<version>_amd64.deb with CPack from the build tree that
# run.sh and test.sh use, and prints its path. Install it with
#   apt install ./skiffline_<version>_amd64.deb
#
# Settings (environment): SKIFFLINE_BUILD_DIR (build), SKIFFLINE_PACKAGE_DIR (where the .deb
# goes; the repository's top folder), SKIFFLINE_SKIP_SETUP=1 (do not look for missing Debian
# packages, e.g. with no network).
set -euo pipefail
cd "$(dirname "$0")/.."

[[ ${SKIFFLINE_SKIP_SETUP:-0} == 1 ]] || scripts/setup.sh

BUILD_DIR=${SKIFFLINE_BUILD_DIR:-build}
PACKAGE_DIR=$(realpath -m "${SKIFFLINE_PACKAGE_DIR:-.}")
cmake -S . -B "$BUILD_DIR" -G Ninja -DSKIFFLINE_BUILD_APP=ON >/dev/null
cmake --build "$BUILD_DIR" --target skiffline skiffline-window skiffline_package_files

mkdir -p "$PACKAGE_DIR"
STAGING=$(mktemp -d "${TMPDIR:-/tmp}/skiffline-cpack-XXXXXX")
trap 'rm -rf "$STAGING"' EXIT
# CPack writes every file of the package as root's, whoever builds it.
(cd "$BUILD_DIR" && cpack -G DEB -B "$STAGING" >"$STAGING/cpack.log" 2>&1) || {
  cat "$STAGING/cpack.log" >&2
  exit 1
}
deb=$(find "$STAGING" -maxdepth 1 -name 'skiffline_*.deb' -print -quit)
[[ -n $deb ]] || { echo "cpack made no package; its log:" >&2; cat "$STAGING/cpack.log" >&2; exit 1; }
mv -f "$deb" "$PACKAGE_DIR/"
echo "$PACKAGE_DIR/$(basename "$deb")"
