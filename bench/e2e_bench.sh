#!/usr/bin/env bash
# End-to-end benchmark: "how long until my folder is on the other computer". `skiffline send`
# into the whole app on another machine, against what Linux users do for that today over SSH
# (`scp -r`, `rsync -a -e ssh`), and against curl uploading into nginx, one request per file
# over one connection: the lower bound of a sender that waits for each answer.
#
# Two machines are two network namespaces joined by a veth pair (10.213.27.1 sender,
# 10.213.27.2 receiver); a third namespace between them holds a delay relay
# (bench/delay_relay.cpp) that keeps each chunk DELAY_US each way, so a round trip costs
# 2 x DELAY_US more, for all programs alike (this kernel has no netem). Files on tmpfs.
#
# Receivers, all in the receiving namespace, as a user starts them:
#   skiffline         `skiffline --headless` with a HOME of its own whose Downloads is the
#                     destination; started fresh for each copy
#   skiffline-window  the same with its window (offscreen), for the WINDOW_WORKLOADS
#   scp, rsync        Debian's sshd on port SSH_PORT, with a throwaway host key and user key
#                     (root, key only) made for the run in the workspace
#   curl              nginx (bench/nginx.conf.in): each file one POST, saved by rename
# Workloads:
#   big          one BIG_MIB MiB random file
#   small        SMALL_COUNT files of SMALL_KIB KiB in SMALL_FOLDERS folders
#   photos       PHOTO_COUNT files of PHOTO_MIB MiB
#   small-delay  the small files again through the delay relay
#   many         (when asked for) MANY_COUNT files of one byte in folders of 1,000, sent by
#                MANY_PROGRAMS only: what one long session makes the receiver hold
#
# Every copy is checked against its source (names and bytes; for nginx, which names files
# itself, the bytes of every file), then removed. Programs are interleaved and their order
# turns round by round, so a drift of the shared machine hits all alike. Figures per copy: wall
# seconds from exec of the sender to its exit; MB/s and files/s; the CPU seconds of every
# process of the sender and of the receiver (cpuacct cgroups, children included); the sender's
# peak RSS (ru_maxrss of its largest process) and the receiver's (the sum of each receiving
# process's VmHWM, reset before the copy; processes that come and go during it, as sshd's
# are, are read every 50 ms), and how far that peak rose above the receiver's RSS before the
# copy. The summary prints medians [min..max] and the targets held
# against the same run's medians; it never fails.
#
# Run as root (it mounts tmpfs, makes network namespaces and cgroups, and may apt-get install
# openssh-server, rsync, nginx-extras): bench/e2e_bench.sh
# Nothing leaves the namespaces: the script runs in a private network and mount namespace of
# its own (the receiver's), the other two are made inside it; sshd listens only there and
# reads only its own configuration; /run is a tmpfs of that mount namespace. Every loop is
# bounded; only processes started here are stopped, by their PIDs.
#
# Settings (environment):
#   SKIFFLINE_BUILD_DIR  build folder (default: build; needs src/skiffline and, for the delay,
#                        bench/skiffline_delay_relay: cmake -DSKIFFLINE_BUILD_BENCH=ON)
#   ROUNDS (3)  BIG_MIB (1024)  SMALL_COUNT (10000)  SMALL_FOLDERS (100)  SMALL_KIB (4)
#   PHOTO_COUNT (500)  PHOTO_MIB (2)  DELAY_US (1000)  SSH_PORT (2227)  NGINX_PORT (58443)
#   MANY_COUNT (100000)  MANY_PROGRAMS ("skiffline")
#   WORKLOADS ("big small photos small-delay"; "many" too on request)
#   PROGRAMS ("skiffline scp rsync curl skiffline-window")  WINDOW_WORKLOADS ("small")
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
RELAY=$BUILD_DIR/bench/skiffline_delay_relay

