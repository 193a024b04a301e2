#!/usr/bin/env bash
# What peers and faults leave in Downloads, against the `skiffline --headless` given as APP,
# saving into a 1 GiB ext4 made for each phase (a loop file; a tmpfs of as many inodes where
# loop devices cannot be had):
#   flood     sessions of FILES empty files, each under a chain of DEPTH new folders (1,008 of
#             64 take 65,520 inodes, all that a 1 GiB ext4 has), uploaded one after another;
#             then one normal 4 KiB file. Per session, the answers and the time they took; the
#             answer to the normal file; the inodes and megabytes used and free.
#   cancel    a session of CANCEL_FILES files of 1 MiB under CANCEL_DEPTH new folders each, all
#             begun, then cancelled by their sender: the folders and partial files left.
#   readonly  the app run as nobody; an upload begun, its folder made read-only, its connection
#             cut: the partial files left, their sizes, and the warning the app logged.
#   sweep     a partial file a crashed run left, whose change time is a year ahead (the clock
#             was set back since; set with debugfs before the file system is mounted): is it
#             still there once the app has started?
# Figures, not assertions: it exits 0 unless the set-up fails.
#
# Run as root: bench/save_faults.sh. It re-runs itself in a private network and mount namespace
# (only lo: the app's announcements go nowhere), where the app runs with a HOME and a Downloads
# of its own, which vanish with the namespace. Every loop is bounded; only the apps it started
# are stopped, by PID.
#
# Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/skiffline), SKIFFLINE_BUILD_DIR (build),
# PHASES (flood cancel readonly sweep), SESSIONS (8), FILES (1008), DEPTH (64), SIZE (1G),
# CANCEL_FILES (20), CANCEL_DEPTH (8), KEEP_WORK (unset: the work folder goes)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
PHASES=${PHASES:-flood cancel readonly sweep}
SESSIONS=${SESSIONS:-8}
FILES=${FILES:-1008}
DEPTH=${DEPTH:-64}
SIZE=${SIZE:-1G}
CANCEL_FILES=${CANCEL_FILES:-20}
CANCEL_DEPTH=${CANCEL_DEPTH:-8}
readonly PORT=53317 MAX_START_POLLS=300 POLL_SECONDS=0.1 MAX_STOP_POLLS=100 NOBODY=65534
readonly SENDER=$BENCH_DIR/save_faults.py
readonly OLD_PARTIAL=.skiffline-0123456789abcdef.part

