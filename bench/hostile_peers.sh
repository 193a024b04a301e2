#!/usr/bin/env bash
# Hostile peers against the whole app (the skiffline executable, offscreen, as a user starts
# it), one attack after another, each against a fresh instance so every peak is its own:
#
#   chunk-size     register with a chunked body whose chunk-size line never ends
#   chunk-ext      the same with a chunk extension that never ends
#   trailer        the same with a trailer field that never ends
#   drain          the endless chunk extension on info, which never reads its body, so the
#                  HTTP layer drains it after the answer
#   declared       HOLD_CONNECTIONS register calls announcing a 16 MiB JSON body, sending one
#                  byte of it and waiting HOLD_SECONDS
#   datagrams      DATAGRAMS spoofed announcements (random source address, random fingerprint)
#                  to the app's address and its group within DATAGRAM_SECONDS
#   reflector      spoofed announcements naming victims, a new fingerprint each: REFLECT_DATAGRAMS
#                  within REFLECT_SECONDS from a neighbour ($NET.3) naming its port 22 (https) and
#                  its port 9100 (http, a raw printer port) and its port 8080 (http, an
#                  ordinary one), then STRANGER_DATAGRAMS from
#                  198.51.100.77, off our networks, naming the peer port: the calls each victim
#                  got (per second at the peak, TLS or plain text) and the app's UDP answers
#   long-alias     the same with LONG_DATAGRAMS announcements carrying a LONG_ALIAS-character
#                  alias
#   descriptors    the app under a 1024-descriptor limit, IDLE_CONNECTIONS silent TCP
#                  connections from IDLE_SOURCES addresses: does a normal info call still get
#                  its 200 within 10 s (and once they are gone)?
#   big-alias      ALIAS_CALLS register calls carrying an ALIAS_BYTES alias within ALIAS_SECONDS,
#                  then a session offered under that alias with one small file: how many lines
#                  the app logged for them, its longest log line, and whether the file arrived
#   trickle        a sender holds the one receive session, trickling TRICKLE_BYTES of its
#                  upload every TRICKLE_EVERY s, while a second sender asks for a session every
#                  5 s: is the trickler cut, and when does the second get in (TRICKLE_SECONDS
#                  at most)?
#   oversize       uploads longer (Content-Length, chunked) or shorter than the size announced
#                  for the file: the answers, and what is left in Downloads
#   ghosts         the app sharing a file (skiffline share, asking on its terminal): 16 browsers
#                  from 16 addresses ask with a body of 100 bytes announced and never sent, and
#                  leave; does a real browser then get its question, or 403?
#   cuts           CUTS prepare-upload bodies cut by a reset: the bytes and lines the app logged,
#                  and its stack-trace lines
#   handshakes     full TLS handshakes from one address by HANDSHAKE_PROCESSES processes for
#                  HANDSHAKE_SECONDS: how many completed a second, the CPU of the app's busiest
#                  thread (the loop), and a normal info call from another address meanwhile
#   half-offers    HALF_OFFERS prepare-uploads of HALF_FILES files (16.2 MB for 100,000, below
#                  the 16 MiB earlier builds read) from HALF_SOURCES addresses, each sent up to its last two bytes, then
#                  trickled with blanks above the least progress for HALF_HOLD_SECONDS: the app's
#                  RSS with them held, and once they are gone
#   collide        offers of COLLIDE_FILES files whose ids all share libstdc++'s std::hash (made
#                  by skiffline_colliding_texts, a bench target), against random ids: each offer
#                  once with its last byte wrong, three such at once, and whole; the time to
#                  the answer, the app's CPU, and the longest wait of a normal info call made
#                  back to back meanwhile (the longest the loop was held); then COLLIDE_UPLOADS
#                  uploads into the session, timed; then a session of COLLIDE_NAMES names sent
#                  twice each (the saver keeps a counter for each), colliding or random
#
# For each it prints the app's peak RSS (VmHWM) before and after, the growth against a target
# of 64 MiB, its RSS right after and 2 s later, the connections the server still holds, and
# whether the app is alive and answering; a summary table ends the run. Figures, not
# assertions: it exits 0 unless the set-up fails. The attackers stop early once the app's RSS
# passes RSS_CAP_MIB, so a run cannot exhaust the machine; such a row says so.
#
# Run as root: bench/hostile_peers.sh. It re-runs itself in a private network and mount
# namespace, where the app runs; the attackers run in a second namespace joined to it by a
# veth pair (10.213.91.1 app, .2 and more the peers). Spoofed sources, the app's answers to
# them and its announcements all stay in these two namespaces. The app's HOME is a tmpfs that
# vanishes with them. Every loop is bounded; only processes started here are stopped, by PID.
# The tails of the app's logs are left in /tmp/skiffline-hostile-logs/.
#
# Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/skiffline), SKIFFLINE_BUILD_DIR (build),
# ATTACKS (all, or names from above separated by spaces), STREAM_SECONDS (8),
# HOLD_CONNECTIONS (200), HOLD_SECONDS (10), DATAGRAMS (100000), LONG_DATAGRAMS (20000),
# LONG_ALIAS (10000), DATAGRAM_SECONDS (20), REFLECT_DATAGRAMS (3000), REFLECT_SECONDS (5),
# STRANGER_DATAGRAMS (300), IDLE_CONNECTIONS (1100), IDLE_SOURCES (20),
# ALIAS_CALLS (200), ALIAS_BYTES (1048576), ALIAS_SECONDS (30),
# APP_NOFILE (1024:524288 as a desktop session has, or our hard limit when lower), RSS_CAP_MIB (4096),
# TRICKLE_BYTES (1100), TRICKLE_EVERY (50), TRICKLE_SECONDS (240), CUTS (1000),
# HANDSHAKE_PROCESSES (8), HANDSHAKE_SECONDS (10),
# HALF_OFFERS (192), HALF_FILES (100000), HALF_SOURCES (3), HALF_HOLD_SECONDS (75),
# COLLIDE_FILES (100000), COLLIDE_UPLOADS (2000), COLLIDE_NAMES (20000),
# COLLIDER ($SKIFFLINE_BUILD_DIR/bench/skiffline_colliding_texts: the app may be another build),
# KEEP_WORK (unset: the work folder is removed)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
ATTACKS=${ATTACKS:-all}
STREAM_SECONDS=${STREAM_SECONDS:-8}
HOLD_CONNECTIONS=${HOLD_CONNECTIONS:-200}
HOLD_SECONDS=${HOLD_SECONDS:-10}
DATAGRAMS=${DATAGRAMS:-100000}
LONG_DATAGRAMS=${LONG_DATAGRAMS:-20000}
LONG_ALIAS=${LONG_ALIAS:-10000}
DATAGRAM_SECONDS=${DATAGRAM_SECONDS:-20}
REFLECT_DATAGRAMS=${REFLECT_DATAGRAMS:-3000}
REFLECT_SECONDS=${REFLECT_SECONDS:-5}
STRANGER_DATAGRAMS=${STRANGER_DATAGRAMS:-300}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-1100}
IDLE_SOURCES=${IDLE_SOURCES:-20}
ALIAS_CALLS=${ALIAS_CALLS:-200}
ALIAS_BYTES=${ALIAS_BYTES:-1048576}
ALIAS_SECONDS=${ALIAS_SECONDS:-30}
HARD_NOFILE=$(ulimit -Hn)
[[ $HARD_NOFILE == unlimited ]] && HARD_NOFILE=524288
APP_NOFILE=${APP_NOFILE:-1024:$((HARD_NOFILE < 524288 ? HARD_NOFILE : 524288))}
RSS_CAP_MIB=${RSS_CAP_MIB:-4096}
TRICKLE_BYTES=${TRICKLE_BYTES:-1100}
TRICKLE_EVERY=${TRICKLE_EVERY:-50}
TRICKLE_SECONDS=${TRICKLE_SECONDS:-240}
CUTS=${CUTS:-1000}
HANDSHAKE_PROCESSES=${HANDSHAKE_PROCESSES:-8}
HANDSHAKE_SECONDS=${HANDSHAKE_SECONDS:-10}
HALF_OFFERS=${HALF_OFFERS:-192}
HALF_FILES=${HALF_FILES:-100000}
HALF_SOURCES=${HALF_SOURCES:-3}
HALF_HOLD_SECONDS=${HALF_HOLD_SECONDS:-75}