: "${SMALL_COUNT:=10000}" "${SMALL_FOLDERS:=100}" "${PHOTO_COUNT:=500}" "${PHOTO_MIB:=2}"
: "${DELAY_US:=1000}" "${SSH_PORT:=2227}" "${NGINX_PORT:=58443}" "${MANY_COUNT:=100000}"
MANY_PROGRAMS=${MANY_PROGRAMS:-skiffline}
WORKLOADS=${WORKLOADS:-big small photos small-delay}
PROGRAMS=${PROGRAMS:-skiffline scp rsync curl skiffline-window}
WINDOW_WORKLOADS=${WINDOW_WORKLOADS:-small}
NGINX_LISTEN="*" # the receiver's addresses, direct and behind the relay

readonly NS_SEND=skf27-e2e-send NS_RELAY=skf27-e2e-relay
readonly SENDER_IP=10.213.27.1 RECEIVER_IP=10.213.27.2
readonly SENDER_RELAY_IP=10.213.27.17 RELAY_IP=10.213.27.18
readonly RELAY_RECEIVER_IP=10.213.27.33 RECEIVER_RELAY_IP=10.213.27.34
readonly CGROUPS=/sys/fs/cgroup/cpuacct
# A cgroup for the sender, and one for each kind of receiver, so that a figure counts only
# the processes of the program it is for.
readonly CG_SEND=$CGROUPS/skf27-e2e-send CG_APP=$CGROUPS/skf27-e2e-app
readonly CG_SSHD=$CGROUPS/skf27-e2e-sshd CG_NGINX=$CGROUPS/skf27-e2e-nginx
readonly QUIET_TRIES=50   # x 0.1 s for the machine to settle before a copy
readonly SESSION_TRIES=100 # x 0.1 s for sshd's sessions of a copy to end
readonly APP_NET=10.213.27 # the app's own LAN here is the receiving end of the veth pair

source "$BENCH_DIR/bench_lib.sh"
source "$BENCH_DIR/bench_servers.sh"

now() { date +%s.%N; }
wanted() { [[ " $2 " == *" $1 "* ]]; }

SSHD_PID="" RELAY_PID="" SAMPLER_PID=""

e2e_cleanup() {
  set +e
  stop_pid "$SAMPLER_PID"
  stop_pid "$SSHD_PID"
  stop_pid "$RELAY_PID"
  cleanup
  ip netns del "$NS_SEND" 2>/dev/null
  ip netns del "$NS_RELAY" 2>/dev/null
  rmdir "$CG_SEND" "$CG_APP" "$CG_SSHD" "$CG_NGINX" 2>/dev/null
}

# ---- the machines -------------------------------------------------------------------------

# A veth pair $1/$2 with $1 in namespace $3 (empty: this one) at $4, $2 in $5 at $6.
link() {
  local a=$1 b=$2 ns_a=$3 ip_a=$4 ns_b=$5 ip_b=$6 end ns ip dev
  ip link add "$a" type veth peer name "$b"
  for end in a b; do
    if [[ $end == a ]]; then ns=$ns_a ip=$ip_a dev=$a; else ns=$ns_b ip=$ip_b dev=$b; fi
    [[ -n $ns ]] && ip link set "$dev" netns "$ns"
    ip ${ns:+-n "$ns"} addr add "$ip/28" dev "$dev"
    ip ${ns:+-n "$ns"} link set "$dev" up
  done
}

