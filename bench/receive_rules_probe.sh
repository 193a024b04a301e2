#!/usr/bin/env bash
# Three rules of the receive side, probed against the whole program as a peer meets it, one
# fresh instance per probe:
#
#   share  `skiffline share --yes FILE`: a peer offers payload.sh (v2 prepare-upload) and uploads
#          it when it gets a token. Prints the answers, whether payload.sh landed in the sharer's
#          Downloads, and what the sharer's terminal said about it.
#   names  `skiffline --headless`: a peer offers a table of names (controls, DEL, a leading '-',
#          "café" composed and decomposed) and uploads each. Prints what each became in
#          Downloads (Python's ascii() of the name), and the answer to an offer whose name holds
#          a NUL.
#   back   `skiffline --headless`: a sender prepares two files, begins a 64 MiB upload and is
#          killed (SIGKILL) mid-body; it then offers again from the same address, at once and
#          every RETRY_EVERY s after: how long until it gets in (BACK_SECONDS at most), and what
#          another device's offer gets right after.
#
# Figures, not assertions: it exits 0 unless the set-up fails. Run as root:
# bench/receive_rules_probe.sh. It re-runs itself in a private network and mount namespace,
# where the app runs; the peers run in a second namespace joined to it by a veth pair
# (10.213.147.1 the app, .2 the sender, .3 another device). Every loop is bounded; only
# processes started here are stopped, by PID.
#
# Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/skiffline), SKIFFLINE_BUILD_DIR (build),
# PROBES ("share names back"), BACK_SECONDS (700), RETRY_EVERY (2), KEEP_WORK (unset: the work
# folder is removed)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$REPO_DIR/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
PROBES=${PROBES:-share names back}
BACK_SECONDS=${BACK_SECONDS:-700}
RETRY_EVERY=${RETRY_EVERY:-2}

readonly PORT=53317 NET=10.213.147
readonly APP_IP=$NET.1 SENDER_IP=$NET.2 OTHER_IP=$NET.3
readonly MAX_START_POLLS=300 POLL_SECONDS=0.1 # 30 s for the app to answer