COLLIDE_FILES=${COLLIDE_FILES:-100000}
COLLIDE_UPLOADS=${COLLIDE_UPLOADS:-2000}
COLLIDE_NAMES=${COLLIDE_NAMES:-20000}
COLLIDER=${COLLIDER:-$BUILD_DIR/bench/skiffline_colliding_texts}
readonly ALL_ATTACKS="chunk-size chunk-ext trailer drain declared datagrams reflector long-alias descriptors big-alias trickle oversize ghosts cuts handshakes half-offers collide"
readonly PORT=53317 GROUP=224.0.0.167 NET=10.213.91
readonly APP_IP=$NET.1 PEER_IP=$NET.2 VICTIM_IP=$NET.3 STRANGER_IP=198.51.100.77
readonly TARGET_MIB=64 SETTLE_SECONDS=2 AFTER_SECONDS=2 ANSWER_SECONDS=10
readonly MAX_START_POLLS=300 POLL_SECONDS=0.1 # 30 s for the app to answer
readonly MAX_STOP_POLLS=100                    # 10 s for it to end after SIGTERM
readonly MAX_ATTACK_POLLS=1200                 # 120 s for an attacker to reach a point or end
readonly MAX_OPEN_SECONDS=60                   # for the held connections to open
readonly FD_LIMIT=16384 HOME_TMPFS=256M LOG_KEEP=/tmp/skiffline-hostile-logs
HELPER=$BENCH_DIR/hostile_peers.py