make_machines() {
  # /run of this mount namespace only: the named namespaces and sshd's privilege separation
  # folder live and die with the run.
  mount -t tmpfs -o mode=0755 skf27-run /run
  mkdir -p /run/sshd
  # sshd runs every command through the user's shell, which reads its start-up file; this
  # machine's root's loads a Python version manager (half a second a command), a user's would
  # not: within the run it reads an empty one.
  local bashrc
  bashrc=$(getent passwd root | cut -d: -f6)/.bashrc
  [[ -f $bashrc ]] && mount --bind /dev/null "$bashrc"
  ip netns add "$NS_SEND"
  ip netns add "$NS_RELAY"
  ip -n "$NS_SEND" link set lo up
  ip -n "$NS_RELAY" link set lo up
  link skf27-r0 skf27-s0 "" "$RECEIVER_IP" "$NS_SEND" "$SENDER_IP"
  link skf27-s1 skf27-m0 "$NS_SEND" "$SENDER_RELAY_IP" "$NS_RELAY" "$RELAY_IP"
  link skf27-m1 skf27-r1 "$NS_RELAY" "$RELAY_RECEIVER_IP" "" "$RECEIVER_RELAY_IP"
  # The app announces itself to the group; the route keeps that on the pair.
  ip route add 224.0.0.0/4 dev skf27-r0
  mkdir -p "$CG_SEND" "$CG_APP" "$CG_SSHD" "$CG_NGINX"
}

# What receives for program $1: its cgroup.
receiver_cgroup() {
  case $1 in
    skiffline | skiffline-window) echo "$CG_APP" ;;
    scp | rsync) echo "$CG_SSHD" ;;
    curl) echo "$CG_NGINX" ;;
  esac
}

# Servers started after this run in cgroup $1 (the wrapper execs them, so the PID stays).
serve_in() {
  SERVER_WRAP=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$1")
}

start_relay() {
  [[ -x $RELAY ]] || die "no relay at $RELAY (cmake -DSKIFFLINE_BUILD_BENCH=ON, then build skiffline_delay_relay)"
  local port routes=()
  for port in "$APP_PORT" "$SSH_PORT" "$NGINX_PORT"; do routes+=("$port=$RECEIVER_RELAY_IP:$port"); done
  ip netns exec "$NS_RELAY" "$RELAY" --bind "$RELAY_IP" --delay-us "$DELAY_US" "${routes[@]}" \
    >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  local try
  for ((try = 0; try < READY_TRIES; try++)); do
    grep -q ready "$WORK/relay.log" && return
    sleep 0.1
  done
  die "the delay relay did not start; see $WORK/relay.log"
}

start_sshd() {
  local dir=$WORK/ssh
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  echo "* $(cut -d' ' -f1-2 "$dir/host_key.pub")" >"$dir/known_hosts"
  cat >"$dir/sshd_config" <<EOF
Port $SSH_PORT
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
PrintMotd no
PrintLastLog no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  cat >"$dir/config" <<EOF
Host *
  User root
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
EOF
  SSH_CONFIG=$dir/config
  serve_in "$CG_SSHD"
  "${SERVER_WRAP[@]}" /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$WORK/sshd.log" 2>&1 &
  SSHD_PID=$!
  local try
  for ((try = 0; try < READY_TRIES; try++)); do
    ip netns exec "$NS_SEND" ssh -F "$SSH_CONFIG" -p "$SSH_PORT" "$RECEIVER_IP" true 2>/dev/null &&
      return
    sleep 0.1
  done
  die "sshd did not start; see $WORK/sshd.log"
}

# ---- inputs and checks --------------------------------------------------------------------

make_e2e_inputs() {
  log "making inputs: ${BIG_MIB} MiB; $SMALL_COUNT x ${SMALL_KIB} KiB in $SMALL_FOLDERS folders; $PHOTO_COUNT x ${PHOTO_MIB} MiB"
  head -c "$((BIG_MIB * 1048576))" /dev/urandom >"$SRC/big.bin"
  local per=$((SMALL_COUNT / SMALL_FOLDERS)) folder
  for ((folder = 0; folder < SMALL_FOLDERS; folder++)); do
    mkdir -p "$SRC/small/d$(printf %03d "$folder")"
    head -c "$((per * SMALL_KIB * 1024))" /dev/urandom |
      split -b "$((SMALL_KIB * 1024))" -a 4 -d - "$SRC/small/d$(printf %03d "$folder")/f"
  done
  mkdir -p "$SRC/photos"
  head -c "$((PHOTO_COUNT * PHOTO_MIB * 1048576))" /dev/urandom |
    split -b "$((PHOTO_MIB * 1048576))" -a 4 -d --additional-suffix=.jpg - "$SRC/photos/p"
  local name
  for name in big.bin small photos; do sums_of "$SRC/$name" >"$WORK/$name.sums"; done
  make_nginx_certificate
  wanted many "$WORKLOADS" || return 0
  log "making inputs: $MANY_COUNT x 1 byte"
  for ((folder = 0; folder * 1000 < MANY_COUNT; folder++)); do
    mkdir -p "$SRC/many/m$folder"
    head -c "$((MANY_COUNT - folder * 1000 < 1000 ? MANY_COUNT - folder * 1000 : 1000))" /dev/zero |
      split -b 1 -a 3 -d - "$SRC/many/m$folder/"
  done
  sums_of "$SRC/many" >"$WORK/many.sums"
}

