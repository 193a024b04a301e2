# Helpers of upload_bench.sh (sourced, not run): tools, workspace, uploads, figures. The
# servers are in bench_servers.sh.
# shellcheck shell=bash

# Sizes, rounds and limits every bench of uploads shares; each may be set in the environment.
: "${ROUNDS:=3}" "${BIG_MIB:=1024}" "${SMALL_COUNT:=2000}" "${SMALL_KIB:=4}"
: "${RSS_BIG_MIB:=4096}" "${WARM_MIB:=2048}"
readonly MAX_TRANSFER_SECONDS=600  # one transfer; a stuck server cannot hold the bench forever
readonly READY_TRIES=100           # x 0.1 s for a server to answer after its start
readonly STOP_TRIES=50             # x 0.1 s for a server to exit after SIGTERM
readonly APP_PORT=53317            # the app's own, as peers know it

log() { printf '[bench] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$RESULTS"; }

# ---- the namespace -------------------------------------------------------------------------

# Re-starts the script ("$0" "$@") in a private network and mount namespace, with loopback up.
enter_private_namespace() {
  if [[ ${BENCH_INSIDE:-0} != 1 ]]; then
    exec env BENCH_INSIDE=1 unshare --net --mount --fork -- "$0" "$@"
  fi
  [[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
  mount --make-rprivate /
  ip link set lo up
}

# As enter_private_namespace, and there makes a veth pair named $1 0/1 for the app to announce
# itself on, whose far end has no address and answers nothing: its announcements go no further.
enter_namespace() {
  local veth=$1
  shift
  enter_private_namespace "$@"
  ip link add "${veth}0" type veth peer name "${veth}1"
  ip addr add "$APP_NET.1/24" broadcast + dev "${veth}0"
  ip link set "${veth}0" up
  ip link set "${veth}1" up
  ip route add 224.0.0.0/4 dev "${veth}0"
}

# ---- tools and workspace -------------------------------------------------------------------

ensure_tools() {
  local missing=()
  [[ -x /usr/sbin/nginx && -f /usr/lib/nginx/modules/ngx_http_perl_module.so ]] ||
    missing+=(nginx-extras)
  local tool
  command -v h2load >/dev/null || missing+=(nghttp2-client)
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

# The tmpfs holds $1 MiB (default: the room upload_bench.sh and send_bench.sh need).
make_workspace() {
  WORK=$(mktemp -d /tmp/skiffline-bench.XXXXXX)
  MNT=$WORK/mnt
  SRC=$MNT/src
  # The app saves into its HOME's Downloads, so that is where every server saves.
  DEST=$MNT/home/Downloads
  RESULTS=$WORK/results.tsv
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$MNT" "$WORK/nginx" "$WORK/tls"
  # Sources and destination both live in RAM, so the disk of a shared machine is out of
  # the figures. Room: the big file, the destination of the largest upload, the warm-up.
  local size_mib=${1:-$((BIG_MIB + PARALLEL_MIB + RSS_BIG_MIB + WARM_MIB + 512))}
  mount -t tmpfs -o "size=${size_mib}m,mode=0755" skiffline-bench "$MNT"
  mkdir -p "$SRC/small" "$DEST"
  : >"$RESULTS"
}

cleanup() {
  set +e
  stop_servers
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
  make_nginx_certificate
}

make_nginx_certificate() {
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

# ---- uploads -------------------------------------------------------------------------------

# POSTs a prepare-upload to our server of kind $1 for files f0..f(count-1) named
# <prefix><i>.bin; prints the answer.
skiffline_prepare() {
  local kind=$1 count=$2 size=$3 prefix=$4
  jq -n --argjson count "$count" --argjson size "$size" --arg prefix "$prefix" '{
      info: {alias: "bench", fingerprint: "x"},
      files: ([range(0; $count)] | map({key: "f\(.)", value: {id: "f\(.)",
        fileName: "\($prefix)\(.).bin", size: $size, fileType: "application/octet-stream"}})
        | from_entries)
    }' >"$WORK/prepare.json"
  curl -sS -k --http1.1 --max-time 60 -X POST -H 'Content-Type: application/json' \
    --data-binary @"$WORK/prepare.json" \
    "https://127.0.0.1:$(port_of "$kind")/api/skiffline/v2/prepare-upload"
}

# The upload URLs of files $3.. (ids) of the prepare answer $2, one a line, for our kind $1.
skiffline_upload_urls() {
  local kind=$1 answer=$2
  shift 2
  jq -r --arg port "$(port_of "$kind")" '. as $a | $ARGS.positional[] |
    "https://127.0.0.1:\($port)/api/skiffline/v2/upload?sessionId=\($a.sessionId)&fileId=\(.)&token=\($a.files[.])"' \
    --args "$@" <<<"$answer"
}

# nginx's POST locations sit at our server's paths: upload, or discard for the ceiling; on
# host $2 (default: loopback).
nginx_url() { echo "https://${2:-127.0.0.1}:$NGINX_PORT/api/skiffline/v2/$1"; }

# Prints where the kind of server takes an upload of file $2 named $3; for ours this makes a
# session for it first. Kept apart from the upload, so that neither its time nor its processes
# count in a figure.
upload_url() {
  local kind=$1 file=$2 name=$3 answer
  case $kind in
    nginx-post) nginx_url upload ;;
    nginx-dav) echo "https://127.0.0.1:$NGINX_PORT/dav/$name" ;;
    skiffline | skiffline-app)
      answer=$(skiffline_prepare "$kind" 1 "$(stat -c %s "$file")" "${name%.bin}-")
      skiffline_upload_urls "$kind" "$answer" f0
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

# One upload URL a line for each of the SMALL_COUNT small files; for ours, of a new session.
small_urls() {
  local kind=$1 i answer ids=()
  case $kind in
    nginx-post | nginx-discard)
      # Our server's request line: the same path and a query of the same shape, which nginx
      # ignores. The client's own turn is most of each file's time, and part of it grows with
      # the request line.
      local location=upload session token
      [[ $kind == nginx-discard ]] && location=discard
      session=$(</proc/sys/kernel/random/uuid)
      token=$(</proc/sys/kernel/random/uuid)
      local base
      base="$(nginx_url "$location")?sessionId=$session"
      for ((i = 0; i < SMALL_COUNT; i++)); do echo "$base&fileId=f$i&token=$token"; done ;;
    nginx-dav)
      for ((i = 0; i < SMALL_COUNT; i++)); do echo "https://127.0.0.1:$NGINX_PORT/dav/small/s$i.bin"; done ;;
    skiffline | skiffline-app)
      answer=$(skiffline_prepare "$kind" "$SMALL_COUNT" "$((SMALL_KIB * 1024))" s)
      for ((i = 0; i < SMALL_COUNT; i++)); do ids+=("f$i"); done
      skiffline_upload_urls "$kind" "$answer" "${ids[@]}" ;;
  esac
}