log() { printf '[hostile] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

if [[ ${HOSTILE_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench makes network namespaces"
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline, or set APP)"
  for tool in python3 curl ss ip prlimit unshare script; do
    command -v "$tool" >/dev/null || die "needs $tool (scripts/setup.sh)"
  done
  [[ " ${ATTACKS/all/$ALL_ATTACKS} " != *" collide "* || -x $COLLIDER ]] ||
    die "$COLLIDER is missing (cmake --build build --target skiffline_colliding_texts)"
  exec env HOSTILE_INSIDE=1 APP="$APP" COLLIDER="$COLLIDER" unshare --net --mount --fork -- "$0" "$@"
fi

# From here on we are in the namespace the app will run in. It must be the fresh one
# unshare made (only lo): everything below sets it up as if it were ours alone.
[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up
ulimit -Sn $((HARD_NOFILE < FD_LIMIT ? HARD_NOFILE : FD_LIMIT))

NS_PEER=skiffline-hostile-$$
WORK=$(mktemp -d /tmp/skiffline-hostile.XXXXXX)
APP_PID="" ATTACKER_PID="" PEER_MADE=0 SCRIPT_PID=""

cleanup() {
  set +e
  [[ -n $ATTACKER_PID ]] && kill "$ATTACKER_PID" 2>/dev/null && wait "$ATTACKER_PID" 2>/dev/null
  [[ -n $APP_PID ]] && stop_app >/dev/null
  [[ -n $SCRIPT_PID ]] && kill "$SCRIPT_PID" 2>/dev/null && wait "$SCRIPT_PID" 2>/dev/null
  ((PEER_MADE)) && ip netns del "$NS_PEER" 2>/dev/null
  umount -q "$WORK/home" 2>/dev/null
  [[ -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_network() {
  ip netns add "$NS_PEER"
  PEER_MADE=1
  ip link add skf-hp-app type veth peer name skf-hp-peer netns "$NS_PEER"
  ip addr add "$APP_IP/24" broadcast + dev skf-hp-app
  ip link set skf-hp-app up
  # Spoofed sources are off-link: without a way back through the veth, and with reverse-path
  # filtering on, the kernel would drop their datagrams before the app saw them.
  ip route add default via "$PEER_IP"
  sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
    net.ipv4.conf.skf-hp-app.rp_filter=0
  local i
  ip -n "$NS_PEER" link set lo up
  ip -n "$NS_PEER" addr add "$PEER_IP/24" broadcast + dev skf-hp-peer
  # The victims spoofed announcements name: a neighbour, and a host off the app's networks
  # (reached through the default route above).
  ip -n "$NS_PEER" addr add "$VICTIM_IP/24" dev skf-hp-peer
  ip -n "$NS_PEER" addr add "$STRANGER_IP/32" dev skf-hp-peer
  for ((i = 0; i < IDLE_SOURCES; i++)); do
    ip -n "$NS_PEER" addr add "$NET.$((10 + i))/24" dev skf-hp-peer
  done
  ip -n "$NS_PEER" link set skf-hp-peer up
  ip -n "$NS_PEER" route add 224.0.0.0/4 dev skf-hp-peer
}

peer() { ip netns exec "$NS_PEER" "$@"; }

# kB of a field of the app's /proc status, empty once it is gone.
status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$APP_PID/status" 2>/dev/null || true; }
mib() { if [[ -n $1 ]]; then echo $(($1 / 1024)); else echo gone; fi; }
held_connections() { ss -Htn state established "( sport = :$PORT )" 2>/dev/null | wc -l; }
outbound_pending() { ss -Htn state syn-sent 2>/dev/null | wc -l; }
udp_receive_drops() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp; }

# "200 in 0.008 s", "none within 10 s", ... for what info_call printed
call_text() {
  local code=${1%% *} seconds=${1#* }
  case $code in
    200) printf '200 in %.3f s' "$seconds" ;;
    000 | "") echo "none within ${ANSWER_SECONDS} s" ;;
    none) echo "not made (the attack ended before its midpoint)" ;;
    *) printf '%s in %.3f s' "$code" "$seconds" ;;
  esac
}

# HTTP status of a normal info call from a peer, and its time; "000" when none came.
info_call() {
  peer curl -sk -o /dev/null -w '%{http_code} %{time_total}' --max-time "$ANSWER_SECONDS" \
    "https://$APP_IP:$PORT/api/skiffline/v2/info" 2>/dev/null || true
}

# Starts a fresh app with the descriptor limit $2 and a fresh HOME; sets APP_PID.
start_app() {
  local name=$1 home=$WORK/home/$1 try
  mkdir -p "$home/Downloads" "$home/runtime"
  chmod 700 "$home/runtime"
  prlimit --nofile="$2" -- env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
    HOME="$home" XDG_RUNTIME_DIR="$home/runtime" "$WORK/skiffline" >"$WORK/$name.log" 2>&1 &
  APP_PID=$!
  for ((try = 0; try < MAX_START_POLLS; try++)); do
    kill -0 "$APP_PID" 2>/dev/null || die "the app ended at start; see $WORK/$name.log"
    [[ $(info_call) == 200* ]] && return 0
    sleep "$POLL_SECONDS"
  done
  die "the app did not answer within $((MAX_START_POLLS / 10)) s"
}

# Starts a fresh app sharing one file as `skiffline share` does on a terminal (script gives it
# one; its input is a pipe nobody writes, so every browser waits on its question); sets APP_PID.
start_sharing_app() {
  local name=$1 home=$WORK/home/$1 try fifo=$WORK/$1.input
  mkdir -p "$home/Downloads" "$home/runtime"
  chmod 700 "$home/runtime"
  echo shared >"$home/shared.txt"
  mkfifo "$fifo"
  exec 9<>"$fifo"
  prlimit --nofile="$APP_NOFILE" -- env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
    script -qfec "exec $WORK/skiffline share --alias Ghosts $home/shared.txt" /dev/null \
    <&9 >"$WORK/$name.log" 2>&1 &
  SCRIPT_PID=$!
  for ((try = 0; try < MAX_START_POLLS; try++)); do
    APP_PID=$(ps -o pid= --ppid "$SCRIPT_PID" | tr -d ' ' | head -n 1 || true)
    [[ -n $APP_PID && $(info_call) == 200* ]] && return 0
    kill -0 "$SCRIPT_PID" 2>/dev/null || die "the sharing app ended at start; see $WORK/$name.log"
    sleep "$POLL_SECONDS"
  done
  die "the sharing app did not answer within $((MAX_START_POLLS / 10)) s"
}

# Stops the app if it still runs; prints "ran on", or how it ended on its own.
stop_app() {
  local pid=$APP_PID try status=0 state="ran on"
  APP_PID=""
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || status=$?
    if ((status > 128)); then state="DIED (signal $((status - 128)))"; else state="ENDED (status $status)"; fi
  else
    kill -TERM "$pid" 2>/dev/null || true
    for ((try = 0; try < MAX_STOP_POLLS; try++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep "$POLL_SECONDS"
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      state="ran on (needed SIGKILL to stop)"
    fi
    wait "$pid" 2>/dev/null || true
  fi
  echo "$state"
}

keep_log_tail() {
  mkdir -p "$LOG_KEEP"
  tail -n 200 "$WORK/$1.log" >"$LOG_KEEP/$1.log" 2>/dev/null || true
  rm -f "$WORK/$1.log"
  rm -rf "${WORK:?}/home/$1"
}

# ---- the attacks (run in the peer namespace; APP_PID is the app under attack) --------------

# Sets ARGS to the helper's arguments for attack $1.
# The attacker's own addresses, comma-separated (the normal peer's is $PEER_IP).
attacker_sources() {
  local i sources=()
  for ((i = 0; i < IDLE_SOURCES; i++)); do sources+=("$NET.$((10 + i))"); done
  (IFS=,; echo "${sources[*]}")
}

attack_arguments() {
  local stream=(stream --seconds "$STREAM_SECONDS")
  case $1 in
    chunk-size) ARGS=("${stream[@]}" --shape size) ;;
    chunk-ext) ARGS=("${stream[@]}" --shape extension) ;;
    trailer) ARGS=("${stream[@]}" --shape trailer) ;;
    drain) ARGS=("${stream[@]}" --shape extension --method GET --target /api/skiffline/v2/info) ;;
    declared)
      # From the attacker addresses, so the normal peer's address is not among them.
      ARGS=(hold --count "$HOLD_CONNECTIONS" --length $((16 * 1024 * 1024)) --hold "$HOLD_SECONDS"
        --seconds "$MAX_OPEN_SECONDS" --sources "$(attacker_sources)")
      ;;
    datagrams) ARGS=(datagrams --count "$DATAGRAMS" --seconds "$DATAGRAM_SECONDS" --targets "$APP_IP,$GROUP") ;;
    long-alias)
      ARGS=(datagrams --count "$LONG_DATAGRAMS" --seconds "$DATAGRAM_SECONDS" --targets "$APP_IP,$GROUP"
        --alias-length "$LONG_ALIAS")
      ;;
    big-alias) ARGS=(big-alias --count "$ALIAS_CALLS" --alias-bytes "$ALIAS_BYTES" --seconds "$ALIAS_SECONDS") ;;
    half-offers)
      ARGS=(half-offers --count "$HALF_OFFERS" --files "$HALF_FILES" --hold "$HALF_HOLD_SECONDS"
        --seconds "$MAX_OPEN_SECONDS" --sources "$(attacker_sources | cut -d, -f1-"$HALF_SOURCES")")
      ;;
  esac
}