# The sorted checksums of every file below $1: the content of a copy whose names are not kept.
sums_of() { find "$1" -type f ! -path '*/.nginx-body/*' -print0 | xargs -0 -r md5sum | cut -d' ' -f1 | sort; }

# What workload $1 sends.
source_of() {
  case $1 in
    big) echo big.bin ;;
    small | small-delay) echo small ;;
    photos) echo photos ;;
    many) echo many ;;
  esac
}

file_count_of() {
  case $1 in
    big) echo 1 ;;
    small | small-delay) echo "$SMALL_COUNT" ;;
    photos) echo "$PHOTO_COUNT" ;;
    many) echo "$MANY_COUNT" ;;
  esac
}

check_copy() {
  local program=$1 name=$2
  if [[ $program == curl ]]; then
    cmp -s <(sums_of "$DEST") "$WORK/$name.sums" || die "curl -> nginx: the copy of $name differs"
  else
    diff -rq "$SRC/$name" "$DEST/$name" >/dev/null || die "$program: the copy of $name differs"
  fi
}

# ---- one copy -----------------------------------------------------------------------------

cpu_ns() { cat "$1/cpuacct.usage"; }

# What the processes of cgroup $1 hold now, KiB.
receiver_rss_kib() {
  local pid total=0 rss
  for pid in $(cat "$1/cgroup.procs"); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

# The CPU of everything the bench started, ns.
all_cpu_ns() {
  local cg total=0
  for cg in "$CG_SEND" "$CG_APP" "$CG_SSHD" "$CG_NGINX"; do total=$((total + $(cpu_ns "$cg"))); done
  echo "$total"
}

# Waits until nothing the bench started has used more than 20 ms of CPU in 0.1 s (bounded).
wait_quiet() {
  local try before after
  for ((try = 0; try < QUIET_TRIES; try++)); do
    before=$(all_cpu_ns)
    sleep 0.1
    after=$(all_cpu_ns)
    ((after - before < 20000000)) && return
  done
}

# The receiver's peak: each process of cgroup $1's VmHWM, reset now, read every 50 ms until
# SIGTERM, then summed over the processes (those gone by then with their last reading).
start_sampler() {
  local pid
  for pid in $(cat "$1/cgroup.procs"); do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done
  rm -f "$WORK/sampler.ready"
  python3 - "$1/cgroup.procs" "$WORK/sampler.ready" >"$WORK/receiver.rss" <<'EOF' &
import signal, sys, time
procs, peaks, running = sys.argv[1], {}, True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
open(sys.argv[2], "w").close()
def read():
    for pid in open(procs).read().split():
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmHWM:"):
                    peaks[pid] = max(peaks.get(pid, 0), int(line.split()[1]))
        except OSError:
            pass
while running:
    read()
    time.sleep(0.05)
read()
print(sum(peaks.values()))
EOF
  SAMPLER_PID=$!
  local try
  for ((try = 0; try < READY_TRIES; try++)); do
    [[ -e $WORK/sampler.ready ]] && break
    sleep 0.05
  done
}

stop_sampler() {
  kill -TERM "$SAMPLER_PID"
  wait "$SAMPLER_PID" || true
  SAMPLER_PID=""
}

# sshd's sessions end a moment after their client: the receiver's CPU is read after them.
wait_sessions_ended() {
  [[ -n $SSHD_PID ]] || return 0
  local try
  for ((try = 0; try < SESSION_TRIES; try++)); do
    pgrep -P "$SSHD_PID" >/dev/null || return 0
    sleep 0.1
  done
}

# Runs "$@" in the sending namespace and its cgroup (joined first: `ip netns exec` shows a
# /sys of its own, without the cgroups); ru_maxrss into $WORK/sender.rss.
in_sender() {
  /usr/bin/time -f '%M' -o "$WORK/sender.rss" \
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$CG_SEND" ip netns exec "$NS_SEND" "$@"
}

# A curl config that POSTs every file below $1 to nginx at $2, over one connection.
write_nginx_config() {
  local url file
  url=$(nginx_url upload "$2")
  {
    echo 'request = "POST"'
    while IFS= read -r -d '' file; do
      printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "$url" "$file"
    done < <(find "$1" -type f -print0 | sort -z)
  } >"$WORK/nginx.curl"
}

# The copy itself: program $1 sends $2 (below $SRC) to host $3.
send_with() {
  local program=$1 name=$2 host=$3 ssh=(ssh -F "$SSH_CONFIG" -p "$SSH_PORT")
  case $program in
    skiffline | skiffline-window)
      in_sender "$APP" send --to "$host:$APP_PORT" "$SRC/$name" >"$WORK/send.out" 2>&1 ||
        die "skiffline send failed: $(tail -3 "$WORK/send.out")" ;;
    scp)
      in_sender scp -F "$SSH_CONFIG" -P "$SSH_PORT" -r -q "$SRC/$name" "$host:$DEST/" \
        >"$WORK/send.out" 2>&1 || die "scp failed: $(tail -3 "$WORK/send.out")" ;;
    rsync)
      in_sender rsync -a -e "${ssh[*]}" "$SRC/$name" "$host:$DEST/" >"$WORK/send.out" 2>&1 ||
        die "rsync failed: $(tail -3 "$WORK/send.out")" ;;
    curl)
      in_sender curl -sS -k --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -H 'Expect:' \
        -w '%{http_code} %{num_connects}\n' -K "$WORK/nginx.curl" >"$WORK/send.out" ||
        die "curl failed" ;;
  esac
}