log() { printf '[save-faults] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

if [[ ${FAULTS_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench makes namespaces and mounts"
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline, or set APP)"
  for tool in python3 curl unshare mkfs.ext4 debugfs setpriv df; do
    command -v "$tool" >/dev/null || die "needs $tool (scripts/setup.sh)"
  done
  exec env FAULTS_INSIDE=1 APP="$APP" unshare --net --mount --fork -- "$0" "$@"
fi

[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up

WORK=$(mktemp -d /tmp/skiffline-save-faults.XXXXXX)
chmod 755 "$WORK"
DL=$WORK/downloads
APP_PID=""
stop_app() {
  [[ -n $APP_PID ]] || return 0
  local try
  kill -TERM "$APP_PID" 2>/dev/null || true
  for ((try = 0; try < MAX_STOP_POLLS; try++)); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep "$POLL_SECONDS"
  done
  kill -KILL "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}
cleanup() {
  set +e
  stop_app
  umount -q "$DL" 2>/dev/null
  umount -q "$WORK/home" 2>/dev/null
  [[ -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

usage() {
  df --output=itotal,iused,iavail,used,avail -B1M "$DL" | tail -n 1 |
    awk '{ printf "inodes %d of %d used (%d free); %d MB used, %d MB free", $2, $1, $3, $4, $5 }'
}

# A fresh file system, made and (unless $1 is "unmounted") mounted as Downloads; sets KIND.
fresh_downloads() {
  umount -q "$DL" 2>/dev/null || true
  rm -f "$WORK/disk.img"
  truncate -s "$SIZE" "$WORK/disk.img"
  mkfs.ext4 -q -F "$WORK/disk.img"
  [[ ${1:-} == unmounted ]] && return 0
  if mount -o loop "$WORK/disk.img" "$DL" 2>/dev/null; then
    KIND="ext4 of $SIZE"
  else
    rm -f "$WORK/disk.img"
    mount -t tmpfs -o "size=$SIZE,nr_inodes=65536" skiffline-save-faults "$DL"
    KIND="tmpfs of $SIZE, 65536 inodes (no loop device)"
  fi
}

# Starts the app saving into Downloads, as root or (with $1 = nobody) as nobody; sets APP_PID.
start_app() {
  local home=$WORK/home/$1 try code=""
  local as=()
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  if [[ $1 == nobody ]]; then
    chown -R "$NOBODY:$NOBODY" "$home" "$DL"
    as=(setpriv --reuid="$NOBODY" --regid="$NOBODY" --clear-groups --)
  fi
  "${as[@]}" env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
    "$APP" --headless --destination "$DL" >"$WORK/app.log" 2>&1 &
  APP_PID=$!
  for ((try = 0; try < MAX_START_POLLS; try++)); do
    kill -0 "$APP_PID" 2>/dev/null || die "the app ended at start: $(tail -n 5 "$WORK/app.log")"
    code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 2 \
      "https://127.0.0.1:$PORT/api/skiffline/v2/info" 2>/dev/null || true)
    [[ $code == 200 ]] && return 0
    sleep "$POLL_SECONDS"
  done
  die "the app did not answer within $((MAX_START_POLLS / 10)) s"
}

folders_left() { find "$DL" -mindepth 1 -type d -not -path '*/lost+found*' | wc -l; }
partials_left() { find "$DL" -name '.skiffline-*.part' -printf '%P (%s bytes) '; }
partial_count() { find "$DL" -name '.skiffline-*.part' | wc -l; }

flood() {
  fresh_downloads
  start_app root
  echo "flood: $APP on a $KIND; before: $(usage)"
  python3 "$SENDER" --port "$PORT" --sessions "$SESSIONS" --files "$FILES" --depth "$DEPTH" flood
  echo "flood: after: $(usage); 'No space left' in the log: $(grep -c 'No space left' "$WORK/app.log" || true)"
  stop_app
}

cancel() {
  fresh_downloads
  start_app root
  python3 "$SENDER" --port "$PORT" --files "$CANCEL_FILES" --depth "$CANCEL_DEPTH" cancel
  sleep 2 # the cut uploads end, and the session's folders are tidied, on the app's loop
  echo "cancel: $(folders_left) folders and $(partial_count) partial files left"
  stop_app
}

readonly_folder() {
  fresh_downloads
  mkdir -p "$DL/ro"
  start_app nobody
  python3 "$SENDER" --port "$PORT" --files 1 --read-only "$DL/ro" cut
  sleep 2
  echo "readonly: left in ro/: $(partials_left)"
  echo "readonly: warning: $(grep -h 'after a failed write' "$WORK/app.log" | sed 's/^.*\] //' | head -n 1)"
  chmod 755 "$DL/ro"
  stop_app
}

sweep() {
  fresh_downloads unmounted
  local image=$WORK/disk.img
  mkdir -p "$WORK/staging"
  mount -o loop "$image" "$WORK/staging" || {
    echo "sweep: skipped (no loop device)"
    return 0
  }
  echo "left by a crash" >"$WORK/staging/$OLD_PARTIAL"
  umount "$WORK/staging"
  local ahead
  ahead=$(date -u -d '+1 year' +%Y%m%d%H%M%S)
  debugfs -w -R "set_inode_field /$OLD_PARTIAL ctime $ahead" "$image" >/dev/null 2>&1
  mount -o loop "$image" "$DL"
  echo "sweep: before the start: $(stat -c '%n, changed %z' "$DL/$OLD_PARTIAL" | sed "s|$DL/||")"
  start_app root
  sleep 2 # the sweep runs on a thread of its own at start
  if [[ -e $DL/$OLD_PARTIAL ]]; then echo "sweep: still there after the start"; else echo "sweep: removed at the start"; fi
  stop_app
}

mkdir -p "$WORK/home" "$DL"
mount -t tmpfs -o size=64m,mode=755 skiffline-save-faults-home "$WORK/home"
for phase in $PHASES; do
  case $phase in
    flood) flood ;;
    cancel) cancel ;;
    readonly) readonly_folder ;;
    sweep) sweep ;;
    *) die "no phase $phase (flood cancel readonly sweep)" ;;
  esac
done
