#!/usr/bin/env bash
# Start-up benchmark of the whole app, in two private network namespaces joined by a veth pair.
#
#   A: exec of the first instance -> its server accepts a TLS connection (it makes its keys
#      and certificate on the way, in a fresh HOME), and -> its window is up (the screen shows
#      the alias, read through the app's test probe);
#   B: exec of a second instance in the other namespace -> its server accepts TLS, and ->
#      its screen lists the first instance;
#   C: exec of `skiffline --headless` -> its server accepts TLS;
#   D: exec of `skiffline send --to 127.0.0.1:PORT FILE` -> its first packet on the wire (a
#      listener of the bench's own accepts it, then hangs up);
#   E: (BESIDE=1) `skiffline send --to ALIAS FILE` from exec to its exit, beside a receiver
#      (`--headless`) running in the same namespace, to a `--headless` one in the other: the
#      peer's register answer to the send's announcement goes to the receiver beside it, which
#      holds the port.
# The clock starts in bench/startup_probe.py right before the exec, which polls every 10 ms.
#
# Run as root (it makes namespaces): bench/startup_bench.sh
# Nothing leaves the two namespaces: the announcements go over the veth pair only. Every
# loop is bounded, and only the processes started here are stopped, by their PIDs.
#
# Settings (environment): SKIFFLINE_BUILD_DIR (build), ROUNDS (5), NAME_PREFIX (skiffline),
# NET (10.213.77), WINDOW (1; 0 leaves out A and B), BESIDE (1; 0 leaves out E)
# Needs the test build of the app and the entry point: cmake --build build --target
# skiffline_probed skiffline skiffline-window
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
# The test build of the app: the same program with the remote control that tells when its
# screen lists the other instance.
APP=$BUILD_DIR/tests/app/skiffline_probed
ENTRY=$BUILD_DIR/src/skiffline
PROBE=$BENCH_DIR/startup_probe.py
ROUNDS=${ROUNDS:-5}
WINDOW=${WINDOW:-1} # 0: only C and D, which need no Qt build
BESIDE=${BESIDE:-1}

readonly PORT=53317
readonly SEND_PORT=53399  # the bench's own listener for the first byte of a send
readonly POLL_SECONDS=0.01
readonly MAX_POLLS=3000  # x 10 ms: 30 s for one instance to come up or find the other
# Names and addresses of the two namespaces; several people benchmarking on one machine give
# each run its own (NAME_PREFIX, and NET as the first three parts of an address).
readonly NAME_PREFIX=${NAME_PREFIX:-skiffline} NET=${NET:-10.213.77}
readonly NS_A=$NAME_PREFIX-startup-a NS_B=$NAME_PREFIX-startup-b
readonly VETH_A=${NAME_PREFIX:0:8}-st-a VETH_B=${NAME_PREFIX:0:8}-st-b

