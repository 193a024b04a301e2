#!/usr/bin/env bash
# Upload benchmark: our receive server and the whole app against nginx, side by side, over TLS
# on loopback, in a private network namespace made for the run.
#
#   (a) one 1 GiB random file, `curl -k -T FILE -X POST -H 'Expect:'`, into a tmpfs folder:
#       MB/s, the server's CPU seconds per GiB (utime+stime from /proc/<pid>/stat), how
#       often it slept waiting for the socket (voluntary context switches per GiB), and the
#       curl client's CPU per GiB;
#   (b) 2,000 files of 4 KiB over one keep-alive connection, each with its own URL (for ours
#       its own fileId and token), sent twice: by one curl run, and by h2load
#       (`h2load --h1 -c 1 -m 1 -i URI-LIST -d FILE`), whose own CPU per request is far below
#       curl's, so that the server, not the client, sets the pace: files/s, the server's CPU
#       per file, and the client's own CPU per file; with nginx-post also nginx-discard, which
#       reads each body and throws it away before it answers: the ceiling of this figure (h2load
#       sends every file the same body, and cannot PUT, so nginx-dav is left out of its run);
#   (c) 8 uploads of 256 MiB at once on 8 connections (one session of 8 files for ours):
#       aggregate MB/s, set against the same server's single big upload of the same round,
#       and the CPU per GiB of the server and of the curls, which bound what the cores allow;
#   (d) peak RSS (VmHWM) of a fresh server after a 4 GiB upload vs after a 4 KiB one;
#   (e) on request (FIGURES=session; ours only): one session of SESSION_FILES small files sent
#       by h2load, the server's CPU per file over the first SESSION_SLICE files and over the
#       last, so that any work growing with the session (the state, the screen) shows.
#
# Servers, interleaved round by round (nginx, ours, nginx, ours, ...):
#   nginx-post  Debian nginx-extras, one worker: POST to our server's upload path, with
#               client_body_in_file_only, so nginx streams the body into a temporary file in
#               the destination folder, and a tiny perl handler (nginx_upload.pm) renames it
#               to a name of its own;
#   nginx-dav   the same nginx, WebDAV PUT /dav/NAME (dav_methods PUT: temporary file +
#               rename), nginx's built-in "write this body to a file";
#   skiffline   our server alone (bench/receive_server.cpp), started by SKIFFLINE_SERVER_CMD,
#               driven through the real protocol: POST /api/skiffline/v2/prepare-upload, then
#               one POST .../upload per file;
#   skiffline-app  the whole app (APP), started as a user starts it: its window offscreen,
#               discovery on, port 53317, a HOME of its own on the tmpfs whose Downloads is
#               the destination of every server; driven as the one above. Its CPU counts every
#               thread: the window's, discovery, the log.
#
# Run as root (it mounts a tmpfs, makes a network namespace and may apt-get install
# nginx-extras and nghttp2-client): bench/upload_bench.sh
# The run re-starts itself in a private network and mount namespace, where one end of a veth
# pair (10.213.61.1/24) stands for the LAN the app announces itself on: its announcements go
# no further than the other end, in the same namespace.
# The uploads go over 127.0.0.1 of that namespace; every loop is bounded; only processes
# started here are stopped, by their PIDs; the tmpfs is unmounted on exit. The machine is
# shared, so the figures are medians with min and max, never pass/fail.
#
# Settings (environment):
#   SKIFFLINE_SERVER_CMD  command that starts our server; %PORT% and %DEST% are replaced
#   SKIFFLINE_BUILD_DIR   build folder holding bench/skiffline_bench_server (default: build)
#   APP                   the app's executable (default: $SKIFFLINE_BUILD_DIR/src/skiffline)
#   ROUNDS (3)  BIG_MIB (1024)  SMALL_COUNT (2000)  SMALL_KIB (4)  RSS_BIG_MIB (4096)
#   WARM_MIB (2048)  NGINX_PORT (58443)  OURS_PORT (58444)
#   PARALLEL (8)  PARALLEL_MIB (256)  SESSION_FILES (100000)  SESSION_SLICE (2000)
#   FIGURES ("big small parallel rss"): which of (a)-(d) to measure
#   SERVERS ("nginx-post nginx-dav skiffline skiffline-app"): which servers to measure
#   SMALL_CLIENTS ("curl h2load"): which clients send the small files
#   APP_OPTIONS (""; e.g. "--headless")  APP_CPUS (""; e.g. "0,1": the app on two cores)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}

SERVER_CMD=${SKIFFLINE_SERVER_CMD:-"$BUILD_DIR/bench/skiffline_bench_server --port %PORT% --destination %DEST%"}
APP=${APP:-$BUILD_DIR/src/skiffline}