# A curl config that uploads every small file over one connection.
write_small_config() {
  local kind=$1 config=$2 i=0 url
  {
    if [[ $kind != nginx-dav ]]; then echo 'request = "POST"'; fi  # -T alone is a PUT
    while read -r url; do
      printf 'url = "%s"\nupload-file = "%s/small/f%05d"\noutput = "/dev/null"\n' "$url" "$SRC" "$i"
      i=$((i + 1))
    done < <(small_urls "$kind")
  } >"$config"
}

# Every answer 2xx (of $3 files, default SMALL_COUNT), and all of them over a single connection.
check_small_run() {
  local kind=$1 out=$2 count=${3:-$SMALL_COUNT} answers failed connects
  answers=$(wc -l <"$out")
  failed=$(awk '$1 !~ /^2/' "$out" | wc -l)
  connects=$(awk '{ n += $2 } END { print n + 0 }' "$out")
  [[ $answers -eq $count && $failed -eq 0 ]] ||
    die "$kind small files: $answers answers, $failed not 2xx (first: $(awk '$1 !~ /^2/' "$out" | head -1))"
  ((connects == 1)) || log "warning: $kind small files used $connects connections"
}

# h2load's summary of a run over one connection: every request succeeded with a 2xx.
check_h2load_run() {
  local kind=$1 out=$2
  grep -q "requests: $SMALL_COUNT total, $SMALL_COUNT started, $SMALL_COUNT done, $SMALL_COUNT succeeded" "$out" &&
    grep -q "status codes: $SMALL_COUNT 2xx" "$out" ||
    die "$kind small files with h2load: not all $SMALL_COUNT succeeded; see $(grep -m1 'requests:' "$out")"
}
