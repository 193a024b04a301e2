#!/usr/bin/env bash
# Load run against the real receive server (bench/skiffline_bench_server) on loopback:
# a 256 MiB upload alone, then the same upload while 1,000 idle TLS connections and 200
# connections sending their header one byte a second are open (plus EXCESS plain
# connections beyond the server's connection cap). Prints both speeds and their ratio, what
# the server did with the hostile connections, and its peak RSS. Figures, not assertions:
# the machine is shared; the summary says whether the loaded upload kept half its speed.
#
# Run as root: bench/load_test.sh. It re-runs itself in a private network and mount
# namespace (only lo; the destination is a tmpfs that vanishes with it) and stops only the
# processes it started, by PID. SKIFFLINE_BUILD_DIR picks the build holding the server; its
# log is left in /tmp/skiffline-load-server.log.
# Settings: UPLOAD_MIB (256) IDLE (1000) SLOW (200) EXCESS (1000) LOAD_SECONDS (75) PORT (58620)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
SERVER=$BUILD_DIR/bench/skiffline_bench_server
UPLOAD_MIB=${UPLOAD_MIB:-256}
IDLE=${IDLE:-1000}
SLOW=${SLOW:-200}
EXCESS=${EXCESS:-1000}
LOAD_SECONDS=${LOAD_SECONDS:-75}
PORT=${PORT:-58620}
readonly MAX_CURL_SECONDS=300 FD_LIMIT=16384 SETTLE_SECONDS=40

if [[ ${LOAD_INSIDE:-0} != 1 ]]; then
  [[ -x $SERVER ]] || { echo "missing $SERVER (cmake --build $BUILD_DIR --target skiffline_bench_server)"; exit 2; }
  exec env LOAD_INSIDE=1 SKIFFLINE_BUILD_DIR="$BUILD_DIR" unshare --net --mount --fork -- "$0" "$@"
fi
ip link set lo up
mount --make-rprivate /
ulimit -n "$FD_LIMIT"

WORK=$(mktemp -d /tmp/skiffline-load.XXXXXX)
SERVER_PID="" LOAD_PID=""
cleanup() {
  [[ -n $LOAD_PID ]] && kill "$LOAD_PID" 2>/dev/null
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  cp "$WORK/server.log" /tmp/skiffline-load-server.log 2>/dev/null || true
  umount -q "$WORK/fs" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/fs"
mount -t tmpfs -o size=$((UPLOAD_MIB * 3 + 64))M tmpfs "$WORK/fs"
DEST=$WORK/fs/dest
mkdir -p "$DEST"
head -c $((UPLOAD_MIB * 1024 * 1024)) /dev/urandom >"$WORK/fs/upload.bin"
"$SERVER" --port "$PORT" --destination "$DEST" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q ready "$WORK/server.log" && break; sleep 0.1; done

URL=https://127.0.0.1:$PORT/api/skiffline/v2
# One upload through the real protocol; prints "<http code> <bytes per second>".
upload() {
  local answer session token
  answer=$(curl -sS -k --max-time 30 -H 'Content-Type: application/json' --data-binary \
    "{\"info\":{\"alias\":\"load\",\"fingerprint\":\"x\"},\"files\":{\"f\":{\"id\":\"f\",\"fileName\":\"$1.bin\",\"size\":$((UPLOAD_MIB * 1024 * 1024)),\"fileType\":\"application/octet-stream\"}}}" \
    "$URL/prepare-upload")
  session=$(sed -E 's/.*"sessionId":"([^"]+)".*/\1/' <<<"$answer")
  token=$(sed -E 's/.*"f":"([^"]+)".*/\1/' <<<"$answer")
  curl -sS -k --max-time "$MAX_CURL_SECONDS" -H 'Expect:' -X POST -T "$WORK/fs/upload.bin" \
    -o /dev/null -w '%{http_code} %{speed_upload}' \
    "$URL/upload?sessionId=$session&fileId=f&token=$token" || echo "000 0"
  rm -f "$DEST/$1.bin"
}
mib_s() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
open_connections() { ss -Htn state established "( sport = :$PORT )" | wc -l; }

read -r code1 speed1 <<<"$(upload alone)"
echo "alone:  HTTP $code1, $(mib_s "$speed1") MiB/s"

python3 "$BENCH_DIR/load_peers.py" --port "$PORT" --idle "$IDLE" --slow "$SLOW" \
  --excess "$EXCESS" --seconds "$LOAD_SECONDS" >"$WORK/load.out" 2>"$WORK/load.err" &
LOAD_PID=$!
for _ in $(seq 600); do grep -q ready "$WORK/load.out" && break; sleep 0.1; done
held=$(open_connections)
read -r code2 speed2 <<<"$(upload loaded)"
echo "loaded: HTTP $code2, $(mib_s "$speed2") MiB/s (server held $held connections when it began)"
# Past the 30 s header limit every hostile connection should be gone.
sleep "$SETTLE_SECONDS"
mid=$(open_connections)
wait "$LOAD_PID" || true
LOAD_PID=""
after=$(open_connections)
rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status")

ratio=$(awk -v a="$speed1" -v b="$speed2" 'BEGIN { printf "%.2f", (a > 0) ? b / a : 0 }')
echo
echo "Load run summary"
echo "  upload ${UPLOAD_MIB} MiB alone: $(mib_s "$speed1") MiB/s; under load: $(mib_s "$speed2") MiB/s; ratio $ratio ($(awk -v r="$ratio" 'BEGIN { print (r > 0.5) ? "above" : "NOT above" }') half)"
echo "  $(tail -1 "$WORK/load.out")"
echo "  connections open at the server: $held when the loaded upload began, $mid ${SETTLE_SECONDS}s later, $after at the end"
echo "  server peak RSS (VmHWM): $((rss / 1024)) MiB"
[[ -s $WORK/load.err ]] && sed 's/^/  load generator: /' "$WORK/load.err" | tail -3
exit 0