log() { printf '[startup] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

PIDS=()
WORK=""
cleanup() {
  set +e
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  [[ -n $WORK && -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
}

make_namespaces() {
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip link add "$VETH_A" type veth peer name "$VETH_B"
  ip link set "$VETH_A" netns "$NS_A"
  ip link set "$VETH_B" netns "$NS_B"
  local ns dev address
  for ns in A B; do
    if [[ $ns == A ]]; then ns=$NS_A dev=$VETH_A address=$NET.1/24; else
      ns=$NS_B dev=$VETH_B address=$NET.2/24; fi
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address" broadcast + dev "$dev"
    ip -n "$ns" link set "$dev" up
    ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
}

# Starts program "$3"... in namespace $1 with a fresh HOME named $2, timed by the probe (with the
# window's probe socket when $2 is not "headless"); sets STARTED_PID and records the figures as
# <$2>_exec_to_<tls|window>.
start_timed() {
  local ns=$1 name=$2 home=$WORK/$2 probe=()
  shift 2
  mkdir -p "$home/.config" "$home/runtime"
  chmod 700 "$home/runtime"
  [[ $name != headless && " $* " != *" --headless "* ]] && probe=(--probe "$home/probe.sock")
  ip netns exec "$ns" env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" \
    SKIFFLINE_UI_PROBE="$home/probe.sock" \
    python3 "$PROBE" --log "$home/output.log" serve "${probe[@]}" "127.0.0.1:$PORT" -- "$@" \
    >"$home/times" || die "$name did not come up; see $home"
  STARTED_PID=$(awk '$1 == "pid" { print $2 }' "$home/times")
  awk -v name="$name" '$1 != "pid" { printf "%s_exec_to_%s\tskiffline\t%s\n", name, $1, $2 }' \
    "$home/times" >>"$WORK/results.tsv"
}

# D: the send's first byte, in namespace $1.
time_send() {
  echo hello >"$WORK/hello.txt"
  ip netns exec "$1" python3 "$PROBE" --log "$WORK/send.log" first-byte "$SEND_PORT" -- \
    "$ENTRY" send --to "127.0.0.1:$SEND_PORT" "$WORK/hello.txt" |
    awk '{ printf "send_exec_to_%s\tskiffline\t%s\n", $1, $2 }' >>"$WORK/results.tsv"
}

# E: a send by alias from namespace B, beside a receiver there, to a receiver in namespace A.
time_send_beside() {
  local peer beside start
  start_timed "$NS_A" beside-peer "$ENTRY" --headless --alias skf-beside-peer
  peer=$STARTED_PID
  start_timed "$NS_B" beside-receiver "$ENTRY" --headless --alias skf-beside-receiver
  beside=$STARTED_PID
  PIDS=("$peer" "$beside")
  # Both have announced themselves and heard each other's answers.
  sleep 1
  echo hello >"$WORK/hello.txt"
  mkdir -p "$WORK/beside-send"
  start=$(now)
  ip netns exec "$NS_B" env HOME="$WORK/beside-send" timeout 30 "$ENTRY" send --to skf-beside-peer \
    "$WORK/hello.txt" >"$WORK/beside-send.log" 2>&1 || log "the send beside a receiver failed; see $WORK/beside-send.log"
  printf 'send_beside_exec_to_exit\tskiffline\t%s\n' "$(since "$start")" >>"$WORK/results.tsv"
  stop_started "$peer" "$beside"
}

# Stops the programs the probe left running (not children of this shell: no wait).
stop_started() {
  local pid try
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for ((try = 0; try < MAX_POLLS; try++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep "$POLL_SECONDS"
    done
  done
  PIDS=()
}

# Waits until the screen of the app whose probe socket is $1 lists a device; prints its alias.
wait_listed() {
  python3 - "$1" "$MAX_POLLS" "$POLL_SECONDS" <<'EOF'
import json, socket, sys, time
path, polls, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
for _ in range(polls):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
            s.sendall(b"dump\n")
            line = s.makefile().readline()
        entries = json.loads(line)["state"]["list"]["entries"]
        if entries:
            print(entries[0]["alias"]["text"])
            sys.exit(0)
    except (OSError, ValueError, KeyError):
        pass
    time.sleep(pause)
sys.exit(1)
EOF
}

main() {
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench makes network namespaces"
  [[ ($WINDOW == 0 || -x $APP) && -x $ENTRY ]] || die "$APP or $ENTRY is missing (cmake --build build --target skiffline_probed skiffline skiffline-window)"
  command -v openssl >/dev/null && command -v python3 >/dev/null || die "needs openssl and python3"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  WORK=$(mktemp -d /tmp/skiffline-startup.XXXXXX)
  make_namespaces

  local results=$WORK/results.tsv round start_b a_pid b_pid listed
  : >"$results"
  for ((round = 1; round <= ROUNDS; round++)); do
    rm -rf "${WORK:?}/a" "${WORK:?}/b" "${WORK:?}/headless" "${WORK:?}"/beside-*
    [[ $WINDOW == 0 ]] || window_round "$round"
    start_timed "$NS_A" headless "$ENTRY" --headless
    PIDS=("$STARTED_PID")
    stop_started "$STARTED_PID"
    time_send "$NS_B"
    [[ $BESIDE == 0 ]] || time_send_beside
  done
  summary "$results"
}

# A and B: two windows, the second listing the first.
window_round() {
  local round=$1 start_b a_pid b_pid listed results=$WORK/results.tsv
  start_timed "$NS_A" a "$APP"
  a_pid=$STARTED_PID
  PIDS=("$a_pid")

  start_b=$(now)
  start_timed "$NS_B" b "$APP"
  b_pid=$STARTED_PID
  PIDS+=("$b_pid")
  listed=$(wait_listed "$WORK/b/probe.sock") || { [[ -n ${KEEP_WORK:-} ]] && sleep 60; die "the second instance never listed the first"; }
  printf 'b_exec_to_listing\tskiffline\t%s\n' "$(since "$start_b")" >>"$results"
  log "round $round/$ROUNDS: the second instance lists \"$listed\""

  [[ -n ${PAUSE_AFTER:-} ]] && sleep "$PAUSE_AFTER"
  stop_started "$a_pid" "$b_pid"
}

summary() {
  echo
  echo "Start-up benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$1" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    metric, _, value = line.split("\t")
    rows.setdefault(metric, []).append(float(value))
texts = {
    "a_exec_to_tls": "first instance: exec -> server accepts TLS, s",
    "a_exec_to_window": "first instance: exec -> window shown, s (target <= 0.5)",
    "b_exec_to_tls": "second instance: exec -> server accepts TLS, s",
    "b_exec_to_window": "second instance: exec -> window shown, s",
    "b_exec_to_listing": "second instance: exec -> lists the first, s (target < 1.5)",
    "headless_exec_to_tls": "skiffline --headless: exec -> server accepts TLS, s (target <= 0.3)",
    "send_exec_to_first_byte": "skiffline send: exec -> first byte on the wire, s (target <= 0.3)",
    "send_beside_exec_to_exit": "skiffline send --to ALIAS beside a receiver: exec -> sent and ended, s",
}
for metric, text in texts.items():
    v = rows.get(metric, [])
    if v:
        print(f"{text}\n  median {statistics.median(v):.3f}   min {min(v):.3f}   max {max(v):.3f}   n={len(v)}")
if "b_exec_to_listing" in rows:
    median = statistics.median(rows["b_exec_to_listing"])
    print(f"target: second instance lists the first in under 1.5 s: {'met' if median < 1.5 else 'NOT met'}")
EOF
}

main "$@"
