#!/usr/bin/env bash
# `skiffline send` of one folder of FILES empty files, offered under names of NAME_LENGTH
# characters with the folder's ("d/scan-1-------.dat"; 100,000 of 22 make an offer of about
# 16.8 MB), to `skiffline --headless` on loopback, in a private network and mount namespace made
# for the run: the sender's last lines, its exit status and time, and how many files arrived.
# Figures, not assertions.
#
# Run as root: bench/big_offer_send.sh. Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/
# skiffline), SKIFFLINE_BUILD_DIR (build), RECEIVER_APP (APP: another build for the receiver, to
# see what the sender says to one that refuses the offer), FILES (100000), NAME_LENGTH (22),
# SEND_SECONDS (300).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
FILES=${FILES:-100000}
NAME_LENGTH=${NAME_LENGTH:-22}
SEND_SECONDS=${SEND_SECONDS:-300}
RECEIVER_APP=${RECEIVER_APP:-$APP}
readonly PORT=53317 MAX_START_POLLS=300

log() { printf '[big-offer] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

if [[ ${BIG_OFFER_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench makes a network namespace"
  [[ -x $APP ]] || die "$APP is missing"
  exec env BIG_OFFER_INSIDE=1 APP="$APP" RECEIVER_APP="$RECEIVER_APP" unshare --net --mount --fork -- "$0" "$@"
fi
[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up

WORK=$(mktemp -d /tmp/skiffline-big-offer.XXXXXX)
RECEIVER_PID=""
cleanup() {
  set +e
  if [[ -n $RECEIVER_PID ]]; then
    kill -TERM "$RECEIVER_PID" 2>/dev/null
    wait "$RECEIVER_PID" 2>/dev/null
  fi
  umount -q "$WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT
mount -t tmpfs -o size=2G,nr_inodes=1000000 skiffline-big-offer "$WORK"
mkdir -p "$WORK/receiver/Downloads" "$WORK/sender" "$WORK/d"

# The names: a running number padded to NAME_LENGTH (with "d/" and the extension).
(cd "$WORK/d" && python3 - "$FILES" "$NAME_LENGTH" <<'PY'
import sys
count, length = int(sys.argv[1]), int(sys.argv[2])
for i in range(count):
    stem = f"scan-{i}"
    open(stem + "-" * (length - len(stem) - 6) + ".dat", "w").close()
PY
)

HOME=$WORK/receiver "$RECEIVER_APP" --headless --destination "$WORK/receiver/Downloads" \
  >"$WORK/receiver.log" 2>&1 &
RECEIVER_PID=$!
for ((try = 0; try < MAX_START_POLLS; try++)); do
  curl -sk -o /dev/null "https://127.0.0.1:$PORT/api/skiffline/v2/info" && break
  sleep 0.1
done

started=$(date +%s.%N)
status=0
HOME=$WORK/sender timeout "$SEND_SECONDS" "$APP" send --to "127.0.0.1:$PORT" "$WORK/d" \
  >"$WORK/send.out" 2>&1 || status=$?
seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
arrived=$(find "$WORK/receiver/Downloads" -type f | wc -l)
echo "skiffline send of $FILES files with names of $NAME_LENGTH characters ($APP to $RECEIVER_APP)"
echo "  sender's last lines:"
tail -n 3 "$WORK/send.out" | sed 's/^/    /'
echo "  exit status $status after $(printf '%.1f' "$seconds") s; files arrived: $arrived of $FILES"
