#!/usr/bin/env bash
# Send benchmark: `skiffline send` against curl, both sending to the same receiver (the whole
# app, as a user starts it: window offscreen, discovery on, port 53317), side by side, over TLS
# on loopback, in a private network namespace made for the run.
#
#   (a) one 1 GiB random file: MB/s over the whole send, and the sender's CPU seconds per GiB
#       (every process of it: for curl the prepare-upload, jq reading its answer, and the
#       upload `curl -k -T FILE -X POST -H 'Expect:'`; for ours the one `skiffline send`,
#       which also makes its key pair and certificate);
#   (b) 2,000 files of 4 KiB in one session over one connection: files/s and the sender's
#       CPU ms per file (curl: one prepare for all, then one curl run over a config of 2,000
#       uploads; ours: `skiffline send FOLDER`);
#   (c) the sender's peak RSS (ru_maxrss) sending one 4 GiB sparse file vs one 4 KiB file.
#
# Senders alternate round by round (curl, ours, ours, curl, ...), so a drift of the machine
# hits both alike. The machine is shared: the figures are medians with min and max, the
# ratios ours/curl from the same run, never pass/fail.
#
# Run as root (it mounts a tmpfs, makes a network namespace and may apt-get install what it
# uses): bench/send_bench.sh
#
# Settings (environment):
#   SKIFFLINE_BUILD_DIR  build folder (default: build)
#   APP                  the `skiffline` executable (default: $SKIFFLINE_BUILD_DIR/src/skiffline)
#   ROUNDS (3)  BIG_MIB (1024)  SMALL_COUNT (2000)  SMALL_KIB (4)  RSS_BIG_MIB (4096)
#   WARM_MIB (2048)  FIGURES ("big small rss")
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}

PARALLEL_MIB=0  # the workspace's room for a figure this bench does not have
FIGURES=${FIGURES:-big small rss}
readonly APP_NET=10.213.62
readonly SENDERS=(curl skiffline-send)
# The bench's servers know this name for the app (bench_servers.sh).
readonly RECEIVER=skiffline-app

source "$BENCH_DIR/bench_lib.sh"
source "$BENCH_DIR/bench_servers.sh"

wanted() { [[ " $FIGURES " == *" $1 "* ]]; }
now() { date +%s.%N; }

# The whole send of file or folder $2 by sender $1; its output in $WORK/send.out.
send_with() {
  local sender=$1 path=$2 url
  case $sender in
    skiffline-send)
      "$APP" send --to "127.0.0.1:$APP_PORT" "$path" >"$WORK/send.out" 2>&1 ||
        die "skiffline send failed: $(tail -3 "$WORK/send.out")"
      ;;
    curl)
      if [[ -d $path ]]; then
        write_small_config "$RECEIVER" "$WORK/small.curl"
        curl -sS -k --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -H 'Expect:' \
          -w '%{http_code} %{num_connects}\n' -K "$WORK/small.curl" >"$WORK/send.out"
        check_small_run curl "$WORK/send.out"
      else
        url=$(upload_url "$RECEIVER" "$path" "$(basename "$path")")
        send_file "$RECEIVER" "$path" "$url" >"$WORK/send.out"
        check_status "curl upload" "$(cut -d' ' -f1 "$WORK/send.out")"
      fi
      ;;
  esac
}

# Sends $3 with sender $1 timed; records "<figure>_per_s" of $4 units and the sender's CPU.
timed_send() {
  local sender=$1 figure=$2 path=$3 units=$4 cpu_per=$5 start end client0 client1
  children_cpu_seconds client0
  start=$(now)
  send_with "$sender" "$path"
  end=$(now)
  children_cpu_seconds client1
  record "${figure}_per_s" "$sender" "$(calc "$units / ($end - $start)")"
  record "${figure}_cpu" "$sender" "$(calc "($client1 - $client0) * $cpu_per")"
  clear_destination
}

measure_big() {
  warm_tmpfs
  timed_send "$1" big_mb "$SRC/big.bin" "$BIG_MIB * 1048576 / 1e6" "1024 / $BIG_MIB"
}