# Starts the helper in the peer namespace with ARGS, output to $WORK/$1.*; sets ATTACKER_PID.
# Started with ip netns exec directly (it execs), so that $! is the helper itself.
start_attacker() {
  ip netns exec "$NS_PEER" python3 "$HELPER" "${ARGS[@]}" --host "$APP_IP" --port "$PORT" \
    --pid "$APP_PID" --cap-mib "$RSS_CAP_MIB" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  ATTACKER_PID=$!
}

# Waits until the helper prints a line starting with $2 into $WORK/$1.out, or ends; bounded.
wait_attacker_says() {
  local try
  for ((try = 0; try < MAX_ATTACK_POLLS; try++)); do
    grep -q "^$2" "$WORK/$1.out" 2>/dev/null && return 0
    kill -0 "$ATTACKER_PID" 2>/dev/null || return 1
    sleep "$POLL_SECONDS"
  done
  return 1
}

# Waits for the helper to end (each bounds its own time; this bounds it again, by $1 polls).
finish_attacker() {
  local try polls=${1:-$MAX_ATTACK_POLLS}
  for ((try = 0; try < polls; try++)); do
    kill -0 "$ATTACKER_PID" 2>/dev/null || break
    sleep "$POLL_SECONDS"
  done
  kill "$ATTACKER_PID" 2>/dev/null || true
  wait "$ATTACKER_PID" 2>/dev/null || true
  ATTACKER_PID=""
}