# Starts what receives for program $1 (ours fresh for every copy; the others stay).
receiver_for() {
  case $1 in
    skiffline) stop_app; serve_in "$CG_APP"; APP_OPTIONS=--headless start_app ;;
    skiffline-window) stop_app; serve_in "$CG_APP"; APP_OPTIONS="" start_app ;;
    curl) stop_app; serve_in "$CG_NGINX"; start_nginx ;;
    *) stop_app ;;
  esac
}

measure() {
  local program=$1 workload=$2 name host=$RECEIVER_IP files bytes
  name=$(source_of "$workload")
  [[ $workload == *-delay ]] && host=$RELAY_IP
  files=$(file_count_of "$workload")
  bytes=$(du -sb --apparent-size "$SRC/$name" | cut -f1)
  receiver_for "$program"
  [[ $program == curl ]] && write_nginx_config "$SRC/$name" "$host"
  wait_quiet
  local send0 receive0 start end send1 receive1 seconds rss0 cg
  cg=$(receiver_cgroup "$program")
  rss0=$(receiver_rss_kib "$cg")
  start_sampler "$cg"
  send0=$(cpu_ns "$CG_SEND") receive0=$(cpu_ns "$cg")
  start=$(now)
  send_with "$program" "$name" "$host"
  end=$(now)
  send1=$(cpu_ns "$CG_SEND")
  wait_sessions_ended
  receive1=$(cpu_ns "$cg")
  stop_sampler
  [[ $program == curl ]] && check_small_run curl "$WORK/send.out" "$files"
  check_copy "$program" "$name"
  seconds=$(calc "$end - $start")
  record "$workload:seconds" "$program" "$seconds"
  record "$workload:mb_per_s" "$program" "$(calc "$bytes / 1e6 / $seconds")"
  record "$workload:files_per_s" "$program" "$(calc "$files / $seconds")"
  record "$workload:sender_cpu_s" "$program" "$(calc "($send1 - $send0) / 1e9")"
  record "$workload:receiver_cpu_s" "$program" "$(calc "($receive1 - $receive0) / 1e9")"
  record "$workload:sender_rss_mib" "$program" "$(calc "$(tail -1 "$WORK/sender.rss") / 1024")"
  record "$workload:receiver_rss_mib" "$program" "$(calc "$(cat "$WORK/receiver.rss") / 1024")"
  record "$workload:receiver_growth_mib" "$program" \
    "$(calc "($(cat "$WORK/receiver.rss") - $rss0) / 1024")"
  log "  $seconds s"
  clear_destination
}

