#!/usr/bin/env bash
# The systemd user unit under a real systemd user manager, as an unprivileged user would run it:
# does it still receive, and where could the receiver's process write?
#
# It re-runs itself in private mount, PID and network namespaces. There it gives a made-up user
# (uid 4242, through a copy of /etc/passwd bound over the real one, in these namespaces only) a
# home folder on a tmpfs, puts the entry point where the unit looks for it (a tmpfs over
# /usr/local/bin), starts `systemd --user` for that user in a cgroup of its own, starts the unit
# (the configured one from the build tree, with only its ExecStart path changed and its output
# sent to a file), and has a peer in a second network namespace (veth, 10.213.29.1 and .2) send
# one file. It prints the service's state, the credentials and filters of its main process, the
# file received with its mode, then what a process in the service's namespaces may write
# (the destination, the home folder, its hidden folders, /etc, /tmp...) and the unit's
# `systemd-analyze security` exposure. With DROPIN_DEST=NAME it first adds the drop-in the
# manual page gives for receiving into ~/NAME.
#
# Run as root: bench/unit_sandbox.sh. Needs systemd (the manager and systemd-analyze), curl,
# python3, iproute2 and util-linux. Figures, not assertions: it exits 0 unless the set-up fails.
# Everything it makes goes with its namespaces, but for its cgroup, which it removes.
#
# Settings (environment): APP ($SKIFFLINE_BUILD_DIR/src/skiffline), SKIFFLINE_BUILD_DIR (build),
# UNIT ($SKIFFLINE_BUILD_DIR/packaging/skiffline.service), DROPIN_DEST (unset)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
APP=${APP:-$BUILD_DIR/src/skiffline}
UNIT=${UNIT:-$BUILD_DIR/packaging/skiffline.service}
readonly TEST_UID=4242 TEST_USER=skiffline-check NS_PEER=skf-unit-peer-$$
readonly APP_IP=10.213.29.1 PEER_IP=10.213.29.2 PORT=53317
readonly MAX_POLLS=150 POLL_SECONDS=0.2 # 30 s for the manager, the server, the stop

log() { printf '[unit] %s\n' "$*"; }
die() {
  log "error: $*" >&2
  exit 1
}

