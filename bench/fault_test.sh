#!/usr/bin/env bash
# Fault runs against the real receive server (bench/skiffline_bench_server) on loopback, each
# printing what happened and PASS or FAIL:
#   disk-full      the destination is a small tmpfs that fills up mid-upload: the upload is
#                  refused, no partial file is left, the session closes, the next one works;
#   sender-gone    the sender is killed mid-upload: the upload fails, nothing partial remains,
#                  the unfinished session is left to the idle rule (10 min; FAULT_WAIT_IDLE=1
#                  waits for it);
#   read-only      the destination becomes read-only during a session: the file fails and the
#                  log says why;
#   folder-removed the destination folder is removed mid-upload: the file fails (it must not
#                  be reported saved when it no longer exists) and the log says why.
#
# Run as root: bench/fault_test.sh. It re-runs itself in a private network and mount
# namespace (only lo exists; the tmpfs mounts vanish with it), starts only its own servers
# and stops them by PID. SKIFFLINE_BUILD_DIR picks the build holding the server (build).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
SERVER=$BUILD_DIR/bench/skiffline_bench_server
PORT=${FAULT_PORT:-58610}
readonly SMALL_TMPFS=8M BIG_MIB=24 SLOW_RATE=2M MAX_CURL_SECONDS=120

if [[ ${FAULT_INSIDE:-0} != 1 ]]; then
  [[ -x $SERVER ]] || { echo "missing $SERVER (cmake --build $BUILD_DIR --target skiffline_bench_server)"; exit 2; }
  exec env FAULT_INSIDE=1 SKIFFLINE_BUILD_DIR="$BUILD_DIR" unshare --net --mount --fork -- "$0" "$@"
fi
ip link set lo up
mount --make-rprivate /

WORK=$(mktemp -d /tmp/skiffline-fault.XXXXXX)
SERVER_PID=""
RESULTS=()
failures=0
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  umount -q "$WORK/fs" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
head -c 4096 /dev/urandom >"$WORK/small.bin"

verdict() {  # name ok(0/1) detail
  if [[ $2 == 0 ]]; then RESULTS+=("PASS  $1: $3"); else RESULTS+=("FAIL  $1: $3"); failures=1; fi
}

# Fresh tmpfs of the given size at $WORK/fs with the destination inside; server on it.
start_server() {
  umount -q "$WORK/fs" 2>/dev/null || true
  mkdir -p "$WORK/fs"
  mount -t tmpfs -o "size=$1" tmpfs "$WORK/fs"
  DEST=$WORK/fs/dest
  mkdir -p "$DEST"
  LOG=$WORK/server-$2.log
  "$SERVER" --port "$PORT" --destination "$DEST" >"$LOG" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do grep -q ready "$LOG" && return; sleep 0.1; done
  echo "server did not start"; cat "$LOG"; exit 1
}
stop_server() { kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }

