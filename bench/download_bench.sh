#!/usr/bin/env bash
# Download benchmark: a browser's downloads from `skiffline share` against nginx serving the
# same files as static files, both over TLS on loopback, in a private network namespace made
# for the run.
#
#   (a) one 1 GiB random file fetched with `curl -k -o /dev/null`: MB/s and the server's CPU
#       seconds per GiB (the time on a CPU of all its threads, from /proc/<pid>/task/*/schedstat,
#       in nanoseconds: the clock ticks of /proc/<pid>/stat are too coarse for a file's share);
#   (b) 2,000 files of 4 KiB over one keep-alive connection, fetched by one curl run and by
#       h2load (`h2load --h1 -c 1 -m 1 -i URI-LIST`): files/s and the server's CPU microseconds
#       per file.
#
# Placements, each round in each (PLACEMENTS):
#   free        the kernel puts the server and the client where it likes;
#   core        the server (all its threads) and the client share CPU $BENCH_CPU. One request at a
#               time makes a small file's round trip mostly the wake-up of the other side. In a
#               virtual machine a wake-up on another core costs a varying 20-40 us, more than
#               either server's work for the file, so the free figures swing by 15 % from one
#               client run to the next; on one core the round trip is the two sides' work alone
#               and repeats within 1 %.
#
# Servers, alternating round by round:
#   nginx-get   Debian nginx-extras, one worker (the upload bench's nginx, bench/nginx.conf.in),
#               serving the files as static files under the share's own request line,
#               GET /api/skiffline/v2/download?sessionId=S&fileId=ID: ID is a hard link to the
#               file in a folder of such links. Both servers then parse the same request and
#               each client does the same work for both: against /files/NAME, the longer line
#               cost nginx 8 % of its curl rate and 3 % of its h2load rate;
#   share       the real `skiffline share --yes` of the whole source folder, on the app's port
#               53317, its browser session made once by a prepare-download; one GET of the
#               download route per file.
#
# Run as root: bench/download_bench.sh. Like upload_bench.sh (whose helpers it uses) it re-starts
# itself in a private network and mount namespace, keeps its files on a tmpfs, bounds every
# transfer, and stops only the processes it started, by PID. Figures are medians with min and
# max over the rounds; the bench never fails on a figure.
#
# Settings (environment): SKIFFLINE_BUILD_DIR (build), APP ($SKIFFLINE_BUILD_DIR/src/skiffline),
#   ROUNDS (3), BIG_MIB (1024), SMALL_COUNT (2000), SMALL_KIB (4), NGINX_PORT (58443),
#   FIGURES ("big small"), SMALL_CLIENTS ("curl h2load"), PLACEMENTS ("free core"),
#   BENCH_CPU (the last CPU)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
FIGURES=${FIGURES:-big small}
SMALL_CLIENTS=${SMALL_CLIENTS:-curl h2load}
PLACEMENTS=${PLACEMENTS:-free core}
BENCH_CPU=${BENCH_CPU:-$(($(nproc) - 1))}
NGINX_PORT=${NGINX_PORT:-58443}
# What the upload bench's helpers size their workspace by; the downloads need none of it.
PARALLEL_MIB=0 RSS_BIG_MIB=0 WARM_MIB=0
readonly APP_NET=10.213.26

source "$BENCH_DIR/bench_lib.sh"
source "$BENCH_DIR/bench_servers.sh"

SESSION=""
declare -A FILE_ID=()  # file name under the source folder -> its id in the share

start_share() {
  port_free "$APP_PORT" || die "port $APP_PORT is taken"
  local home=$MNT/home
  mkdir -p "$home"
  HOME=$home "$APP" share --yes "$SRC/big.bin" "$SRC/small" </dev/null >>"$WORK/share.log" 2>&1 &
  # As the app's PID, so that the clean-up on exit stops it too.
  APP_PID=$!
  wait_ready "https://127.0.0.1:$APP_PORT/" "$APP_PID" || die "the share did not start; see $WORK/share.log"
  # One browser session for the whole run, as one browser makes it.
  curl -sSk --max-time 60 -X POST "https://127.0.0.1:$APP_PORT/api/skiffline/v2/prepare-download" \
    >"$WORK/prepared.json"
  SESSION=$(jq -r .sessionId "$WORK/prepared.json")
  local id name
  while read -r id name; do FILE_ID[$name]=$id; done < <(jq -r '.files | to_entries[] | "\(.key) \(.value.fileName)"' "$WORK/prepared.json")
  [[ -n ${FILE_ID[big.bin]:-} ]] || die "the share offers no big.bin; see $WORK/prepared.json"
  # nginx's names for the same files: the share's ids (letters, digits and dashes).
  mkdir -p "$SRC/ids"
  for name in "${!FILE_ID[@]}"; do printf '%s\t%s\n' "$name" "${FILE_ID[$name]}"; done |
    python3 -c 'import os, sys
for line in sys.stdin:
    name, id = line.rstrip("\n").split("\t")
    os.link(os.path.join(sys.argv[1], name), os.path.join(sys.argv[1], "ids", id))' "$SRC"
}

# Where the kind of server serves the file named $2 (as the share names it).
url_of() {
  case $1 in
    nginx-get) echo "https://127.0.0.1:$NGINX_PORT/api/skiffline/v2/download?sessionId=$SESSION&fileId=${FILE_ID[$2]}" ;;
    share) echo "https://127.0.0.1:$APP_PORT/api/skiffline/v2/download?sessionId=$SESSION&fileId=${FILE_ID[$2]}" ;;
  esac
}

pid_of() { if [[ $1 == share ]]; then echo "$APP_PID"; else pgrep -P "$NGINX_PID" | head -1; fi; }