# ---- the run ------------------------------------------------------------------------------

programs_for() {
  local workload=$1 program list=$PROGRAMS
  [[ $workload == many ]] && list=$MANY_PROGRAMS
  for program in $list; do
    [[ $program == skiffline-window ]] && ! wanted "$workload" "$WINDOW_WORKLOADS" && continue
    echo "$program"
  done
}

main() {
  [[ $(id -u) -eq 0 ]] || die "run as root: the bench mounts tmpfs and makes namespaces"
  [[ -x $APP ]] || die "no app at $APP (cmake --build build --target skiffline skiffline-window)"
  if [[ ${BENCH_INSIDE:-0} != 1 ]]; then
    ensure_tools
    local tool missing=()
    for tool in /usr/sbin/sshd:openssh-server /usr/bin/ssh:openssh-client /usr/bin/rsync:rsync \
      /usr/bin/time:time; do
      [[ -x ${tool%%:*} ]] || missing+=("${tool##*:}")
    done
    # policy-rc.d: installing openssh-server must not start the machine's own sshd.
    if ((${#missing[@]})); then
      log "installing: ${missing[*]}"
      local made_policy=0
      [[ -e /usr/sbin/policy-rc.d ]] || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d &&
        chmod 755 /usr/sbin/policy-rc.d && made_policy=1; }
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null || die "could not install ${missing[*]}"
      ((made_policy)) && rm -f /usr/sbin/policy-rc.d
    fi
  fi
  enter_private_namespace "$@"
  local room=$((2 * BIG_MIB + 2 * PHOTO_COUNT * PHOTO_MIB + 2 * SMALL_COUNT * SMALL_KIB / 1024 + 512))
  make_workspace "$room"
  trap e2e_cleanup EXIT
  make_machines
  make_e2e_inputs
  start_relay
  start_sshd

  log "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
  local workload round program order i
  for workload in $WORKLOADS; do
    mapfile -t order < <(programs_for "$workload")
    for ((round = 1; round <= ROUNDS; round++)); do
      for ((i = 0; i < ${#order[@]}; i++)); do
        program=${order[(i + round - 1) % ${#order[@]}]}
        log "round $round/$ROUNDS, $workload: $program"
        measure "$program" "$workload"
      done
    done
  done
  stop_servers
  log "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

  echo
  echo "End-to-end benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, rounds: $ROUNDS, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$(ssh -V 2>&1 | cut -d, -f1); $(rsync --version | head -1 | cut -d' ' -f1-4); curl $(curl --version | head -1 | cut -d' ' -f2); $(nginx -v 2>&1 | cut -d: -f2)"
  echo "big: ${BIG_MIB} MiB; small: $SMALL_COUNT x ${SMALL_KIB} KiB in $SMALL_FOLDERS folders; photos: $PHOTO_COUNT x ${PHOTO_MIB} MiB; delay: ${DELAY_US} us each way"
  python3 "$BENCH_DIR/e2e_summary.py" "$RESULTS"
}

main "$@"
