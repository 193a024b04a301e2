#!/usr/bin/env bash
# A LAN of real devices: N `skiffline --headless` instances, each in a network namespace of its
# own, all on one bridge, doing nothing but finding each other (every 5 s each announces itself,
# and every other one answers with a register call). For each N of COUNTS, one run:
#   - the time from the last start until every instance knows every other one (what it lists,
#     asked over its loopback each second; for a build without that question, from its log:
#     the first announcement it answered, or register call it got, from each peer), or
#     "not all" when LIMIT_SECONDS pass first;
#   - then over STEADY_SECONDS: each instance's CPU in % of one core (utime+stime of all its
#     threads, /proc/PID/stat), how often its threads were put on a processor per second (the
#     run count of /proc/PID/task/*/schedstat: each is a wake-up), and its RSS; mean and max
#     over the instances, and the sum for the whole LAN.
# With WINDOW=1 instance 1 runs with its window (offscreen) instead, and its figures are printed
# apart: what a desktop with the window open pays on that LAN.
#
# Run as root: bench/lan_bench.sh. It re-starts itself in a private network and mount namespace
# that holds the bridge; the instances' namespaces are made inside it (with a /run/netns of its
# own), addresses 10.213.173.11 onwards. Nothing reaches any other network. Every instance is
# stopped by its PID and every namespace deleted when a run ends; each run is bounded by
# LIMIT_SECONDS + STEADY_SECONDS plus the starts and stops.
#
# Settings (environment):
#   APP (build/src/skiffline)  COUNTS ("10 25 50 100")  LIMIT_SECONDS (60)  STEADY_SECONDS (20)
#   WINDOW (0)  KEEP_WORK (0; 1 keeps the instances' HOMEs and logs)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
APP=${APP:-$REPO_DIR/build/src/skiffline}
COUNTS=${COUNTS:-10 25 50 100}
LIMIT_SECONDS=${LIMIT_SECONDS:-60}
STEADY_SECONDS=${STEADY_SECONDS:-20}
WINDOW=${WINDOW:-0}
readonly NET=10.213.173 FIRST_HOST=11 MAX_COUNT=200 BRIDGE=skf-lan-br
CLK_TCK=$(getconf CLK_TCK)
# The instances' log lines and the clock of this script read alike.
export TZ=UTC

