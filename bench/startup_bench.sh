#!/usr/bin/env bash
# Start-up benchmark of the whole app, in two private network namespaces joined by a veth pair.
#
#   A: exec of the first instance -> its server accepts a TLS connection (it makes its keys
#      and certificate on the way, in a fresh HOME);
#   B: exec of a second instance in the other namespace -> its server accepts TLS, and ->
#      its screen lists the first instance (read through the app's test probe).
#
# Run as root (it makes namespaces): bench/startup_bench.sh
# Nothing leaves the two namespaces: the announcements go over the veth pair only. Every
# loop is bounded, and only the processes started here are stopped, by their PIDs.
#
# Settings (environment): SKIFFLINE_BUILD_DIR (build), ROUNDS (5)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
# The test build of the app: the same program with the remote control that tells when its
# screen lists the other instance.
APP=$BUILD_DIR/tests/app/skiffline_probed
ROUNDS=${ROUNDS:-5}

readonly PORT=53317
readonly POLL_SECONDS=0.01
readonly MAX_POLLS=3000  # x 10 ms: 30 s for one instance to come up or find the other
readonly NS_A=skiffline-startup-a NS_B=skiffline-startup-b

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
  ip link add skf-st-a type veth peer name skf-st-b
  ip link set skf-st-a netns "$NS_A"
  ip link set skf-st-b netns "$NS_B"
  local ns dev address
  for ns in A B; do
    if [[ $ns == A ]]; then ns=$NS_A dev=skf-st-a address=10.213.77.1/24; else
      ns=$NS_B dev=skf-st-b address=10.213.77.2/24; fi
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address" broadcast + dev "$dev"
    ip -n "$ns" link set "$dev" up
    ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
}

# Starts the app in a namespace with a fresh HOME; prints its PID.
start_app() {
  local ns=$1 name=$2 home=$WORK/$2
  mkdir -p "$home/.config" "$home/runtime"
  chmod 700 "$home/runtime"
  ip netns exec "$ns" env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" \
    SKIFFLINE_UI_PROBE="$home/probe.sock" "$APP" >"$home/output.log" 2>&1 &
  echo $!
}

wait_tls() {
  local ns=$1 pid=$2 try
  for ((try = 0; try < MAX_POLLS; try++)); do
    kill -0 "$pid" 2>/dev/null || die "the app in $ns ended; see $WORK"
    ip netns exec "$ns" openssl s_client -connect "127.0.0.1:$PORT" -brief </dev/null \
      >/dev/null 2>&1 && return 0
    sleep "$POLL_SECONDS"
  done
  die "the app in $ns did not accept TLS"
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
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline)"
  command -v openssl >/dev/null && command -v python3 >/dev/null || die "needs openssl and python3"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  WORK=$(mktemp -d /tmp/skiffline-startup.XXXXXX)
  make_namespaces

  local results=$WORK/results.tsv round start_a start_b a_pid b_pid listed
  : >"$results"
  for ((round = 1; round <= ROUNDS; round++)); do
    rm -rf "${WORK:?}/a" "${WORK:?}/b"
    start_a=$(now)
    a_pid=$(start_app "$NS_A" a)
    PIDS=("$a_pid")
    wait_tls "$NS_A" "$a_pid"
    printf 'a_exec_to_tls\tskiffline\t%s\n' "$(since "$start_a")" >>"$results"

    start_b=$(now)
    b_pid=$(start_app "$NS_B" b)
    PIDS+=("$b_pid")
    wait_tls "$NS_B" "$b_pid"
    printf 'b_exec_to_tls\tskiffline\t%s\n' "$(since "$start_b")" >>"$results"
    listed=$(wait_listed "$WORK/b/probe.sock") || { [[ -n ${KEEP_WORK:-} ]] && sleep 60; die "the second instance never listed the first"; }
    printf 'b_exec_to_listing\tskiffline\t%s\n' "$(since "$start_b")" >>"$results"
    log "round $round/$ROUNDS: the second instance lists \"$listed\""

    [[ -n ${PAUSE_AFTER:-} ]] && sleep "$PAUSE_AFTER"
    kill -TERM "$a_pid" "$b_pid" 2>/dev/null || true
    wait "$a_pid" "$b_pid" 2>/dev/null || true
    PIDS=()
  done

  echo
  echo "Start-up benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    metric, _, value = line.split("\t")
    rows.setdefault(metric, []).append(float(value))
texts = {
    "a_exec_to_tls": "first instance: exec -> server accepts TLS, s",
    "b_exec_to_tls": "second instance: exec -> server accepts TLS, s",
    "b_exec_to_listing": "second instance: exec -> lists the first, s (target < 1.5)",
}
for metric, text in texts.items():
    v = rows.get(metric, [])
    if v:
        print(f"{text}\n  median {statistics.median(v):.3f}   min {min(v):.3f}   max {max(v):.3f}   n={len(v)}")
median = statistics.median(rows.get("b_exec_to_listing", [99]))
print(f"target: second instance lists the first in under 1.5 s: {'met' if median < 1.5 else 'NOT met'}")
EOF
}

main "$@"
