#!/usr/bin/env bash
# Download benchmark: a browser's downloads from `skiffline share` against nginx serving the
# same files as static files, both over TLS on loopback, in a private network namespace made
# for the run.
#
#   (a) one 1 GiB random file fetched with `curl -k -o /dev/null`: MB/s and the server's CPU
#       seconds per GiB (utime+stime of all its threads, from /proc/<pid>/stat);
#   (b) 2,000 files of 4 KiB over one keep-alive connection, fetched by one curl run and by
#       h2load (`h2load --h1 -c 1 -m 1 -i URI-LIST`): files/s and the server's CPU ms per file.
#
# Servers, alternating round by round:
#   nginx-get   Debian nginx-extras, one worker, GET /files/NAME from the source folder (the
#               upload bench's nginx, bench/nginx.conf.in);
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
#   FIGURES ("big small"), SMALL_CLIENTS ("curl h2load")
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
FIGURES=${FIGURES:-big small}
SMALL_CLIENTS=${SMALL_CLIENTS:-curl h2load}
NGINX_PORT=${NGINX_PORT:-58443}
# What the upload bench's helpers size their workspace by; the downloads need none of it.
PARALLEL_MIB=0 RSS_BIG_MIB=0 WARM_MIB=0
readonly APP_NET=10.213.26
CLK_TCK=$(getconf CLK_TCK)
readonly CLK_TCK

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
}

# Where the kind of server serves the file named $2 (as the share names it).
url_of() {
  case $1 in
    nginx-get) echo "https://127.0.0.1:$NGINX_PORT/files/$2" ;;
    share) echo "https://127.0.0.1:$APP_PORT/api/skiffline/v2/download?sessionId=$SESSION&fileId=${FILE_ID[$2]}" ;;
  esac
}

pid_of() { if [[ $1 == share ]]; then echo "$APP_PID"; else pgrep -P "$NGINX_PID" | head -1; fi; }

measure_big() {
  local kind=$1 pid before after out status seconds size
  pid=$(pid_of "$kind")
  before=$(cpu_ticks "$pid")
  out=$(curl -sSk --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -o /dev/null \
    -w '%{http_code} %{time_total} %{size_download}' "$(url_of "$kind" big.bin)")
  after=$(cpu_ticks "$pid")
  read -r status seconds size <<<"$out"
  check_status "$kind big download" "$status"
  [[ $size -eq $((BIG_MIB * 1048576)) ]] || die "$kind sent $size bytes of the big file"
  record big_mb_per_s "$kind" "$(calc "$size / $seconds / 1e6")"
  record big_cpu_s_per_gib "$kind" "$(calc "($after - $before) / $CLK_TCK / ($BIG_MIB / 1024)")"
}

small_list() {
  local kind=$1 i
  for ((i = 0; i < SMALL_COUNT; i++)); do url_of "$kind" "small/$(printf 'f%05d' "$i")"; done
}

measure_small() {
  local kind=$1 client pid before after start end
  pid=$(pid_of "$kind")
  small_list "$kind" >"$WORK/small-$kind.uris"
  for client in $SMALL_CLIENTS; do
    before=$(cpu_ticks "$pid")
    start=$(date +%s.%N)
    if [[ $client == curl ]]; then
      sed 's/.*/url = "&"\noutput = "\/dev\/null"/' "$WORK/small-$kind.uris" >"$WORK/small-$kind.curl"
      curl -sSk --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -w '%{http_code} %{num_connects}\n' \
        -K "$WORK/small-$kind.curl" >"$WORK/small-$kind.out"
    else
      timeout "$MAX_TRANSFER_SECONDS" h2load --h1 -c 1 -m 1 -n "$SMALL_COUNT" \
        -i "$WORK/small-$kind.uris" >"$WORK/h2load-$kind.out" 2>&1 ||
        die "$kind small files with h2load failed; see $WORK/h2load-$kind.out"
    fi
    end=$(date +%s.%N)
    after=$(cpu_ticks "$pid")
    if [[ $client == curl ]]; then check_small_run "$kind" "$WORK/small-$kind.out"; else check_h2load_run "$kind" "$WORK/h2load-$kind.out"; fi
    local prefix=small
    [[ $client == h2load ]] && prefix=small_h2load
    record "${prefix}_files_per_s" "$kind" "$(calc "$SMALL_COUNT / ($end - $start)")"
    record "${prefix}_cpu_ms_per_file" "$kind" "$(calc "($after - $before) * 1000 / $CLK_TCK / $SMALL_COUNT")"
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
print('%-28s %-30s %-30s %s' % ('figure', 'nginx-get', 'share', 'share/nginx'))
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
    print('%-28s %-30s %-30s %s' % (metric, cells[0], cells[1], ratio))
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
  local figure round kind
  for figure in $FIGURES; do
    for ((round = 1; round <= ROUNDS; round++)); do
      local order=(nginx-get share)
      ((round % 2 == 0)) && order=(share nginx-get)
      for kind in "${order[@]}"; do
        log "round $round/$ROUNDS: $kind, $figure"
        "measure_$figure" "$kind"
      done
    done
  done
  log "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_app
  echo
  echo "Download benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS"
  echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //'), curl: $(curl --version | head -1 | cut -d' ' -f2)"
  echo "big file: ${BIG_MIB} MiB random; small files: $SMALL_COUNT x ${SMALL_KIB} KiB random"
  summary
}

main "$@"