measure_small() {
  timed_send "$1" small_files "$SRC/small" "$SMALL_COUNT" "1000 / $SMALL_COUNT"
}

# ru_maxrss of the one sending process, in KiB: a child of its own, measured alone.
peak_rss_kib() {
  python3 - "$APP" "$APP_PORT" "$1" <<'EOF'
import resource, subprocess, sys
app, port, path = sys.argv[1:]
subprocess.run([app, "send", "--to", f"127.0.0.1:{port}", path], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
EOF
}

measure_rss() {
  local size file
  for size in small big; do
    file=$SRC/small/f00000
    [[ $size == big ]] && file=$SRC/sparse.bin
    record "peak_rss_${size}_mib" skiffline-send "$(calc "$(peak_rss_kib "$file") / 1024")"
    clear_destination
  done
}

summarise() {
  python3 - "$RESULTS" <<'EOF'
import statistics, sys
from collections import defaultdict
rows = defaultdict(list)
for line in open(sys.argv[1]):
    metric, sender, value = line.rstrip("\n").split("\t")
    rows[(metric, sender)].append(float(value))
names = {
    "big_mb_per_s": ("1 GiB file: MB/s", True, 0.95),
    "big_mb_cpu": ("1 GiB file: sender CPU s per GiB", False, 1.0),
    "small_files_per_s": ("small files: files/s over one connection", True, 1.0),
    "small_files_cpu": ("small files: sender CPU ms per file", False, None),
    "peak_rss_small_mib": ("peak RSS MiB, one small file", False, None),
    "peak_rss_big_mib": ("peak RSS MiB, one 4 GiB file", False, None),
}
for metric, (label, higher, target) in names.items():
    medians = {}
    for sender in ("curl", "skiffline-send"):
        values = rows.get((metric, sender))
        if not values:
            continue
        medians[sender] = statistics.median(values)
        print(f"{label:45} {sender:15} {medians[sender]:10.3f}  [{min(values):.3f}..{max(values):.3f}]")
    if len(medians) == 2 and medians["curl"]:
        ratio = medians["skiffline-send"] / medians["curl"]
        verdict = ""
        if target is not None:
            met = ratio >= target if higher else ratio <= target
            verdict = f"  target {'>=' if higher else '<='} {target:.2f}: {'met' if met else 'NOT met'}"
        print(f"{'':45} {'ours / curl':15} {ratio:10.3f}{verdict}")
small = rows.get(("peak_rss_small_mib", "skiffline-send"))
big = rows.get(("peak_rss_big_mib", "skiffline-send"))
if small and big:
    growth = statistics.median(big) - statistics.median(small)
    print(f"{'peak RSS big - small, MiB':45} {'skiffline-send':15} {growth:10.3f}  target < 16: "
          f"{'met' if growth < 16 else 'NOT met'}")
EOF
}

main() {
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench mounts a tmpfs and makes a network namespace"
  [[ -x $APP ]] || die "no app at $APP (cmake --build build --target skiffline)"
  [[ ${BENCH_INSIDE:-0} == 1 ]] || ensure_tools
  enter_namespace skf-sb "$@"
  make_workspace
  make_inputs
  start_app

  log "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local figure round sender order
  for figure in big small; do
    wanted "$figure" || continue
    for ((round = 1; round <= ROUNDS; round++)); do
      order=("${SENDERS[@]}")
      ((round % 2 == 0)) && order=("${SENDERS[1]}" "${SENDERS[0]}")
      for sender in "${order[@]}"; do
        log "round $round/$ROUNDS: $sender, $figure"
        "measure_$figure" "$sender"
      done
    done
  done
  if wanted rss; then
    log "peak RSS of skiffline send: ${SMALL_KIB} KiB, then ${RSS_BIG_MIB} MiB sparse"
    measure_rss
  fi
  log "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

  echo
  echo "Send benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, figures: $FIGURES"
  echo "receiver: the whole app; curl: $(curl --version | head -1 | cut -d' ' -f2);" \
    "big file: ${BIG_MIB} MiB random; small files: $SMALL_COUNT x ${SMALL_KIB} KiB random"
  summarise
}

main "$@"