log() { printf '[lan] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

[[ $(id -u) -eq 0 ]] || die "run as root: the bench makes network namespaces"
[[ -x $APP ]] || die "no app at $APP"
if [[ ${LAN_INSIDE:-0} != 1 ]]; then
  exec env LAN_INSIDE=1 APP="$APP" unshare --net --mount --fork -- "$0" "$@"
fi
[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
mkdir -p /run/netns
mount -t tmpfs -o size=1m skf-lan-netns /run/netns
ip link set lo up
ip link add "$BRIDGE" type bridge
ip link set "$BRIDGE" up

WORK=$(mktemp -d /tmp/skiffline-lan.XXXXXX)
PIDS=()
NAMESPACES=()

stop_lan() {
  local pid ns try
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((try = 0; try < 50; try++)); do
    local alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  PIDS=()
  NAMESPACES=()
}
cleanup() {
  set +e
  stop_lan
  [[ ${KEEP_WORK:-0} == 1 ]] && log "kept: $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Instance $1: its namespace, its end of the bridge, its HOME; started as a user starts it.
start_instance() {
  local i=$1 ns=skf-lan-$1 home=$WORK/h$1 mode=(--headless --alias "lan$1")
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip link add "skf-lan-h$i" type veth peer name eth0 netns "$ns"
  ip link set "skf-lan-h$i" master "$BRIDGE" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$NET.$((FIRST_HOST + i - 1))/24" broadcast + dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
  mkdir -p "$home/.config" "$home/runtime"
  chmod 700 "$home/runtime"
  ((WINDOW && i == 1)) && mode=()
  # ip netns exec and env exec: the PID is the app's.
  ip netns exec "$ns" env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" \
    "$APP" "${mode[@]}" >"$home/log" 2>&1 &
  PIDS+=($!)
}

# The peers instance $1 knows so far: one "address seconds-of-day" a line, the first time each.
known_by() {
  awk '
    match($0, /(Announcement of|HTTP request:) [^ ]+ \(10\.213\.173\.[0-9]+/) {
      text = substr($0, RSTART, RLENGTH); sub(/.*\(/, "", text)
      if (!(text in first)) {
        split($2, t, ":"); first[text] = t[1] * 3600 + t[2] * 60 + t[3]; print text, first[text]
      }
    }' "$WORK/h$1/log"
}

# The devices instance $1 lists, asked over its loopback (an app that has the question); one
# address a line. Fails with 1 while its server does not answer, with 2 when it answers that it
# has no such question (an older build).
listed_by() {
  local answer
  answer=$(ip netns exec "skf-lan-$1" curl -sk --max-time 5 -X POST -H 'content-type: application/json' \
    -d '{}' -w '\n%{http_code}' "https://127.0.0.1:53317/local/nearby-devices") || return 1
  [[ ${answer##*$'\n'} == 404 ]] && return 2
  [[ ${answer##*$'\n'} == 200 ]] || return 1
  grep -oE '"ip":"[^"]*"' <<<"${answer%$'\n'*}" | sort -u
}

# Whether every instance knows all the others; those found complete are not asked again. With
# an app that answers the question, what it lists; else (an older build) the peers it answered
# or was called by, from its log: those answers are rationed (8 a second), so on a large LAN
# that takes longer than hearing every device does.
declare -A COMPLETE
KNOWN_FROM=""
all_known() {
  local count=$1 i have
  if [[ -z $KNOWN_FROM ]]; then
    local status=0
    listed_by 1 >/dev/null || status=$?
    case $status in
      0) KNOWN_FROM=list ;;
      2) KNOWN_FROM=log ;;
      *) return 1 ;;
    esac
  fi
  for ((i = 1; i <= count; i++)); do
    [[ -n ${COMPLETE[$i]:-} ]] && continue
    if [[ $KNOWN_FROM == list ]]; then
      have=$(listed_by "$i" | wc -l) || have=0
    else
      have=$(known_by "$i" | wc -l)
    fi
    ((have >= count - 1)) || return 1
    COMPLETE[$i]=1
  done
}

# The time every pair was known, in seconds of the day: the latest of the first times.
last_first_sight() {
  local count=$1 i
  for ((i = 1; i <= count; i++)); do known_by "$i"; done | awk '$2 > m { m = $2 } END { print m }'
}

# An instance that ended early counts as 0 and is reported.
ticks_of() {
  local stat rest fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo $((fields[11] + fields[12]))
}
runs_of() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $3 } END { print n + 0 }'; }
rss_kib_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

run_lan() {
  local count=$1 i start last_start known_at elapsed
  log "$count instances: starting"
  COMPLETE=()
  KNOWN_FROM=""
  for ((i = 1; i <= count; i++)); do start_instance "$i"; done
  last_start=$(date -u +%s.%N)
  local deadline=$((SECONDS + LIMIT_SECONDS)) all=0
  while ((SECONDS < deadline)); do
    sleep 1
    if all_known "$count"; then all=1; break; fi
  done
  if ((all)) && [[ $KNOWN_FROM == list ]]; then
    elapsed=$(awk -v s="$last_start" -v e="$(date -u +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  elif ((all)); then
    known_at=$(last_first_sight "$count")
    elapsed=$(awk -v k="$known_at" -v s="$last_start" 'BEGIN {
      split(strftime("%H:%M:%S", s, 1), t, ":"); d = k - (t[1] * 3600 + t[2] * 60 + t[3] + s - int(s))
      printf "%.1f", (d < 0 ? 0 : d) }')
  else
    elapsed="not all within ${LIMIT_SECONDS}"
  fi
  log "$count instances: every pair known after $elapsed s; measuring ${STEADY_SECONDS} s"
  local ticks0=() runs0=() ticks1=() runs1=() rss=()
  for pid in "${PIDS[@]}"; do ticks0+=("$(ticks_of "$pid")"); runs0+=("$(runs_of "$pid")"); done
  start=$(date +%s.%N)
  sleep "$STEADY_SECONDS"
  local end
  end=$(date +%s.%N)
  local ended=0
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || ended=$((ended + 1))
    ticks1+=("$(ticks_of "$pid")")
    runs1+=("$(runs_of "$pid")")
    rss+=("$(rss_kib_of "$pid")")
  done
  {
    for ((i = 0; i < count; i++)); do
      printf '%d %d %d %d\n' "$((i + 1))" "$((ticks1[i] - ticks0[i]))" "$((runs1[i] - runs0[i]))" "${rss[i]}"
    done
  } | awk -v n="$count" -v tck="$CLK_TCK" -v s="$start" -v e="$end" -v known="$elapsed" -v window="$WINDOW" '
    {
      cpu = $2 / tck / (e - s) * 100; wakes = $3 / (e - s); rss = $4 / 1024
      if (window && $1 == 1) { wcpu = cpu; wwakes = wakes; wrss = rss; next }
      k++; sum += cpu; if (cpu > max) max = cpu; wsum += wakes; if (wakes > wmax) wmax = wakes
      rsum += rss; if (rss > rmax) rmax = rss; total += cpu
    }
    END {
      printf "%4d devices  known after %-6s s  CPU %%/device mean %5.2f max %5.2f (LAN %6.1f %% of a core)  wake-ups/s mean %6.1f max %6.1f  RSS MiB mean %5.1f max %5.1f\n",
        n, known, sum / k, max, total + wcpu, wsum / k, wmax, rsum / k, rmax
      if (window) printf "      the window (instance 1): CPU %.2f %% of a core, %.1f wake-ups/s, RSS %.1f MiB\n", wcpu, wwakes, wrss
    }' | tee -a "$WORK/table"
  echo "      (known: from $([[ $KNOWN_FROM == list ]] && echo "what each lists, asked every second" || echo "the answers in each log"))" | tee -a "$WORK/table"
  ((ended == 0)) || echo "      $ended of the $count instances ended early (their logs: KEEP_WORK=1)" | tee -a "$WORK/table"
  stop_lan
}

for count in $COUNTS; do
  ((count >= 2 && count <= MAX_COUNT)) || die "COUNTS: $count is not between 2 and $MAX_COUNT"
  run_lan "$count"
done
echo
echo "LAN of headless instances, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), app: $APP"
echo "(every pair known: from the last start; CPU, wake-ups and RSS over ${STEADY_SECONDS} s after that)"
cat "$WORK/table"