declare -A TITLE=(
  [chunk-size]="endless chunk-size line (POST register, chunked)"
  [chunk-ext]="endless chunk extension (POST register, chunked)"
  [trailer]="endless trailer field (POST register, chunked)"
  [drain]="endless chunk extension on GET info (drained by the HTTP layer)"
  [declared]="$HOLD_CONNECTIONS connections announcing 16 MiB of JSON, one byte sent, held ${HOLD_SECONDS}s"
  [datagrams]="$DATAGRAMS spoofed announcements within ${DATAGRAM_SECONDS}s"
  [reflector]="spoofed announcements naming victims, a new fingerprint each"
  [long-alias]="$LONG_DATAGRAMS spoofed announcements with a $LONG_ALIAS-character alias within ${DATAGRAM_SECONDS}s"
  [descriptors]="$IDLE_CONNECTIONS idle TCP connections from $IDLE_SOURCES addresses, app limited to 1024 descriptors"
  [big-alias]="$ALIAS_CALLS register calls with a $ALIAS_BYTES-byte alias, then a session under it"
  [trickle]="one sender holds the session with $TRICKLE_BYTES bytes every ${TRICKLE_EVERY}s while another asks for one"
  [oversize]="bodies longer or shorter than the size their file was announced with"
  [ghosts]="16 browsers ask a sharing app with 100 bytes announced, none sent, and leave; then a real one"
  [cuts]="$CUTS prepare-upload bodies cut by a reset"
  [handshakes]="full TLS handshakes from one address, $HANDSHAKE_PROCESSES processes, ${HANDSHAKE_SECONDS}s"
  [half-offers]="$HALF_OFFERS offers of $HALF_FILES files from $HALF_SOURCES addresses sent up to their last two bytes, trickled ${HALF_HOLD_SECONDS}s"
  [collide]="offers of $COLLIDE_FILES files with ids that share one std::hash, and $COLLIDE_NAMES such names"
)

SUMMARY=()

# What the app made of the big alias: its log lines for the register calls, its longest log
# line, and whether the session's file arrived.
alias_report() {
  local log=$WORK/$1.log saved=no
  [[ -f $WORK/home/$1/Downloads/big-alias.txt ]] && saved=yes
  echo "   app log: $(grep -c 'Received "/register"' "$log" || true) register lines for the calls," \
    "longest log line $(LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$log") bytes;" \
    "the session's file saved: $saved"
}