# Nanoseconds on a CPU of all the threads of process $1.
cpu_ns() { awk '{ n += $1 } END { printf "%.0f", n }' /proc/"$1"/task/*/schedstat; }

# The client's prefix in the placement of the round, and the servers moved to it.
CLIENT=()
place() {
  local cpus=0-$(($(nproc) - 1)) kind
  CLIENT=()
  if [[ $1 == core ]]; then
    cpus=$BENCH_CPU
    CLIENT=(taskset -c "$BENCH_CPU")
  fi
  for kind in share nginx-get; do taskset -a -p -c "$cpus" "$(pid_of "$kind")" >/dev/null; done
}

measure_big() {
  local kind=$1 placement=$2 pid before after out status seconds size
  pid=$(pid_of "$kind")
  before=$(cpu_ns "$pid")
  out=$("${CLIENT[@]}" curl -sSk --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -o /dev/null \
    -w '%{http_code} %{time_total} %{size_download}' "$(url_of "$kind" big.bin)")
  after=$(cpu_ns "$pid")
  read -r status seconds size <<<"$out"
  check_status "$kind big download" "$status"
  [[ $size -eq $((BIG_MIB * 1048576)) ]] || die "$kind sent $size bytes of the big file"
  record "big_mb_per_s@$placement" "$kind" "$(calc "$size / $seconds / 1e6")"
  record "big_cpu_s_per_gib@$placement" "$kind" "$(calc "($after - $before) / 1e9 / ($BIG_MIB / 1024)")"
}

small_list() {
  local kind=$1 i
  for ((i = 0; i < SMALL_COUNT; i++)); do url_of "$kind" "small/$(printf 'f%05d' "$i")"; done
}

measure_small() {
  local kind=$1 placement=$2 client pid before after start end
  pid=$(pid_of "$kind")
  small_list "$kind" >"$WORK/small-$kind.uris"
  for client in $SMALL_CLIENTS; do
    before=$(cpu_ns "$pid")
    start=$(date +%s.%N)
    if [[ $client == curl ]]; then
      sed 's/.*/url = "&"\noutput = "\/dev\/null"/' "$WORK/small-$kind.uris" >"$WORK/small-$kind.curl"
      "${CLIENT[@]}" curl -sSk --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -w '%{http_code} %{num_connects}\n' \
        -K "$WORK/small-$kind.curl" >"$WORK/small-$kind.out"
    else
      timeout "$MAX_TRANSFER_SECONDS" "${CLIENT[@]}" h2load --h1 -c 1 -m 1 -n "$SMALL_COUNT" \
        -i "$WORK/small-$kind.uris" >"$WORK/h2load-$kind.out" 2>&1 ||
        die "$kind small files with h2load failed; see $WORK/h2load-$kind.out"
    fi
    end=$(date +%s.%N)
    after=$(cpu_ns "$pid")
    if [[ $client == curl ]]; then check_small_run "$kind" "$WORK/small-$kind.out"; else check_h2load_run "$kind" "$WORK/h2load-$kind.out"; fi
    local prefix=small
    [[ $client == h2load ]] && prefix=small_h2load
    record "${prefix}_files_per_s@$placement" "$kind" "$(calc "$SMALL_COUNT / ($end - $start)")"
    record "${prefix}_us_cpu_per_file@$placement" "$kind" "$(calc "($after - $before) / 1e3 / $SMALL_COUNT")"
  done
}

# Median [min..max] per figure and server, and share / nginx-get of the medians.
summary() {
  python3 - "$RESULTS" <<'PY'
import statistics, sys
from collections import OrderedDict
rows = OrderedDict()
for line in open(sys.argv[1]):
    metric, kind, value = line.rstrip('\n').split('\t')
    rows.setdefault(metric, OrderedDict()).setdefault(kind, []).append(float(value))
print('%-36s %-30s %-30s %s' % ('figure@placement', 'nginx-get', 'share', 'share/nginx'))
for metric, kinds in rows.items():
    cells, medians = [], {}
    for kind in ('nginx-get', 'share'):
        v = kinds.get(kind, [])
        if v:
            medians[kind] = statistics.median(v)
            cells.append('%.3f [%.3f..%.3f]' % (medians[kind], min(v), max(v)))
        else:
            cells.append('-')
    ratio = '%.2f' % (medians['share'] / medians['nginx-get']) if len(medians) == 2 and medians['nginx-get'] else '-'
    print('%-36s %-30s %-30s %s' % (metric, cells[0], cells[1], ratio))
PY
}

main() {
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench mounts a tmpfs and makes a network namespace"
  [[ ${BENCH_INSIDE:-0} == 1 ]] || ensure_tools
  [[ -x $APP ]] || die "'$APP' is not there (cmake --build build --target skiffline)"
  enter_namespace skf-db "$@"
  make_workspace
  make_inputs
  start_nginx
  start_share
  log "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local figure round placement kind
  for figure in $FIGURES; do
    for ((round = 1; round <= ROUNDS; round++)); do
      for placement in $PLACEMENTS; do
        place "$placement"
        local order=(nginx-get share)
        ((round % 2 == 0)) && order=(share nginx-get)
        for kind in "${order[@]}"; do
          log "round $round/$ROUNDS: $kind, $figure, $placement"
          "measure_$figure" "$kind" "$placement"
        done
      done
    done
  done
  log "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_app
  echo
  echo "Download benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, placements: $PLACEMENTS (core: CPU $BENCH_CPU)"
  echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //'), curl: $(curl --version | head -1 | cut -d' ' -f2)"
  echo "big file: ${BIG_MIB} MiB random; small files: $SMALL_COUNT x ${SMALL_KIB} KiB random"
  summary
}

main "$@"
