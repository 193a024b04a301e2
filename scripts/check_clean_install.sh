#!/usr/bin/env bash
# Installs the Debian package into a bare Debian 12, as a new user would, and runs it there:
# the window under Xvfb (it must come up, list a peer and open its "Send Files" dialog, with
# no QML or plugin error, and stop with 0 on SIGTERM), `skiffline` with no display, `--headless`
# (it answers /info and stops with 0 on SIGTERM) and `send`; then purges it and lists what is
# left. Prints PASS or FAIL per check and a summary; exits 1 when any check failed.
#
#   scripts/check_clean_install.sh [PACKAGE.deb]     (as root; builds the package when none is
#                                                     given, with scripts/package.sh)
#
# It is run by hand before a change to the package is called done, never by the test command:
# the first run downloads a bare bookworm (mmdebstrap --variant=apt) and about 130 MB of
# packages. Both are kept in the cache folder, so later runs download only what changed.
# Every program of the package runs in private network namespaces (only their own loopback),
# inside a fresh copy of the bare system that is deleted at the end.
#
# Settings (environment):
#   SKIFFLINE_CLEAN_CACHE        the cache folder (/var/cache/skiffline/clean-room): the bare
#                                system as a tar file and the packages apt downloaded
#   SKIFFLINE_CLEAN_OUTPUT       where the logs and screenshots go (clean-install/ here)
#   SKIFFLINE_CLEAN_RECOMMENDS=0 install without the package's Recommends (default 1, as apt
#                                does): proves its Depends alone open the window
#   SKIFFLINE_CLEAN_KEEP=1       keep the clean system's folder for a look afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/clean_room_lib.sh
source scripts/clean_room_lib.sh

SUITE=bookworm
SOURCES=("deb http://deb.debian.org/debian $SUITE main"
         "deb http://deb.debian.org/debian $SUITE-updates main"
         "deb http://deb.debian.org/debian-security $SUITE-security main")
CACHE=${SKIFFLINE_CLEAN_CACHE:-/var/cache/skiffline/clean-room}
OUT=$(realpath -m "${SKIFFLINE_CLEAN_OUTPUT:-clean-install}")
# What the check brings into the clean system for itself, after the package: the X server
# and a way to click. Anything of theirs that the window loads is reported.
CHECK_TOOLS=(xvfb xauth xdotool)
# What reads the package's firewall rules; installed for the check, never started.
FIREWALL_TOOLS=(firewalld ufw)
# The peer the window is shown, registering over HTTPS as a device on the network would.
PEER_ALIAS="Clean Room Peer"
SENT_TEXT="sent from a clean Debian 12"

[[ $(id -u) -eq 0 ]] || { echo "$0: run it as root (it makes namespaces and a chroot)" >&2; exit 2; }
for tool in mmdebstrap unshare nsenter chroot ip curl python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

deb=${1:-}
if [[ -z $deb ]]; then
  say "Building the package"
  deb=$(scripts/package.sh | tail -n 1)
fi
deb=$(realpath "$deb")
[[ -f $deb ]] || { echo "$0: no package at $deb" >&2; exit 2; }
# The last run's results go; nothing else in the folder, whatever it is.
mkdir -p "$OUT"
rm -f "$OUT"/*.log "$OUT"/*.xwd "$OUT"/*.png "$OUT"/packages-*.txt "$OUT/package-files.txt"

# --- the bare system ------------------------------------------------------------------------
bare="$CACHE/$SUITE-apt.tar"
mkdir -p "$CACHE/archives/partial"
# One check at a time: they share the cache, and apt its lock.
exec 9>"$CACHE/lock"
flock -n 9 || { echo "Waiting for the check already running with $CACHE"; flock 9; }
if [[ ! -f $bare ]]; then
  say "Making a bare Debian $SUITE in $bare (once; it is kept)"
  mmdebstrap --variant=apt --mode=root --format=tar "$SUITE" "$CACHE/$SUITE-apt.partial.tar" \
    "${SOURCES[@]}" >"$OUT/mmdebstrap.log" 2>&1 || { cat "$OUT/mmdebstrap.log" >&2; exit 1; }
  mv "$CACHE/$SUITE-apt.partial.tar" "$bare"
fi
ROOT=$(mktemp -d /var/tmp/skiffline-clean-root-XXXXXX)
trap 'leave_clean_room' EXIT
tar -C "$ROOT" -xf "$bare"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
add_user_to_root

# --- install, as a user of apt would -------------------------------------------------------
say "Installing $(basename "$deb") into the bare system"
cp "$deb" "$ROOT/tmp/"
open_room install host
recommends=()
[[ ${SKIFFLINE_CLEAN_RECOMMENDS:-1} == 1 ]] || recommends=(--no-install-recommends)
in_room install root apt-get update -q >"$OUT/apt-update.log" 2>&1
packages_of install >"$OUT/packages-bare.txt"
# apt install, as a user types it; it keeps what it downloaded for the next run.
if in_room install root apt -o APT::Keep-Downloaded-Packages=true install -y \
     "${recommends[@]}" "./tmp/$(basename "$deb")" >"$OUT/install.log" 2>&1; then
  result PASS "apt install ${recommends[*]:+${recommends[*]} }./$(basename "$deb"): $(install_figures "$OUT/install.log")"
else
  result FAIL "apt install failed; see $OUT/install.log"
  tail -n 20 "$OUT/install.log" >&2
  exit 1
fi
packages_of install >"$OUT/packages-installed.txt"
in_room install root dpkg -L skiffline >"$OUT/package-files.txt"
in_room install root apt-get install -y -q "${CHECK_TOOLS[@]}" >"$OUT/tools.log" 2>&1
packages_of install >"$OUT/packages-with-tools.txt"
comm -13 "$OUT/packages-installed.txt" "$OUT/packages-with-tools.txt" >"$OUT/packages-tools-only.txt"
close_room install

# --- the window ------------------------------------------------------------------------------
say "Opening the window under Xvfb"
open_room window private
check_window
close_room window

# --- no display, --headless, send -------------------------------------------------------------
say "Running skiffline with no display, --headless and send"
open_room headless private
check_no_display
check_headless_and_send
close_room headless

# --- the firewall rules -------------------------------------------------------------------------
say "Reading the firewall rules with firewalld's and ufw's own tools"
open_room install host
install_firewall_tools
close_room install
open_room firewall private
check_firewall_rules
close_room firewall

# --- purge -------------------------------------------------------------------------------------
say "Purging the package"
open_room install host
check_purge
close_room install
# The summary comes with the clean-up (leave_clean_room), however the check ends.