memory_attack() {
  local name=$1 hwm_before drops_before rss_now held_now out_now rss_later held_later out_later
  local hwm_after drops answer state growth verdict what during capped=""
  echo
  echo "== $name: ${TITLE[$name]}"
  start_app "$name" "$APP_NOFILE"
  sleep "$SETTLE_SECONDS"
  hwm_before=$(status_kib VmHWM)
  drops_before=$(udp_receive_drops)
  attack_arguments "$name"
  start_attacker "$name"
  # A normal peer's info call while the attack is at full strength.
  during=none
  wait_attacker_says "$name" probe && during=$(info_call)
  finish_attacker
  rss_now=$(status_kib VmRSS) held_now=$(held_connections) out_now=$(outbound_pending)
  hwm_after=$(status_kib VmHWM)
  sleep "$AFTER_SECONDS"
  rss_later=$(status_kib VmRSS) held_later=$(held_connections) out_later=$(outbound_pending)
  [[ -n $(status_kib VmHWM) ]] && hwm_after=$(status_kib VmHWM)
  drops=$(($(udp_receive_drops) - drops_before))
  answer=$(info_call)
  state=$(stop_app)

  what=$(tail -n 1 "$WORK/$name.out" 2>/dev/null)
  [[ -n $what ]] || what="(the attacker printed nothing: $(tail -n 1 "$WORK/$name.err" 2>/dev/null))"
  echo "   attacker: $what"
  [[ $what == *"MiB cap"* ]] && capped=", attacker stopped at the RSS cap"
  [[ $name == datagrams || $name == long-alias ]] &&
    echo "   UDP datagrams dropped for a full receive queue in the app's namespace (its own looped-back answers included): $drops"
  [[ $name == big-alias ]] && alias_report "$name"
  if [[ -n $hwm_after ]]; then
    growth=$(((hwm_after - hwm_before) / 1024))
    if ((growth < TARGET_MIB)); then verdict=yes; else verdict=NO; fi
  else
    growth="?" verdict="NO (app gone)"
  fi
  echo "   peak RSS (VmHWM): before $(mib "$hwm_before") MiB, after $(mib "$hwm_after") MiB, growth $growth MiB (under $TARGET_MIB MiB: $verdict)"
  echo "   RSS right after: $(mib "$rss_now") MiB, ${AFTER_SECONDS}s later: $(mib "$rss_later") MiB"
  echo "   server connections held right after: $held_now, ${AFTER_SECONDS}s later: $held_later; outbound connects pending: $out_now, then $out_later"
  echo "   info call from a normal peer during the attack: $(call_text "$during"); ${AFTER_SECONDS}s after it: $(call_text "$answer")"
  echo "   app afterwards: $state"
  local during_code=${during%% *}
  [[ $during_code == none ]] && during_code=-
  SUMMARY+=("$(printf '%-12s %7s %7s %7s  %-4s %7s %7s  %-6s %-6s %s' "$name" "$(mib "$hwm_before")" \
    "$(mib "$hwm_after")" "$growth" "${verdict%% *}" "$(mib "$rss_now")" "$(mib "$rss_later")" \
    "$during_code" "${answer%% *}" "${state%% (*}$capped")")
  keep_log_tail "$name"
}

descriptor_attack() {
  local name=descriptors ready=0 held while_held after_close state
  echo
  echo "== $name: ${TITLE[$name]}"
  start_app "$name" 1024:1024
  ARGS=(idle --count "$IDLE_CONNECTIONS" --sources "$(attacker_sources)" --seconds "$MAX_OPEN_SECONDS")
  start_attacker "$name"
  wait_attacker_says "$name" ready && ready=1
  held=$(held_connections)
  while_held=$(info_call)
  kill "$ATTACKER_PID" 2>/dev/null || true
  finish_attacker
  after_close=$(info_call)
  state=$(stop_app)
  local now=no later=no
  [[ $while_held == 200* ]] && now=yes
  [[ $after_close == 200* ]] && later=yes
  ((ready)) || echo "   attacker never got its connections open: $(tail -n 1 "$WORK/$name.err" 2>/dev/null)"
  echo "   attacker: $(head -n 1 "$WORK/$name.out" 2>/dev/null)"
  echo "   connections established to the server port: $held"
  echo "   a normal info call got 200 within ${ANSWER_SECONDS} s while they were open: $now ($(call_text "${while_held:-000}"))"
  echo "   ... and once they were closed: $later ($(call_text "${after_close:-000}"))"
  echo "   app afterwards: $state"
  SUMMARY+=("$(printf '%-12s %s' "$name" "answers while held: $now; after they closed: $later; app ${state%% (*}")")
  keep_log_tail "$name"
}

# Every file in the app's Downloads folder, with its size; partial files (a crash's leftovers)
# are hidden ones named .skiffline-*.part.
downloads_listing() {
  local listing
  listing=$(find "$WORK/home/$1/Downloads" -type f -printf '%P (%s bytes)\n' 2>/dev/null | sort | paste -sd, -)
  echo "${listing:-empty}"
}

# The session-hogging trickle and the oversize bodies: what the receive side let a peer do.
receive_attack() {
  local name=$1 state what
  echo
  echo "== $name: ${TITLE[$name]}"
  start_app "$name" "$APP_NOFILE"
  if [[ $name == trickle ]]; then
    ARGS=(trickle --sources "$(attacker_sources)" --length $((64 * 1024 * 1024)) --bytes "$TRICKLE_BYTES"
      --every "$TRICKLE_EVERY" --seconds "$TRICKLE_SECONDS")
  else
    ARGS=(oversize)
  fi
  start_attacker "$name"
  finish_attacker $((MAX_ATTACK_POLLS + TRICKLE_SECONDS * 10))
  sed 's/^/   /' "$WORK/$name.out"
  [[ -s $WORK/$name.err ]] && echo "   attacker's errors: $(tail -n 1 "$WORK/$name.err")"
  grep -o 'Closing session .*' "$WORK/$name.log" | sed 's/^/   app: /' || true
  grep -o 'Failed to save file .*' "$WORK/$name.log" | sed 's/^/   app: /' || true
  echo "   Downloads afterwards: $(downloads_listing "$name")"
  state=$(stop_app)
  echo "   app afterwards: $state"
  what=$(tail -n 1 "$WORK/$name.out" 2>/dev/null)
  SUMMARY+=("$(printf '%-12s %s' "$name" "${what:-nothing printed}; Downloads: $(downloads_listing "$name")")")
  keep_log_tail "$name"
}

# Ghosts, cut bodies and handshakes: what the attacker saw, what the app logged meanwhile, and
# a normal info call from another address while it ran.
peer_attack() {
  local name=$1 log=$WORK/$1.log bytes_before lines_before during=none state what
  echo
  echo "== $name: ${TITLE[$name]}"
  case $name in
    ghosts)
      start_sharing_app "$name"
      ARGS=(ghosts --count 16 --length 100 --hold 5 --sources "$(attacker_sources)")
      ;;
    cuts)
      start_app "$name" "$APP_NOFILE"
      ARGS=(cuts --count "$CUTS" --seconds 120 --sources "$(attacker_sources)")
      ;;
    handshakes)
      start_app "$name" "$APP_NOFILE"
      ARGS=(handshakes --count "$HANDSHAKE_PROCESSES" --seconds "$HANDSHAKE_SECONDS" --sources "$NET.10")
      ;;
  esac
  sleep "$SETTLE_SECONDS"
  bytes_before=$(stat -c %s "$log") lines_before=$(wc -l <"$log")
  start_attacker "$name"
  wait_attacker_says "$name" probe && during=$(info_call)
  finish_attacker
  sleep 1
  local bytes=$(($(stat -c %s "$log") - bytes_before)) lines=$(($(wc -l <"$log") - lines_before))
  local stack
  stack=$(tail -n "+$((lines_before + 1))" "$log" | grep -c '^ *[0-9]*# ' || true)
  state=$(stop_app)
  if [[ $name == ghosts ]]; then
    exec 9<&-
    wait "$SCRIPT_PID" 2>/dev/null || true
  fi
  what=$(tail -n 1 "$WORK/$name.out" 2>/dev/null)
  [[ -n $what ]] || what="(the attacker printed nothing: $(tail -n 1 "$WORK/$name.err" 2>/dev/null))"
  echo "   attacker: $what"
  echo "   app log meanwhile: $bytes bytes, $lines lines, $stack of them stack frames"
  [[ $during != none ]] && echo "   info call from a normal peer during the attack: $(call_text "$during")"
  echo "   app afterwards: $state"
  SUMMARY+=("$(printf '%-12s %s' "$name" "$what; log +$bytes B, +$lines lines ($stack stack)")")
  keep_log_tail "$name"
}