URL=https://127.0.0.1:$PORT/api/skiffline/v2
# prepare <size> <count>: prints the answer body, or "HTTP <code>" when refused.
prepare() {
  local files="" i
  for ((i = 0; i < $2; i++)); do
    files+="${files:+,}\"f$i\":{\"id\":\"f$i\",\"fileName\":\"file$i.bin\",\"size\":$1,\"fileType\":\"application/octet-stream\"}"
  done
  local out code
  out=$(curl -sS -k --max-time 30 -w '\n%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "{\"info\":{\"alias\":\"fault\",\"fingerprint\":\"x\"},\"files\":{$files}}" "$URL/prepare-upload")
  code=${out##*$'\n'}
  if [[ $code == 200 ]]; then printf '%s' "${out%$'\n'*}"; else printf 'HTTP %s' "$code"; fi
}
upload_url() {  # answer fileId
  local session token
  session=$(sed -E 's/.*"sessionId":"([^"]+)".*/\1/' <<<"$1")
  token=$(sed -E "s/.*\"$2\":\"([^\"]+)\".*/\\1/" <<<"$1")
  printf '%s/upload?sessionId=%s&fileId=%s&token=%s' "$URL" "$session" "$2" "$token"
}
upload() {  # answer fileId file [curl options...]: prints "<code> <body>"
  local url; url=$(upload_url "$1" "$2")
  curl -sS -k --max-time "$MAX_CURL_SECONDS" -H 'Expect:' -X POST -T "$3" "${@:4}" \
    -w ' %{http_code}' -o "$WORK/answer" "$url" 2>/dev/null | tr -d ' ' || true
  printf ' %s' "$(cat "$WORK/answer" 2>/dev/null)"
}
files_in() { find "$1" -type f 2>/dev/null | wc -l; }

# ---- disk full -------------------------------------------------------------------------------
start_server "$SMALL_TMPFS" disk-full
answer=$(prepare $((BIG_MIB * 1024 * 1024)) 1)
result=$(upload "$answer" f0 "$WORK/big.bin")
left=$(files_in "$DEST")
used=$(df --output=used -k "$WORK/fs" | tail -1 | tr -d ' ')
next=$(prepare 4096 1)
nextResult=""
[[ $next != HTTP* ]] && nextResult=$(upload "$next" f0 "$WORK/small.bin")
landed=$(find "$DEST" -type f -name 'file0*.bin' -exec cmp -s {} "$WORK/small.bin" \; -print | wc -l)
echo "disk-full: upload -> $result; files left $left; tmpfs used ${used} KiB; next session -> ${nextResult:-$next}, intact copies $landed"
grep -E 'FileSaver|Receive' "$LOG" | grep -iE 'space|fail|error' | head -3 | sed 's/^/  log: /'
ok=1; [[ $result != 200* && $left == 0 && ${nextResult%% *} == 200 && $landed == 1 ]] && ok=0
verdict disk-full $ok "upload ${result%% *}, partial files $left, next session ${nextResult%% *}"
stop_server

# ---- sender gone mid-upload ------------------------------------------------------------------
start_server 256M sender-gone
answer=$(prepare $((BIG_MIB * 1024 * 1024)) 2)
url=$(upload_url "$answer" f0)
curl -sS -k --max-time "$MAX_CURL_SECONDS" -H 'Expect:' -X POST -T "$WORK/big.bin" \
  --limit-rate "$SLOW_RATE" -o /dev/null "$url" 2>/dev/null &
CURL_PID=$!
sleep 2
during=$(files_in "$DEST")
kill -9 "$CURL_PID"; wait "$CURL_PID" 2>/dev/null || true
gone=1
for _ in $(seq 50); do [[ $(files_in "$DEST") == 0 ]] && { gone=0; break; }; sleep 0.1; done
blocked=$(prepare 4096 1)
echo "sender-gone: files while sending $during; after the kill $(files_in "$DEST"); new prepare -> ${blocked:0:40}"
grep -E 'Receive|FileSaver' "$LOG" | grep -iE 'fail|error|broke' | head -3 | sed 's/^/  log: /'
if [[ ${FAULT_WAIT_IDLE:-0} == 1 ]]; then
  sleep 610
  later=$(prepare 4096 1)
  echo "sender-gone: after the idle time a new prepare -> ${later:0:40}"
  [[ $later == HTTP* ]] && gone=1
fi
verdict sender-gone $gone "partial files after the kill $(files_in "$DEST"); session still held: ${blocked:0:8}"
stop_server

# ---- destination read-only during a session --------------------------------------------------
start_server 64M read-only
answer=$(prepare 4096 2)
first=$(upload "$answer" f0 "$WORK/small.bin")
mount -o remount,ro "$WORK/fs"
second=$(upload "$answer" f1 "$WORK/small.bin")
mount -o remount,rw "$WORK/fs"
line=$(grep -iE 'read-only' "$LOG" | head -1)
echo "read-only: first upload -> $first; after remount read-only -> $second"
echo "  log: ${line:-<no line naming the cause>}"
ok=1; [[ ${first%% *} == 200 && ${second%% *} != 200 && -n $line ]] && ok=0
verdict read-only $ok "second upload ${second%% *}, log names the cause: $([[ -n $line ]] && echo yes || echo no)"
stop_server

# ---- destination removed mid-upload ----------------------------------------------------------
start_server 256M folder-removed
answer=$(prepare $((BIG_MIB * 1024 * 1024)) 1)
url=$(upload_url "$answer" f0)
curl -sS -k --max-time "$MAX_CURL_SECONDS" -H 'Expect:' -X POST -T "$WORK/big.bin" \
  --limit-rate 8M -o "$WORK/answer" -w '%{http_code}' "$url" >"$WORK/code" 2>/dev/null &
CURL_PID=$!
sleep 1
rm -rf "$DEST"
wait "$CURL_PID" || true
code=$(cat "$WORK/code")
echo "folder-removed: upload -> $code $(cat "$WORK/answer"); files left $(files_in "$WORK/fs")"
line=$(grep -iE 'removed while' "$LOG" | head -1)
echo "  log: ${line:-<no line naming the cause>}"
ok=1; [[ $code != 200 && $(files_in "$WORK/fs") == 0 && -n $line ]] && ok=0
verdict folder-removed $ok "upload $code, log names the cause: $([[ -n $line ]] && echo yes || echo no)"
stop_server

echo
echo "Fault run summary"
printf '  %s\n' "${RESULTS[@]}"
exit $failures
