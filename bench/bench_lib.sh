# Helpers of upload_bench.sh (sourced, not run): workspace, servers, uploads, figures.
# shellcheck shell=bash

log() { printf '[bench] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$RESULTS"; }

# ---- tools and workspace -------------------------------------------------------------------

ensure_tools() {
  local missing=()
  [[ -x /usr/sbin/nginx && -f /usr/lib/nginx/modules/ngx_http_perl_module.so ]] ||
    missing+=(nginx-extras)
  local tool
  for tool in curl jq openssl python3 awk; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] && return
  [[ " ${missing[*]} " == *" awk "* ]] && missing=("${missing[@]/awk/gawk}")
  log "installing: ${missing[*]}"
  # Installing nginx would start a system nginx on port 80 of every interface; a
  # policy-rc.d that says "no" keeps it from starting (removed again right after).
  local made_policy=0 status=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  { apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; } ||
    status=$?
  ((made_policy)) && rm -f /usr/sbin/policy-rc.d
  ((status == 0)) || die "could not install ${missing[*]}"
}

make_workspace() {
  WORK=$(mktemp -d /tmp/skiffline-bench.XXXXXX)
  MNT=$WORK/mnt
  SRC=$MNT/src
  DEST=$MNT/dest
  RESULTS=$WORK/results.tsv
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$MNT" "$WORK/nginx" "$WORK/tls"
  # Sources and destination both live in RAM, so the disk of a shared machine is out of
  # the figures. Room: the big file, the destination of the largest upload, the warm-up.
  local size_mib=$((BIG_MIB + PARALLEL_MIB + RSS_BIG_MIB + WARM_MIB + 512))
  mount -t tmpfs -o "size=${size_mib}m,mode=0755" skiffline-bench "$MNT"
  mkdir -p "$SRC/small" "$DEST"
  : >"$RESULTS"
}

cleanup() {
  set +e
  stop_ours
  stop_nginx
  if [[ -n ${MNT:-} ]] && mountpoint -q "$MNT"; then umount "$MNT" || log "could not unmount $MNT"; fi
  [[ -n ${WORK:-} ]] && ! mountpoint -q "$MNT" && rm -rf "$WORK"
}

make_inputs() {
  log "making inputs: ${BIG_MIB} MiB random, $SMALL_COUNT x ${SMALL_KIB} KiB random, ${RSS_BIG_MIB} MiB sparse"
  head -c "$((BIG_MIB * 1048576))" /dev/urandom >"$SRC/big.bin"
  head -c "$((PARALLEL_MIB * 1048576))" /dev/urandom >"$SRC/par.bin"
  head -c "$((SMALL_COUNT * SMALL_KIB * 1024))" /dev/urandom |
    split -b "$((SMALL_KIB * 1024))" -a 5 -d - "$SRC/small/f"
  # Holes read as zeros without taking memory, so the 4 GiB source costs nothing.
  truncate -s "${RSS_BIG_MIB}M" "$SRC/sparse.bin"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>/dev/null
}

# Fills and frees memory the way a timed upload will, so no run pays the first touch.
warm_tmpfs() {
  dd if=/dev/zero of="$DEST/.warm" bs=1M count="$WARM_MIB" status=none
  rm -f "$DEST/.warm"
}

clear_destination() {
  find "$DEST" -mindepth 1 -maxdepth 1 ! -name .nginx-body -exec rm -rf {} +
}

# ---- servers -------------------------------------------------------------------------------