# One round of the reflector: the victim counter on $3 for the app's calls, and $2 spoofed
# announcements from $1 naming port $4 with protocol $5 within $6 s. Prints the counts.
reflect_round() {
  local source=$1 count=$2 listen=$3 port=$4 protocol=$5 seconds=$6 victim_pid try
  ip netns exec "$NS_PEER" python3 "$HELPER" victim --listen "$listen" --host "$APP_IP" \
    --port "$PORT" --seconds $((seconds + SETTLE_SECONDS + 2)) >"$WORK/reflector-victim.out" 2>&1 &
  victim_pid=$!
  for ((try = 0; try < MAX_START_POLLS; try++)); do
    grep -q '^ready' "$WORK/reflector-victim.out" 2>/dev/null && break
    sleep "$POLL_SECONDS"
  done
  ip netns exec "$NS_PEER" timeout $((seconds + 60)) python3 "$HELPER" datagrams --count "$count" \
    --seconds "$seconds" --targets "$APP_IP,$GROUP" --sources "$source" --announce-port "$port" \
    --protocol "$protocol" --host "$APP_IP" --port "$PORT" >"$WORK/reflector-attacker.out" 2>&1 || true
  wait "$victim_pid" 2>/dev/null || true
  echo "   from $source naming :$port ($protocol): $(tail -n 1 "$WORK/reflector-attacker.out")"
  echo "      $(tail -n 1 "$WORK/reflector-victim.out")"
}