log() { printf '[receive-rules] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

if [[ ${RULES_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: the probe makes network namespaces"
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline, or set APP)"
  for tool in python3 curl ip unshare; do
    command -v "$tool" >/dev/null || die "needs $tool (scripts/setup.sh)"
  done
  exec env RULES_INSIDE=1 APP="$APP" unshare --net --mount --fork -- "$0" "$@"
fi

[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up

NS_PEER=skiffline-rules-$$
WORK=$(mktemp -d /tmp/skiffline-rules.XXXXXX)
APP_PID="" PEER_MADE=0

cleanup() {
  set +e
  [[ -n $APP_PID ]] && stop_app
  ((PEER_MADE)) && ip netns del "$NS_PEER" 2>/dev/null
  [[ -z ${KEEP_WORK:-} ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_network() {
  ip netns add "$NS_PEER"
  PEER_MADE=1
  ip link add skf-rr-app type veth peer name skf-rr-peer netns "$NS_PEER"
  ip addr add "$APP_IP/24" broadcast + dev skf-rr-app
  ip link set skf-rr-app up
  ip -n "$NS_PEER" link set lo up
  ip -n "$NS_PEER" addr add "$SENDER_IP/24" broadcast + dev skf-rr-peer
  ip -n "$NS_PEER" addr add "$OTHER_IP/24" dev skf-rr-peer
  ip -n "$NS_PEER" link set skf-rr-peer up
}

# Runs the peer's Python (stdin) in the peer namespace with the common helpers loaded first.
peer_python() {
  ip netns exec "$NS_PEER" python3 - "$APP_IP" "$PORT" "$@" < <(cat "$WORK/peer_lib.py" -)
}

write_peer_lib() {
  cat >"$WORK/peer_lib.py" <<'PY'
import http.client, json, ssl, sys, time
HOST, PORT = sys.argv[1], int(sys.argv[2])
ARGS = sys.argv[3:]
CONTEXT = ssl._create_unverified_context()

def call(method, target, body=b"", source=None, timeout=10):
    """(status, body text) of one request on a connection of its own; (0, reason) on failure."""
    try:
        connection = http.client.HTTPSConnection(
            HOST, PORT, context=CONTEXT, timeout=timeout,
            source_address=(source, 0) if source else None)
        connection.request(method, target, body=body)
        answer = connection.getresponse()
        text = answer.read().decode("utf-8", "replace")
        connection.close()
        return answer.status, text
    except OSError as error:
        return 0, str(error)

def offer(files, source=None, route="/api/skiffline/v2/prepare-upload"):
    body = {"info": {"alias": "peer", "fingerprint": "PEER"},
            "files": {i: {"id": i, "fileName": name, "size": size, "fileType": "application/octet-stream"}
                      for i, (name, size) in files.items()}}
    return call("POST", route, json.dumps(body).encode(), source)

def upload(session, file_id, token, data, source=None):
    """v2 with a session id, v1 (its send route) without."""
    target = (f"/api/skiffline/v2/upload?sessionId={session}&" if session
              else "/api/skiffline/v1/send?") + f"fileId={file_id}&token={token}"
    return call("POST", target, data, source)
PY
}

# Starts the app ($2...: its command line) with a fresh HOME; sets APP_PID and HOME_DIR.
start_app() {
  local name=$1 try
  shift
  HOME_DIR=$WORK/home-$name
  mkdir -p "$HOME_DIR/Downloads" "$HOME_DIR/.config"
  HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
    "$WORK/skiffline" "$@" >"$WORK/$name.log" 2>&1 </dev/null &
  APP_PID=$!
  for ((try = 0; try < MAX_START_POLLS; try++)); do
    kill -0 "$APP_PID" 2>/dev/null || die "the app ended at start; see $WORK/$name.log"
    ip netns exec "$NS_PEER" curl -sk -o /dev/null --max-time 2 \
      "https://$APP_IP:$PORT/api/skiffline/v2/info" 2>/dev/null && return 0
    sleep "$POLL_SECONDS"
  done
  die "the app did not answer within $((MAX_START_POLLS / 10)) s"
}

stop_app() {
  local pid=$APP_PID try
  APP_PID=""
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((try = 0; try < 100; try++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep "$POLL_SECONDS"
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Every file in Downloads, each name as Python's ascii() shows it.
downloads() {
  python3 - "$HOME_DIR/Downloads" <<'PY'
import os, sys
base = sys.argv[1]
found = sorted(os.path.relpath(os.path.join(root, name), base)
               for root, _, names in os.walk(base) for name in names)
print(", ".join(ascii(name) for name in found) or "empty")
PY
}

probe_share() {
  echo
  echo "== share: an upload offered to a device that only shares"
  echo 'shared by the sharer' >"$WORK/shared.txt"
  start_app share share --yes "$WORK/shared.txt"
  peer_python <<'PY'
data = b"#!/bin/sh\necho pwned\n"
status, text = offer({"f1": ("payload.sh", len(data))})
print(f"   prepare-upload (v2): {status} {text[:80]}")
if status == 200:
    answer = json.loads(text)
    status, text = upload(answer["sessionId"], "f1", answer["files"]["f1"], data)
    print(f"   upload: {status} {text[:80]}")
status, text = offer({"f1": ("payload.sh", len(data))}, route="/api/skiffline/v1/send-request")
print(f"   send-request (v1): {status} {text[:80]}")
PY
  sleep 1
  echo "   sharer's Downloads: $(downloads)"
  local said
  said=$(grep -iE 'offer|payload|refused|saved|receiv' "$WORK/share.log" | head -n 3 | sed 's/^/     /' || true)
  echo "   sharer's terminal about it: ${said:+$'\n'}${said:-(nothing)}"
  stop_app
}

probe_names() {
  echo
  echo "== names: what a table of hostile names becomes in Downloads"
  start_app names --headless --destination "$WORK/home-names/Downloads"
  peer_python <<'PY'
names = ["line\nbreak.txt", "tab\there.txt", "esc\x1b[31mred.txt", "bell\a.txt", "cr\rhidden.txt",
         "del\x7f.txt", "-rf", "--help", "a/-b/c.txt", "caf\u00e9.txt", "cafe\u0301.txt",
         "mid-dash report.pdf"]
files = {f"f{i}": (name, 1) for i, name in enumerate(names)}
status, text = offer(files)
print(f"   prepare-upload of {len(names)} names: {status}")
if status == 200:
    tokens = json.loads(text)["files"]
    codes = [upload(json.loads(text)["sessionId"], i, tokens[i], b"x")[0] for i in files]
    print(f"   uploads: {' '.join(str(c) for c in codes)}")
for route in ("/api/skiffline/v2/prepare-upload", "/api/skiffline/v1/send-request"):
    status, text = offer({"n1": ("evil\u0000.txt", 1)}, route=route)
    print(f"   offer of a name with a NUL ({route.rsplit('/', 1)[1]}): {status} {text[:60]}")
    if status == 200:
        answer = json.loads(text)
        session = answer.get("sessionId", "")
        token = answer["files"]["n1"] if "files" in answer else answer["n1"]
        status, text = upload(session, "n1", token, b"x")
        print(f"     its upload: {status} {text[:60]}")
PY
  echo "   Downloads: $(downloads)"
  stop_app
}

probe_back() {
  echo
  echo "== back: a sender killed mid-upload offers again from the same address"
  start_app back --headless --destination "$WORK/home-back/Downloads"
  peer_python "$SENDER_IP" "$OTHER_IP" "$BACK_SECONDS" "$RETRY_EVERY" <<'PY'
import subprocess, textwrap
sender, other, limit, every = ARGS[0], ARGS[1], float(ARGS[2]), float(ARGS[3])
big = 64 * 1024 * 1024
status, text = offer({"f1": ("big.bin", big), "f2": ("small.txt", 1)}, source=sender)
answer = json.loads(text)
# A sender of its own process, killed once a MiB of the body is out.
child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
    import socket, ssl, sys, time
    raw = socket.create_connection(("{HOST}", {PORT}), source_address=("{sender}", 0))
    tls = ssl._create_unverified_context().wrap_socket(raw, server_hostname="{HOST}")
    tls.sendall(b"POST /api/skiffline/v2/upload?sessionId={answer['sessionId']}&fileId=f1&token={answer['files']['f1']} HTTP/1.1\\r\\n"
                b"Host: x\\r\\nContent-Length: {big}\\r\\n\\r\\n" + bytes(1024 * 1024))
    print("sent", flush=True)
    time.sleep(600)
    """)], stdout=subprocess.PIPE)
child.stdout.readline()
time.sleep(0.5)
child.kill()
child.wait()
killed = time.monotonic()
print(f"   prepare: {status}; upload begun and its sender killed (SIGKILL)")
tries = 0
while True:
    tries += 1
    status, text = offer({"n1": ("next.txt", 1)}, source=sender)
    waited = time.monotonic() - killed
    if status == 200 or waited >= limit:
        break
    time.sleep(every)
if status == 200:
    print(f"   the same sender got in after {waited:.1f} s ({tries} offers; the ones before: 409)")
else:
    print(f"   the same sender still refused after {waited:.1f} s ({tries} offers; last: {status} {text[:60]})")
status, text = offer({"g1": ("other.txt", 1)}, source=other)
print(f"   another device's offer right after: {status} {text[:60]}")
PY
  grep -o 'Closing session .*' "$WORK/back.log" | sed 's/^/   app: /' || true
  echo "   Downloads: $(downloads)"
  stop_app
}

main() {
  local name
  for name in $PROBES; do
    [[ $name == share || $name == names || $name == back ]] || die "unknown probe '$name'"
  done
  cp "$APP" "$WORK/skiffline"
  make_network
  write_peer_lib
  echo "Receive rules against $APP, $(date -u +%Y-%m-%dT%H:%MZ)"
  for name in $PROBES; do "probe_$name"; done
}

main "$@"