PARALLEL=${PARALLEL:-8}
PARALLEL_MIB=${PARALLEL_MIB:-256}
SESSION_FILES=${SESSION_FILES:-100000}
SESSION_SLICE=${SESSION_SLICE:-2000}
FIGURES=${FIGURES:-big small parallel rss}
SERVERS=${SERVERS:-nginx-post nginx-dav skiffline skiffline-app}
SMALL_CLIENTS=${SMALL_CLIENTS:-curl h2load}
NGINX_PORT=${NGINX_PORT:-58443}
OURS_PORT=${OURS_PORT:-58444}
readonly APP_NET=10.213.61

CLK_TCK=$(getconf CLK_TCK)
readonly CLK_TCK

source "$BENCH_DIR/bench_lib.sh"
source "$BENCH_DIR/bench_servers.sh"

# ---- one measurement each ------------------------------------------------------------------

# (a) Warm the tmpfs, upload the big file once, record MB/s and the CPU s/GiB of both sides.
measure_big() {
  local kind=$1 round=$2 pid user0 system0 user1 system1 sleeps0 sleeps1 seconds status gib
  local client0 client1 url
  warm_tmpfs
  pid=$(server_pid "$kind")
  url=$(upload_url "$kind" "$SRC/big.bin" "big-$round.bin")
  sleeps0=$(voluntary_switches "$pid")
  read -r user0 system0 < <(cpu_split_ticks "$pid")
  children_cpu_seconds client0
  # Into a file, not through a pipe: curl must be this shell's own child to count in its CPU.
  send_file "$kind" "$SRC/big.bin" "$url" >"$WORK/big.out"
  children_cpu_seconds client1
  read -r status seconds <"$WORK/big.out"
  read -r user1 system1 < <(cpu_split_ticks "$pid")
  sleeps1=$(voluntary_switches "$pid")
  check_status "$kind big upload" "$status"
  gib=$(calc "$BIG_MIB / 1024")
  record big_mb_per_s "$kind" "$(calc "$BIG_MIB * 1048576 / $seconds / 1e6")"
  record big_cpu_s_per_gib "$kind" \
    "$(calc "($user1 + $system1 - $user0 - $system0) / $CLK_TCK / $gib")"
  record big_user_s_per_gib "$kind" "$(calc "($user1 - $user0) / $CLK_TCK / $gib")"
  record big_system_s_per_gib "$kind" "$(calc "($system1 - $system0) / $CLK_TCK / $gib")"
  record big_sleeps_per_gib "$kind" "$(calc "($sleeps1 - $sleeps0) / $gib")"
  record big_client_cpu_s_per_gib "$kind" "$(calc "($client1 - $client0) / $gib")"
  clear_destination
}

# (b) All small files over one connection, by each client of SMALL_CLIENTS. With nginx-post
# comes nginx-discard, the same nginx and handler reading each body but storing nothing: the
# files/s the client reaches when the server makes no file, the ceiling of this figure for any
# server that answers once the body is in.
measure_small() {
  local kind=$1 client
  for client in $SMALL_CLIENTS; do
    [[ $client == h2load && $kind == nginx-dav ]] && continue  # h2load cannot PUT
    "time_small_$client" "$kind"
    [[ $kind == nginx-post ]] && "time_small_$client" nginx-discard
  done
  return 0
}

# Runs "$@" (the client) timed, between two readings of the server's and the client's CPU;
# records the three figures of a small-files run under the prefix $1, for kind $2.
small_run() {
  local prefix=$1 kind=$2 pid before after start end client0 client1
  shift 2
  pid=$(server_pid "$kind")
  children_cpu_seconds client0
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  children_cpu_seconds client1
  record "${prefix}_files_per_s" "$kind" "$(calc "$SMALL_COUNT / ($end - $start)")"
  record "${prefix}_cpu_ms_per_file" "$kind" \
    "$(calc "($after - $before) * 1000 / $CLK_TCK / $SMALL_COUNT")"
  # The run is a ping-pong with one client, so the client's own CPU per file bounds the files/s
  # of any server. It includes two date and cpu_ticks processes, a few milliseconds in all.
  record "${prefix}_client_cpu_ms_per_file" "$kind" \
    "$(calc "($client1 - $client0) * 1000 / $SMALL_COUNT")"
}

time_small_curl() {
  write_small_config "$1" "$WORK/small-$1.curl"
  small_run small "$1" send_small_curl "$1"
  check_small_run "$1" "$WORK/small-$1.out"
  clear_destination
}

send_small_curl() {
  curl -sS -k --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -H 'Expect:' \
    -w '%{http_code} %{num_connects}\n' -K "$WORK/small-$1.curl" >"$WORK/small-$1.out"
}