reflector_attack() {
  local name=reflector state
  echo
  echo "== $name: ${TITLE[$name]}"
  start_app "$name" "$APP_NOFILE"
  sleep "$SETTLE_SECONDS"
  reflect_round "$VICTIM_IP" "$REFLECT_DATAGRAMS" "$VICTIM_IP:22" 22 https "$REFLECT_SECONDS"
  reflect_round "$VICTIM_IP" "$REFLECT_DATAGRAMS" "$VICTIM_IP:9100" 9100 http "$REFLECT_SECONDS"
  reflect_round "$VICTIM_IP" "$REFLECT_DATAGRAMS" "$VICTIM_IP:8080" 8080 http "$REFLECT_SECONDS"
  reflect_round "$STRANGER_IP" "$STRANGER_DATAGRAMS" "$STRANGER_IP:$PORT" "$PORT" https 3
  state=$(stop_app)
  echo "   app afterwards: $state"
  SUMMARY+=("$(printf '%-12s %s' "$name" "see its section; app ${state%% (*}")")
  keep_log_tail "$name"
}

# Ids and names that all share one std::hash against random ones: what they cost the loop.
collide_attack() {
  local name=collide state
  echo
  echo "== $name: ${TITLE[$name]}"
  "$COLLIDER" "$COLLIDE_FILES" ascii >"$WORK/colliding-ids.json"
  "$COLLIDER" "$COLLIDE_NAMES" printable >"$WORK/colliding-names.json"
  start_app "$name" "$APP_NOFILE"
  ARGS=(collide --count "$COLLIDE_FILES" --uploads "$COLLIDE_UPLOADS" --names "$COLLIDE_NAMES"
    --texts "$WORK/colliding-ids.json" --names-file "$WORK/colliding-names.json")
  start_attacker "$name"
  # Bounded by the helper's own waits (300 s an answer at most), and again here: 20 minutes.
  finish_attacker 12000
  sed 's/^/   /' "$WORK/$name.out"
  [[ -s $WORK/$name.err ]] && echo "   attacker's errors: $(tail -n 1 "$WORK/$name.err")"
  state=$(stop_app)
  echo "   app afterwards: $state"
  SUMMARY+=("$(printf '%-12s %s' "$name" "$(grep -c . "$WORK/$name.out" || true) figures above; app ${state%% (*}")")
  keep_log_tail "$name"
}

main() {
  [[ -f $HELPER ]] || die "missing $HELPER"
  local attacks=$ATTACKS name started
  [[ $attacks == all ]] && attacks=$ALL_ATTACKS
  for name in $attacks; do
    [[ " $ALL_ATTACKS " == *" $name "* ]] || die "unknown attack '$name' (one of: $ALL_ATTACKS)"
  done
  started=$(date +%s)
  # A copy, so a rebuild during the run does not change the program under attack: the entry
  # point, and the window program it starts, which it looks for next to itself.
  cp "$APP" "$WORK/skiffline"
  [[ -x $(dirname "$APP")/skiffline-window ]] && cp "$(dirname "$APP")/skiffline-window" "$WORK/"
  mkdir -p "$WORK/home"
  mount -t tmpfs -o "size=$HOME_TMPFS,mode=0755" skiffline-hostile "$WORK/home"
  make_network
  rm -rf "$LOG_KEEP"

  echo "Hostile peers against $APP, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "a fresh app per attack; its descriptor limit $APP_NOFILE (descriptors: 1024:1024); attackers stop at an app RSS of $RSS_CAP_MIB MiB"
  for name in $attacks; do
    case $name in
      descriptors) descriptor_attack ;;
      trickle | oversize) receive_attack "$name" ;;
      ghosts | cuts | handshakes) peer_attack "$name" ;;
      reflector) reflector_attack ;;
      collide) collide_attack ;;
      *) memory_attack "$name" ;;
    esac
  done

  echo
  echo "Hostile peers summary ($(($(date +%s) - started)) s; peak RSS in MiB, target: growth under $TARGET_MIB MiB)"
  printf '%-12s %7s %7s %7s  %-4s %7s %7s  %-6s %-6s %s\n' attack before after growth "<$TARGET_MIB" \
    "rss end" "+${AFTER_SECONDS}s" during after app
  local row
  for row in "${SUMMARY[@]}"; do echo "$row"; done
  echo "app log tails: $LOG_KEEP/"
}

main "$@"