NGINX_PID=""
OURS_PID=""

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
  sed -e "s|@WORK@|$WORK|g" -e "s|@DEST@|$DEST|g" -e "s|@PORT@|$NGINX_PORT|g" \
    -e "s|@BENCH_DIR@|$BENCH_DIR|g" "$BENCH_DIR/nginx.conf.in" >"$WORK/nginx/nginx.conf"
  mkdir -p "$DEST/.nginx-body"
  local args=(-p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log")
  nginx -t -q "${args[@]}" || die "nginx refused its configuration"
  nginx "${args[@]}" &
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

start_server() { if [[ $1 == skiffline ]]; then start_ours; else start_nginx; fi; }

restart_server() {
  if [[ $1 == skiffline ]]; then
    stop_ours
    start_ours
  else
    stop_nginx
    start_nginx
  fi
}

# The process that does the work: nginx's one worker, or our server.
server_pid() {
  if [[ $1 == skiffline ]]; then
    echo "$OURS_PID"
  else
    pgrep -P "$NGINX_PID" | head -1
  fi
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

vm_hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# ---- uploads -------------------------------------------------------------------------------

# POSTs a prepare-upload for files f0..f(count-1) named <prefix><i>.bin; prints the answer.
skiffline_prepare() {
  local count=$1 size=$2 prefix=$3
  jq -n --argjson count "$count" --argjson size "$size" --arg prefix "$prefix" '{
      info: {alias: "bench", fingerprint: "x"},
      files: ([range(0; $count)] | map({key: "f\(.)", value: {id: "f\(.)",
        fileName: "\($prefix)\(.).bin", size: $size, fileType: "application/octet-stream"}})
        | from_entries)
    }' >"$WORK/prepare.json"
  curl -sS -k --http1.1 --max-time 60 -X POST -H 'Content-Type: application/json' \
    --data-binary @"$WORK/prepare.json" \
    "https://127.0.0.1:$OURS_PORT/api/skiffline/v2/prepare-upload"
}

skiffline_upload_url() {  # prepare-answer file-id
  jq -r --arg id "$2" --arg port "$OURS_PORT" \
    '"https://127.0.0.1:\($port)/api/skiffline/v2/upload?sessionId=\(.sessionId)&fileId=\($id)&token=\(.files[$id])"' \
    <<<"$1"
}

# nginx's POST locations sit at our server's paths: upload, or discard for the ceiling.
nginx_url() { echo "https://127.0.0.1:$NGINX_PORT/api/skiffline/v2/$1"; }

# Prints where the kind of server takes an upload of file $2 named $3; for ours this makes a
# session for it first. Kept apart from the upload, so that neither its time nor its processes
# count in a figure.
upload_url() {
  local kind=$1 file=$2 name=$3 answer
  case $kind in
    nginx-post) nginx_url upload ;;
    nginx-dav) echo "https://127.0.0.1:$NGINX_PORT/dav/$name" ;;
    skiffline)
      answer=$(skiffline_prepare 1 "$(stat -c %s "$file")" "${name%.bin}-")
      skiffline_upload_url "$answer" f0
      ;;
  esac
}

# Uploads file $2 to URL $3 the way the kind of server $1 expects; prints "<status> <seconds>".
send_file() {
  local method=(-X POST)
  [[ $1 == nginx-dav ]] && method=()  # -T alone is a PUT
  curl -sS -k --http1.1 --max-time "$MAX_TRANSFER_SECONDS" -H 'Expect:' "${method[@]}" \
    -T "$2" -o /dev/null -w '%{http_code} %{time_total}\n' "$3"
}

check_status() {
  [[ $2 == 2?? ]] || die "$1 answered HTTP $2"
}

# A curl config that uploads every small file over one connection.
write_small_config() {
  local kind=$1 config=$2 i answer="" urls
  case $kind in
    nginx-post | nginx-discard)
      # Our server's request line: the same path and a query of the same shape, which nginx
      # ignores. curl's own turn is most of each file's time, and part of it grows with the
      # request line.
      local location=upload session token
      [[ $kind == nginx-discard ]] && location=discard
      session=$(</proc/sys/kernel/random/uuid)
      token=$(</proc/sys/kernel/random/uuid)
      local base
      base="$(nginx_url "$location")?sessionId=$session"
      urls=$(for ((i = 0; i < SMALL_COUNT; i++)); do echo "$base&fileId=f$i&token=$token"; done) ;;
    nginx-dav)
      urls=$(for ((i = 0; i < SMALL_COUNT; i++)); do echo "https://127.0.0.1:$NGINX_PORT/dav/small/s$i.bin"; done) ;;
    skiffline)
      answer=$(skiffline_prepare "$SMALL_COUNT" "$((SMALL_KIB * 1024))" s)
      urls=$(jq -r --arg port "$OURS_PORT" --argjson count "$SMALL_COUNT" \
        '. as $a | range(0; $count) | "https://127.0.0.1:\($port)/api/skiffline/v2/upload?sessionId=\($a.sessionId)&fileId=f\(.)&token=\($a.files["f\(.)"])"' \
        <<<"$answer") ;;
  esac
  {
    if [[ $kind != nginx-dav ]]; then echo 'request = "POST"'; fi  # -T alone is a PUT
    i=0
    while read -r url; do
      printf 'url = "%s"\nupload-file = "%s/small/f%05d"\noutput = "/dev/null"\n' "$url" "$SRC" "$i"
      i=$((i + 1))
    done <<<"$urls"
  } >"$config"
}

# Every answer 2xx, and all of them over a single connection.
check_small_run() {
  local kind=$1 out=$2 answers failed connects
  answers=$(wc -l <"$out")
  failed=$(awk '$1 !~ /^2/' "$out" | wc -l)
  connects=$(awk '{ n += $2 } END { print n + 0 }' "$out")
  [[ $answers -eq $SMALL_COUNT && $failed -eq 0 ]] ||
    die "$kind small files: $answers answers, $failed not 2xx (first: $(awk '$1 !~ /^2/' "$out" | head -1))"
  ((connects == 1)) || log "warning: $kind small files used $connects connections"
}