time_small_h2load() {
  small_urls "$1" >"$WORK/small-$1.uris"
  small_run small_h2load "$1" send_small_h2load "$1"
  check_h2load_run "$1" "$WORK/h2load-$1.out"
  clear_destination
}

# h2load sends the same body (the first small file) to each URL in turn, one at a time.
send_small_h2load() {
  timeout "$MAX_TRANSFER_SECONDS" h2load --h1 -c 1 -m 1 -n "$SMALL_COUNT" \
    -i "$WORK/small-$1.uris" -d "$SRC/small/f00000" -H 'Content-Type: application/octet-stream' \
    >"$WORK/h2load-$1.out" 2>&1 || die "$1 small files with h2load failed; see $WORK/h2load-$1.out"
}

# (c) PARALLEL uploads at once, each on its own connection; aggregate MB/s over the wall time
# from the first start to the last answer.
measure_parallel() {
  local kind=$1 pid before after start end i answer="" urls=() status
  warm_tmpfs
  pid=$(server_pid "$kind")
  # Every URL first: the prepare and its jq runs must not stagger the starts or count as CPU.
  for ((i = 0; i < PARALLEL; i++)); do
    case $kind in
      nginx-post) urls+=("$(nginx_url upload)") ;;
      nginx-dav) urls+=("https://127.0.0.1:$NGINX_PORT/dav/par$i.bin") ;;
    esac
  done
  if is_ours "$kind"; then
    local ids=()
    for ((i = 0; i < PARALLEL; i++)); do ids+=("f$i"); done
    answer=$(skiffline_prepare "$kind" "$PARALLEL" "$((PARALLEL_MIB * 1048576))" par)
    mapfile -t urls < <(skiffline_upload_urls "$kind" "$answer" "${ids[@]}")
  fi
  local pids=() client0 client1
  children_cpu_seconds client0
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  for ((i = 0; i < PARALLEL; i++)); do
    send_file "$kind" "$SRC/par.bin" "${urls[$i]}" >"$WORK/par-$i.out" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || die "$kind parallel upload $i: curl failed"; done
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  children_cpu_seconds client1
  for ((i = 0; i < PARALLEL; i++)); do
    read -r status _ <"$WORK/par-$i.out"
    check_status "$kind parallel upload $i" "$status"
  done
  record parallel_mb_per_s "$kind" "$(calc "$PARALLEL * $PARALLEL_MIB * 1048576 / ($end - $start) / 1e6")"
  record parallel_cpu_s_per_gib "$kind" \
    "$(calc "($after - $before) / $CLK_TCK / ($PARALLEL * $PARALLEL_MIB / 1024)")"
  record parallel_client_cpu_s_per_gib "$kind" \
    "$(calc "($client1 - $client0) / ($PARALLEL * $PARALLEL_MIB / 1024)")"
  clear_destination
}

# (d) A fresh server per size, so its high-water mark belongs to that one upload.
measure_peak_rss() {
  local kind=$1 pid status seconds size file
  for size in small big; do
    restart_server "$kind"
    pid=$(server_pid "$kind")
    file=$SRC/small/f00000
    [[ $size == big ]] && file=$SRC/sparse.bin
    read -r status seconds < <(send_file "$kind" "$file" "$(upload_url "$kind" "$file" "rss-$size.bin")")
    check_status "$kind $size upload" "$status"
    record "peak_rss_${size}_mib" "$kind" "$(calc "$(vm_hwm_kib "$pid") / 1024")"
    clear_destination
  done
}

wanted() { [[ " $FIGURES " == *" $1 "* ]]; }

