#!/usr/bin/env bash
# Folders as an inode flood: a sender offers sessions of empty files, each under a chain of
# DEPTH new folders (1,008 files of 64 folders take 65,520 inodes, all that a 1 GiB ext4 has),
# and uploads them one after another; then it sends one normal 4 KiB file. Against the
# `skiffline --headless` given as APP, saving into a 1 GiB ext4 made for the run (a loop file;
# a tmpfs of as many inodes where loop devices cannot be had).
#
# Prints, per session, the answers to its uploads and the time they took; then the answer to the
# normal file, and the file system's inodes and megabytes used and free. Figures, not
# assertions: it exits 0 unless the set-up fails.
#
# Run as root: bench/folder_flood.sh. It re-runs itself in a private network and mount
# namespace (only lo: the app's announcements go nowhere), where the app runs with a HOME and a
# Downloads of its own, which vanish with the namespace. Every loop is bounded; only the app it
# started is stopped, by PID.
#
# Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/skiffline), SKIFFLINE_BUILD_DIR (build),
# SESSIONS (8), FILES (1008), DEPTH (64), SIZE (1G), KEEP_WORK (unset: the work folder goes)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
SESSIONS=${SESSIONS:-8}
FILES=${FILES:-1008}
DEPTH=${DEPTH:-64}
SIZE=${SIZE:-1G}
readonly PORT=53317 MAX_START_POLLS=300 POLL_SECONDS=0.1 MAX_STOP_POLLS=100

log() { printf '[folder-flood] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

if [[ ${FLOOD_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench makes namespaces and mounts"
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline, or set APP)"
  for tool in python3 curl unshare mkfs.ext4 df; do
    command -v "$tool" >/dev/null || die "needs $tool (scripts/setup.sh)"
  done
  exec env FLOOD_INSIDE=1 APP="$APP" unshare --net --mount --fork -- "$0" "$@"
fi

[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up

WORK=$(mktemp -d /tmp/skiffline-folder-flood.XXXXXX)
APP_PID=""
cleanup() {
  set +e
  if [[ -n $APP_PID ]]; then
    kill -TERM "$APP_PID" 2>/dev/null
    for ((try = 0; try < MAX_STOP_POLLS; try++)); do
      kill -0 "$APP_PID" 2>/dev/null || break
      sleep "$POLL_SECONDS"
    done
    kill -KILL "$APP_PID" 2>/dev/null
    wait "$APP_PID" 2>/dev/null
  fi
  umount -q "$WORK/downloads" 2>/dev/null
  umount -q "$WORK/home" 2>/dev/null
  [[ -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/home" "$WORK/downloads"
mount -t tmpfs -o size=64m skiffline-flood-home "$WORK/home"
truncate -s "$SIZE" "$WORK/disk.img"
mkfs.ext4 -q -F "$WORK/disk.img"
if mount -o loop "$WORK/disk.img" "$WORK/downloads" 2>/dev/null; then
  KIND="ext4 of $SIZE"
else
  rm -f "$WORK/disk.img"
  mount -t tmpfs -o "size=$SIZE,nr_inodes=65536" skiffline-flood "$WORK/downloads"
  KIND="tmpfs of $SIZE, 65536 inodes (no loop device)"
fi

usage() {
  df --output=itotal,iused,iavail,used,avail -B1M "$WORK/downloads" | tail -n 1 |
    awk '{ printf "inodes %d of %d used (%d free); %d MB used, %d MB free", $2, $1, $3, $4, $5 }'
}

mkdir -p "$WORK/home/runtime"
chmod 700 "$WORK/home/runtime"
HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/home/runtime" \
  "$APP" --headless --destination "$WORK/downloads" >"$WORK/app.log" 2>&1 &
APP_PID=$!
for ((try = 0; try < MAX_START_POLLS; try++)); do
  kill -0 "$APP_PID" 2>/dev/null || die "the app ended at start: $(tail -n 5 "$WORK/app.log")"
  code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 2 \
    "https://127.0.0.1:$PORT/api/skiffline/v2/info" 2>/dev/null || true)
  [[ $code == 200 ]] && break
  sleep "$POLL_SECONDS"
done
[[ $code == 200 ]] || die "the app did not answer within $((MAX_START_POLLS / 10)) s"

log "$APP on a $KIND; before: $(usage)"
python3 "$BENCH_DIR/folder_flood.py" --port "$PORT" --sessions "$SESSIONS" --files "$FILES" \
  --depth "$DEPTH"
echo "after: $(usage)"
echo "app: $(kill -0 "$APP_PID" 2>/dev/null && echo alive || echo gone);" \
  "'No space left' in its log: $(grep -c 'No space left' "$WORK/app.log" || true)"
