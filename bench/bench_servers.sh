# Servers of upload_bench.sh (sourced, not run): starting, stopping and reading them.
# shellcheck shell=bash
#
# Kinds: nginx-post, nginx-dav and nginx-discard (one nginx), skiffline (the bench server,
# bench/receive_server.cpp) and skiffline-app (the whole app, as a user starts it).

NGINX_PID=""
OURS_PID=""
APP_PID=""
# Set by a bench to make every server start through it (it execs the server, so the PID stays).
SERVER_WRAP=()
# Where nginx listens, and what the app is given on its command line.
NGINX_LISTEN=${NGINX_LISTEN:-127.0.0.1}
APP_OPTIONS=${APP_OPTIONS:-}
# The cores the app may run on (taskset -c), e.g. "0,1" for a laptop's two; empty: all.
APP_CPUS=${APP_CPUS:-}

# Ours, in both forms: they speak the same protocol, each on its own port.
is_ours() { [[ $1 == skiffline || $1 == skiffline-app ]]; }
port_of() { if [[ $1 == skiffline-app ]]; then echo "$APP_PORT"; else echo "$OURS_PORT"; fi; }

wait_ready() {
  local url=$1 pid=$2 try
  for ((try = 0; try < READY_TRIES; try++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    [[ $(curl -sk -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true) == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

stop_pid() {
  local pid=$1 try
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid"
  for ((try = 0; try < STOP_TRIES; try++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
}

port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }

start_nginx() {
  [[ -n $NGINX_PID ]] && return
  port_free "$NGINX_PORT" || die "port $NGINX_PORT is taken"
  sed -e "s|@WORK@|$WORK|g" -e "s|@DEST@|$DEST|g" -e "s|@SRC@|$SRC|g" -e "s|@PORT@|$NGINX_PORT|g" \
    -e "s|@LISTEN@|$NGINX_LISTEN|g" \
    -e "s|@BENCH_DIR@|$BENCH_DIR|g" "$BENCH_DIR/nginx.conf.in" >"$WORK/nginx/nginx.conf"
  mkdir -p "$DEST/.nginx-body"
  local args=(-p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log")
  nginx -t -q "${args[@]}" || die "nginx refused its configuration"
  "${SERVER_WRAP[@]}" nginx "${args[@]}" &
  NGINX_PID=$!
  wait_ready "https://127.0.0.1:$NGINX_PORT/ready" "$NGINX_PID" ||
    die "nginx did not start; see $WORK/nginx/error.log"
}

stop_nginx() {
  stop_pid "$NGINX_PID"
  NGINX_PID=""
}

ours_command() {
  local command=${SERVER_CMD//%PORT%/$OURS_PORT}
  printf '%s' "${command//%DEST%/$DEST}"
}

ours_available() { [[ -x $(ours_command | cut -d' ' -f1) ]]; }
app_available() { [[ -x $APP ]]; }

start_ours() {
  [[ -n $OURS_PID ]] && return
  port_free "$OURS_PORT" || die "port $OURS_PORT is taken"
  local command
  read -r -a command <<<"$(ours_command)"
  "${command[@]}" >>"$WORK/ours.log" 2>&1 &
  OURS_PID=$!
  wait_ready "https://127.0.0.1:$OURS_PORT/api/skiffline/v2/info" "$OURS_PID" ||
    die "our server did not start; see $WORK/ours.log"
}

stop_ours() {
  stop_pid "$OURS_PID"
  OURS_PID=""
}

# The app as a user starts it: its window (offscreen), discovery on every interface of this
# namespace, port 53317, and a HOME of its own on the tmpfs whose Downloads is the destination.
start_app() {
  [[ -n $APP_PID ]] && return
  port_free "$APP_PORT" || die "port $APP_PORT is taken"
  local home=$MNT/home options wrap=("${SERVER_WRAP[@]}")
  read -r -a options <<<"$APP_OPTIONS"
  [[ -n $APP_CPUS ]] && wrap+=(taskset -c "$APP_CPUS")  # taskset execs: the PID stays the app's
  mkdir -p "$home/.config" "$home/runtime" "$DEST"
  chmod 700 "$home/runtime"
  env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" \
    "${wrap[@]}" "$APP" "${options[@]}" >>"$WORK/app.log" 2>&1 &
  APP_PID=$!
  wait_ready "https://127.0.0.1:$APP_PORT/api/skiffline/v2/info" "$APP_PID" ||
    die "the app did not start; see $WORK/app.log"
}

stop_app() {
  stop_pid "$APP_PID"
  APP_PID=""
}

start_server() {
  case $1 in
    skiffline) start_ours ;;
    skiffline-app) start_app ;;
    *) start_nginx ;;
  esac
}

stop_servers() {
  stop_app
  stop_ours
  stop_nginx
}

restart_server() {
  case $1 in
    skiffline) stop_ours ;;
    skiffline-app) stop_app ;;
    *) stop_nginx ;;
  esac
  start_server "$1"
}

# The process that does the work: nginx's one worker, or ours (all its threads count).
server_pid() {
  case $1 in
    skiffline) echo "$OURS_PID" ;;
    skiffline-app) echo "$APP_PID" ;;
    *) pgrep -P "$NGINX_PID" | head -1 ;;
  esac
}

# utime + stime in clock ticks, all threads included.
cpu_ticks() {
  local user system
  read -r user system < <(cpu_split_ticks "$1")
  echo $((user + system))
}

# User and system clock ticks of process $1, on one line.
cpu_split_ticks() {
  local stat rest fields
  stat=$(<"/proc/$1/stat")
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo "${fields[11]} ${fields[12]}"
}

# How often process $1 went to sleep waiting (for the socket, mostly), all threads included.
voluntary_switches() {
  awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n }' /proc/"$1"/task/*/status
}

# Sets the variable named $1 to the user plus system seconds of this shell's finished children
# so far. "times" runs in this shell: in a subshell it would see none of them.
children_cpu_seconds() {
  times >"$WORK/times"
  printf -v "$1" '%s' "$(awk 'NR == 2 { n = split($0, t, /[ms]+/); print t[1] * 60 + t[2] + t[3] * 60 + t[4] }' "$WORK/times")"
}

# The CPU seconds of every thread of process $1 so far, one "tid seconds" a line in the order
# the threads were made (they carry no names: the loop is the first, the workers come next).
thread_cpu_seconds() {
  local task stat rest fields
  for task in /proc/"$1"/task/*; do
    stat=$(<"$task/stat") || continue
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    echo "${task##*/} $(calc "(${fields[11]} + ${fields[12]}) / $CLK_TCK")"
  done | sort -n
}

vm_hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