if [[ ${UNIT_SANDBOX_INSIDE:-0} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root: it makes namespaces and a cgroup"
  [[ -x $APP ]] || die "$APP is missing (cmake --build build --target skiffline, or set APP)"
  [[ -f $UNIT ]] || die "$UNIT is missing (configure the build, or set UNIT)"
  for tool in /lib/systemd/systemd systemctl systemd-analyze curl python3 ip nsenter setpriv; do
    command -v "$tool" >/dev/null || die "needs $tool"
  done
  exec env UNIT_SANDBOX_INSIDE=1 APP="$APP" UNIT="$UNIT" \
    unshare --mount --pid --net --fork --mount-proc -- "$0" "$@"
fi

[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not in a fresh network namespace; refusing"
mount --make-rprivate /
ip link set lo up
WORK=$(mktemp -d /tmp/skiffline-unit.XXXXXX)
HOME_DIR=/home/$TEST_USER RUNTIME=/run/user/$TEST_UID
CGROUP=skiffline-unit-$$ MANAGER="" PEER_MADE=0
UNIT_DIR=$HOME_DIR/.config/systemd/user

# Empties and removes the cgroup made for the manager; false while something still runs in it.
remove_cgroup() {
  local h
  for h in systemd unified; do
    [[ -d /sys/fs/cgroup/$h/$CGROUP ]] || continue
    find "/sys/fs/cgroup/$h/$CGROUP" -depth -type d -exec rmdir {} \; 2>/dev/null
    [[ -d /sys/fs/cgroup/$h/$CGROUP ]] && return 1
  done
  return 0
}

cleanup() {
  set +e
  if [[ -n $MANAGER ]]; then
    as_user systemctl --user exit >/dev/null 2>&1
    poll sh -c "! kill -0 $MANAGER 2>/dev/null"
    kill "$MANAGER" 2>/dev/null
    wait "$MANAGER" 2>/dev/null
  fi
  ((PEER_MADE)) && ip netns del "$NS_PEER" 2>/dev/null
  local h
  for h in systemd unified; do echo $$ >"/sys/fs/cgroup/$h/cgroup.procs" 2>/dev/null; done
  poll remove_cgroup || log "could not remove the cgroup $CGROUP (still in use)"
  rm -rf "$WORK"
}
trap cleanup EXIT

as_user() {
  setpriv --reuid=$TEST_UID --regid=$TEST_UID --clear-groups env -i HOME="$HOME_DIR" \
    USER=$TEST_USER LOGNAME=$TEST_USER SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin \
    XDG_RUNTIME_DIR="$RUNTIME" "$@"
}

poll() {
  local try
  for ((try = 0; try < MAX_POLLS; try++)); do
    "$@" && return 0
    sleep "$POLL_SECONDS"
  done
  return 1
}

peer_curl() { ip netns exec "$NS_PEER" curl -sk --max-time 10 "$@"; }

# The made-up user, its home, its runtime folder and the program, in these namespaces only.
make_world() {
  cp /etc/passwd "$WORK/passwd"
  cp /etc/group "$WORK/group"
  echo "$TEST_USER:x:$TEST_UID:$TEST_UID::$HOME_DIR:/bin/sh" >>"$WORK/passwd"
  echo "$TEST_USER:x:$TEST_UID:" >>"$WORK/group"
  mount --bind "$WORK/passwd" /etc/passwd
  mount --bind "$WORK/group" /etc/group
  mount -t tmpfs tmpfs /home
  # The manager runs only where the system looks booted with systemd.
  mkdir -p /run/systemd /run/user
  mount -t tmpfs tmpfs /run/systemd
  mkdir -p /run/systemd/system
  mount -t tmpfs tmpfs /run/user
  mkdir -p "$RUNTIME" "$UNIT_DIR/skiffline.service.d"
  mount -t tmpfs tmpfs /usr/local/bin
  cp "$APP" /usr/local/bin/skiffline
  sed 's#^ExecStart=/usr/bin/skiffline#ExecStart=/usr/local/bin/skiffline#' "$UNIT" \
    >"$UNIT_DIR/skiffline.service"
  printf '[Service]\nStandardOutput=append:%s/skiffline.log\nStandardError=inherit\n' \
    "$RUNTIME" >"$UNIT_DIR/skiffline.service.d/output.conf"
  DEST=Downloads
  if [[ -n ${DROPIN_DEST:-} ]]; then
    DEST=$DROPIN_DEST
    mkdir -p "$HOME_DIR/$DEST"
    printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/skiffline --headless --destination %%h/%s\nReadWritePaths=%%h/%s\n' \
      "$DEST" "$DEST" >"$UNIT_DIR/skiffline.service.d/destination.conf"
    log "drop-in:"
    sed 's/^/         /' "$UNIT_DIR/skiffline.service.d/destination.conf"
  fi
  chown -R $TEST_UID:$TEST_UID "$HOME_DIR" "$RUNTIME"
  chmod 700 "$RUNTIME"
}

start_manager() {
  local h
  for h in systemd unified; do
    mkdir -p "/sys/fs/cgroup/$h/$CGROUP"
    chown -R $TEST_UID:$TEST_UID "/sys/fs/cgroup/$h/$CGROUP"
    echo $$ >"/sys/fs/cgroup/$h/$CGROUP/cgroup.procs"
  done
  as_user /lib/systemd/systemd --user >"$WORK/manager.log" 2>&1 &
  MANAGER=$!
  poll test -S "$RUNTIME/systemd/private" || die "no user manager: $(tail -n 3 "$WORK/manager.log")"
  poll sh -c "! setpriv --reuid=$TEST_UID --regid=$TEST_UID --clear-groups env XDG_RUNTIME_DIR=$RUNTIME systemctl --user is-system-running 2>/dev/null | grep -q -e initializing -e starting"
  log "user manager: $(as_user systemctl --user is-system-running 2>&1 || true)"
}

make_peer() {
  ip netns add "$NS_PEER"
  PEER_MADE=1
  ip link add skf-unit-app type veth peer name skf-unit-peer netns "$NS_PEER"
  ip addr add "$APP_IP/24" dev skf-unit-app
  ip link set skf-unit-app up
  ip -n "$NS_PEER" link set lo up
  ip -n "$NS_PEER" addr add "$PEER_IP/24" dev skf-unit-peer
  ip -n "$NS_PEER" link set skf-unit-peer up
}

send_one_file() {
  local offer answer session token
  offer='{"info":{"alias":"peer","fingerprint":"peer"},"files":{"f1":{"id":"f1","fileName":"hello.txt","size":5,"fileType":"text/plain"}}}'
  answer=$(peer_curl -X POST -H 'content-type: application/json' -d "$offer" \
    "https://$APP_IP:$PORT/api/skiffline/v2/prepare-upload" || true)
  session=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["sessionId"])' "$answer" 2>/dev/null || true)
  token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["files"]["f1"])' "$answer" 2>/dev/null || true)
  log "prepare-upload answered: ${answer:-nothing}"
  log "upload answered: $(peer_curl -o /dev/null -w '%{http_code}' --data-binary hello \
    "https://$APP_IP:$PORT/api/skiffline/v2/upload?sessionId=$session&fileId=f1&token=$token" || true)"
  log "in ~/$DEST: $(cd "$HOME_DIR/$DEST" && stat -c '%n %A uid %u, %s bytes' -- * 2>/dev/null || echo nothing)"
}

# Discovery inside the sandbox: an announcement from the peer (its port 1024, where nothing
# listens, refuses the register call) is heard and answered by UDP, which the service logs.
announce_to_app() {
  local announcement='{"alias":"sandbox-peer","fingerprint":"sandbox-peer","port":1024,"announcement":true}'
  ip netns exec "$NS_PEER" bash -c "printf %s '$announcement' > /dev/udp/$APP_IP/$PORT"
  if poll grep -q "Announcement of sandbox-peer" "$RUNTIME/skiffline.log"; then
    log "discovery: $(grep -m1 "Announcement of sandbox-peer" "$RUNTIME/skiffline.log" | cut -d' ' -f4-)"
  else
    log "discovery: the announcement was not answered"
  fi
}

# What a process in the service's namespaces, as the user, may create.
writable_places() {
  local pid=$1 target verdict
  for target in "$HOME_DIR/$DEST/probe" "$HOME_DIR/probe" "$HOME_DIR/.profile" \
    "$HOME_DIR/.ssh/authorized_keys" "$HOME_DIR/.config/autostart/probe.desktop" \
    "$UNIT_DIR/skiffline.service.d/probe.conf" /etc/probe /usr/local/bin/probe /var/tmp/probe \
    /tmp/probe; do
    if nsenter -t "$pid" -U -m -S $TEST_UID -G $TEST_UID sh -c \
      "mkdir -p \"\$(dirname '$target')\" 2>/dev/null; : > '$target'" 2>/dev/null; then
      verdict="writable"
    else
      verdict="refused"
    fi
    [[ $verdict == writable && $target == */tmp/* ]] && verdict+=" (the service's own, PrivateTmp)"
    log "  $verdict: $target"
  done
}

main() {
  make_world
  start_manager
  make_peer
  log "start: $(as_user systemctl --user start skiffline 2>&1 && echo ok || echo FAILED)"
  poll peer_curl -o /dev/null "https://$APP_IP:$PORT/api/skiffline/v2/info" ||
    log "the server did not answer: $(tail -n 5 "$RUNTIME/skiffline.log" 2>/dev/null)"
  local pid
  pid=$(as_user systemctl --user show -p MainPID --value skiffline)
  log "service: $(as_user systemctl --user is-active skiffline || true), main process $pid:" \
    "$(ps -o args= -p "$pid")"
  log "its credentials and filters: $(grep -E '^(Uid|NoNewPrivs|Seccomp|CapBnd|CapEff):' "/proc/$pid/status" | tr -s '\t\n' '  ')"
  send_one_file
  announce_to_app
  log "what a process in the service's namespaces may write:"
  writable_places "$pid"
  log "stop: $(as_user systemctl --user stop skiffline 2>&1 && echo ok || echo FAILED)"
  log "the service's last lines:"
  tail -n 4 "$RUNTIME/skiffline.log" 2>/dev/null | sed 's/^/         /'
  log "systemd-analyze security --offline (user manager's view): $(as_user systemd-analyze security \
    --user --offline=true "$UNIT_DIR/skiffline.service" 2>&1 | tail -n 1)"
}

main "$@"