# Rounds of one figure: each round alternates nginx and ours, and the order of the servers
# turns round every other round, so a drift of the machine hits both sides alike.
run_rounds() {
  local figure=$1 round kind order=("${SERVER_LIST[@]}") reversed=()
  for ((kind = ${#SERVER_LIST[@]} - 1; kind >= 0; kind--)); do reversed+=("${SERVER_LIST[$kind]}"); done
  for ((round = 1; round <= ROUNDS; round++)); do
    order=("${SERVER_LIST[@]}")
    ((round % 2 == 0)) && order=("${reversed[@]}")
    for kind in "${order[@]}"; do
      log "round $round/$ROUNDS: $kind, $figure"
      "measure_$figure" "$kind" "$round"
    done
  done
}

# (e) One session of SESSION_FILES files: the first slice and the last timed, the middle sent
# untimed. Every file has its own URL; h2load sends each the first small file's body.
measure_session() {
  local kind=$1 answer ids=() i
  is_ours "$kind" || return 0
  answer=$(skiffline_prepare "$kind" "$SESSION_FILES" "$((SMALL_KIB * 1024))" m)
  for ((i = 0; i < SESSION_FILES; i++)); do ids+=("f$i"); done
  skiffline_upload_urls "$kind" "$answer" "${ids[@]}" >"$WORK/session.uris"
  head -n "$SESSION_SLICE" "$WORK/session.uris" >"$WORK/session-first.uris"
  sed -n "$((SESSION_SLICE + 1)),$((SESSION_FILES - SESSION_SLICE))p" "$WORK/session.uris" \
    >"$WORK/session-middle.uris"
  tail -n "$SESSION_SLICE" "$WORK/session.uris" >"$WORK/session-last.uris"
  session_slice "$kind" first session_first
  send_uris "$kind" "$WORK/session-middle.uris"
  session_slice "$kind" last session_last
  clear_destination
}

# Sends one slice of the session timed; records its files/s and the server's CPU per file.
session_slice() {
  local kind=$1 slice=$2 prefix=$3 pid before after start end
  pid=$(server_pid "$kind")
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  send_uris "$kind" "$WORK/session-$slice.uris"
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  record "${prefix}_files_per_s" "$kind" "$(calc "$SESSION_SLICE / ($end - $start)")"
  record "${prefix}_cpu_ms_per_file" "$kind" \
    "$(calc "($after - $before) * 1000 / $CLK_TCK / $SESSION_SLICE")"
}

send_uris() {
  local kind=$1 uris=$2 count
  count=$(wc -l <"$uris")
  timeout "$MAX_TRANSFER_SECONDS" h2load --h1 -c 1 -m 1 -n "$count" -i "$uris" \
    -d "$SRC/small/f00000" -H 'Content-Type: application/octet-stream' >"$WORK/h2load-session.out" 2>&1 &&
    grep -q "status codes: $count 2xx" "$WORK/h2load-session.out" ||
    die "$kind session: not all $count uploads succeeded; see $WORK/h2load-session.out"
}

# ---- the run ---------------------------------------------------------------------------------

main() {
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench mounts a tmpfs and makes a network namespace"
  # Installs first: the namespace has no way out.
  [[ ${BENCH_INSIDE:-0} == 1 ]] || ensure_tools
  enter_namespace skf-ub "$@"
  make_workspace
  make_inputs

  # nginx and ours alternate: each of ours sits between two nginx kinds.
  SERVER_LIST=()
  local kind
  for kind in nginx-post skiffline-app nginx-dav skiffline; do
    [[ " $SERVERS " == *" $kind "* ]] || continue
    if [[ $kind == skiffline ]] && ! ours_available; then
      log "our server is not measured: '${SERVER_CMD%% *}' is not there (cmake --build build --target skiffline_bench_server)"
      continue
    fi
    if [[ $kind == skiffline-app ]] && ! app_available; then
      log "the app is not measured: '$APP' is not there (cmake --build build --target skiffline)"
      continue
    fi
    SERVER_LIST+=("$kind")
  done
  for kind in "${SERVER_LIST[@]}"; do start_server "$kind"; done

  log "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  wanted big && run_rounds big
  wanted small && run_rounds small
  wanted parallel && run_rounds parallel
  wanted session && run_rounds session
  if wanted rss; then
    for kind in "${SERVER_LIST[@]}"; do
      log "peak RSS: $kind, ${SMALL_KIB} KiB then ${RSS_BIG_MIB} MiB (fresh server each)"
      measure_peak_rss "$kind"
    done
  fi
  log "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local app_threads=""
  [[ -n $APP_PID ]] && app_threads=$(thread_cpu_seconds "$APP_PID" | awk '$2 > 0.005')

  echo
  echo "Upload benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, figures: $FIGURES"
  echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //'), curl: $(curl --version | head -1 | cut -d' ' -f2)," \
    "h2load: $(h2load --version | sed 's/.*nghttp2.//')"
  echo "big file: ${BIG_MIB} MiB random; small files: $SMALL_COUNT x ${SMALL_KIB} KiB random;"
  echo "parallel: $PARALLEL x ${PARALLEL_MIB} MiB at once;"
  echo "peak RSS: fresh server, one ${SMALL_KIB} KiB upload vs one ${RSS_BIG_MIB} MiB upload"
  python3 "$BENCH_DIR/bench_stats.py" "$RESULTS"
  if [[ -n $app_threads ]]; then
    echo "the app's threads over the whole run (${APP_CPUS:+cores $APP_CPUS, }options: ${APP_OPTIONS:-none}), CPU s, those above 5 ms:"
    awk '{ printf "  thread %s  %s s\n", $1, $2 }' <<<"$app_threads"
  fi
}

main "$@"
