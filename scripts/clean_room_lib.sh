# shellcheck shell=bash disable=SC2016  # the quoted scripts run in the clean system
# Helpers of scripts/check_clean_install.sh (sourced): the rooms, namespaces over the copy of
# the bare system in $ROOT, and the checks run in them. A room is a mount and pid namespace,
# with the machine's network (for apt) or a private one that holds only loopback; its init, a
# sleep chrooted into $ROOT, is what every command enters it through. Ending a room's unshare
# ends every process in it.

USER_NAME=skiff
USER_ID=1000
USER_HOME=/home/$USER_NAME
DISPLAY_NUMBER=99
SCREEN_SIZE=1024x768x24
FRAMEBUFFER_DIR=/tmp/xvfb
WINDOW_PROGRAM=/usr/libexec/skiffline/skiffline-window
ENTRY_POINT=/usr/bin/skiffline
INFO_URL=https://127.0.0.1:53317/api/skiffline/v2/info
REGISTER_URL=https://127.0.0.1:53317/api/skiffline/v2/register
# The status `skiffline` ends with when there is no display (its manual page, EXIT STATUS).
NO_DISPLAY_STATUS=1
# Watchdogs, not timings: how long a program may take to come up in the clean system (two key
# pairs, frames drawn by software) and to stop.
PATIENCE=120
STOP_PATIENCE=30
# What in a program's output means Qt could not load a module or plugin, or a QML file failed.
QT_TROUBLE='is not installed|is not a type|failed to load|could not be loaded|Could not (find|load)|Cannot load|qt\.qpa\.plugin|This application failed|\.qml:[0-9]+|ReferenceError|TypeError|Failed to'

RESULTS=()
# How the last job waited for ended (wait_for_job, terminate).
STATUS=
# The last /info answer (answers_info).
INFO=
declare -A ROOM_UNSHARE=() ROOM_INIT=()

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/    /'; }
one_line() { tr '\n' ' ' | sed 's/ $//'; }

result() {
  local verdict=$1
  shift
  RESULTS+=("$verdict  $*")
  printf '%s  %s\n' "$verdict" "$*"
}

# --- rooms ---------------------------------------------------------------------------------------

add_user_to_root() {
  echo "$USER_NAME:x:$USER_ID:$USER_ID:Skiffline user:$USER_HOME:/bin/bash" >>"$ROOT/etc/passwd"
  echo "$USER_NAME:x:$USER_ID:" >>"$ROOT/etc/group"
  install -d -o "$USER_ID" -g "$USER_ID" -m 755 "$ROOT$USER_HOME"
  install -d -o "$USER_ID" -g "$USER_ID" -m 700 "$ROOT/run/user/$USER_ID"
  # apt downloads as its own user into the cache it shares with the machine.
  local apt_user
  apt_user=$(awk -F: '$1 == "_apt" {print $3}' "$ROOT/etc/passwd")
  [[ -z $apt_user ]] || chown "$apt_user" "$CACHE/archives/partial"
}

# open_room NAME host|private
open_room() {
  local name=$1 network=$2 net=()
  [[ $network == private ]] && net=(--net)
  unshare --mount --pid --kill-child "${net[@]}" -- bash -c '
      set -e
      [[ $3 == private ]] && ip link set lo up
      mount -t proc proc "$1/proc"
      mount -t sysfs sysfs "$1/sys"
      mount --rbind /dev "$1/dev"
      mount -t tmpfs -o mode=1777 tmpfs "$1/dev/shm"
      mount --bind "$2/archives" "$1/var/cache/apt/archives"
      exec chroot "$1" /bin/sleep infinity' room "$ROOT" "$CACHE" "$network" &
  local unshare=$! child=
  ROOM_UNSHARE[$name]=$unshare
  for _ in $(seq 200); do
    child=$(cat "/proc/$unshare/task/$unshare/children" 2>/dev/null || true)
    child=${child%% *}
    if [[ -n $child && $(readlink "/proc/$child/root" 2>/dev/null) == "$ROOT" ]]; then
      ROOM_INIT[$name]=$child
      return 0
    fi
    sleep 0.05
  done
  echo "the room $name never came up" >&2
  return 1
}

close_room() {
  local unshare=${ROOM_UNSHARE[$1]:-}
  [[ -n $unshare ]] || return 0
  # unshare ignores SIGTERM while it waits for its child; killed, it takes the room's init
  # (--kill-child), and every process of the room with it.
  kill -KILL "$unshare" 2>/dev/null || true
  wait "$unshare" 2>/dev/null || true
  unset "ROOM_UNSHARE[$1]" "ROOM_INIT[$1]"
}

# in_room NAME root|user COMMAND...: runs COMMAND in the room, in the clean system, as root or
# as the user, with an environment of its own (nothing of the machine's).
in_room() {
  local name=$1 who=$2 as=() env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  shift 2
  if [[ $who == user ]]; then
    as=(setpriv --reuid="$USER_ID" --regid="$USER_ID" --init-groups)
    env+=(HOME="$USER_HOME" USER="$USER_NAME" LOGNAME="$USER_NAME"
          XDG_RUNTIME_DIR="/run/user/$USER_ID")
  else
    env+=(HOME=/root DEBIAN_FRONTEND=noninteractive)
  fi
  nsenter --target "${ROOM_INIT[$name]}" --mount --net --pid --root --wd -- \
    "${as[@]}" env -i "${env[@]}" "$@"
}

# A program of the machine (curl) in the room's network only.
from_room_network() {
  local name=$1
  shift
  nsenter --target "${ROOM_INIT[$name]}" --net -- "$@"
}

# The path of a file of the room, as the machine sees it.
room_file() { echo "/proc/${ROOM_INIT[$1]}/root$2"; }

# The room's pid of the first process running the executable $2.
room_pid_of() {
  in_room "$1" root bash -c 'for p in /proc/[0-9]*; do
      [[ $(readlink "$p/exe" 2>/dev/null) == "$1" ]] && { echo "${p#/proc/}"; exit 0; }
    done; exit 1' _ "$2"
}

# Waits for the background job $1 to end (at most $2 seconds) and sets STATUS to how it ended:
# its exit status, or "still running". (Not through $(...): a subshell cannot wait for a job
# of this shell.)
wait_for_job() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.5; done
  if kill -0 "$1" 2>/dev/null; then
    STATUS="still running"
    return
  fi
  STATUS=0
  wait "$1" || STATUS=$?
}

# Sends SIGTERM to the room's process running $2 and sets STATUS to how the background job $3
# that started it ended.
terminate() {
  local pid
  if ! pid=$(room_pid_of "$1" "$2"); then
    wait_for_job "$3" 0
    STATUS="gone before SIGTERM ($STATUS)"
    return
  fi
  in_room "$1" root bash -c "kill -TERM $pid"
  wait_for_job "$3" "$STOP_PATIENCE"
}

leave_clean_room() {
  local status=$?
  for name in "${!ROOM_UNSHARE[@]}"; do close_room "$name"; done
  if [[ -n ${ROOT:-} && -d $ROOT ]]; then
    if [[ ${SKIFFLINE_CLEAN_KEEP:-0} == 1 ]]; then
      echo "The clean system is kept in $ROOT"
    elif findmnt -rn -o TARGET | grep -q "^$ROOT"; then
      echo "Not removing $ROOT: something is still mounted under it" >&2
    else
      rm -rf --one-file-system "$ROOT"
    fi
  fi
  if ((status != 0)) && [[ " ${RESULTS[*]-} " != *FAIL* ]]; then
    result FAIL "the check itself stopped early (exit $status)"
  fi
  summary
}

summary() {
  local failed=0 line
  say "Summary (logs and screenshots in $OUT)"
  for line in "${RESULTS[@]}"; do
    echo "$line"
    [[ $line == FAIL* ]] && failed=$((failed + 1))
  done
  if ((failed > 0 || ${#RESULTS[@]} == 0)); then
    echo "FAIL: $failed of ${#RESULTS[@]} checks failed"
    exit 1
  fi
  echo "PASS: all ${#RESULTS[@]} checks"
  exit 0
}

# --- what apt did --------------------------------------------------------------------------------

packages_of() { in_room "$1" root dpkg-query -W -f '${Package}\n' | sort; }

install_figures() {
  local newly archives disk
  newly=$(grep -oE '[0-9]+ newly installed' "$1" | head -n 1 || true)
  archives=$(grep -oE 'Need to get [^ ]+ [kMG]?B(/[^ ]+ [kMG]?B)?' "$1" | sed 's/Need to get //' || true)
  disk=$(grep -oE 'After this operation, [^ ]+ [kMG]?B' "$1" | sed 's/After this operation, //' || true)
  echo "${newly:-? newly installed}, archives ${archives:-?}, ${disk:-?} on disk"
}

# The packages owning the files the room's process $2 has mapped.
packages_loaded_by() {
  in_room "$1" root bash -c '
    awk "\$6 ~ /^\\// {print \$6}" "/proc/$1/maps" | sort -u | while read -r path; do
      # The files of a package that ships them under /lib, /bin or /sbin are found under /usr.
      dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null || true
    done' _ "$2" | sed 's/: \/.*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}

# shellcheck source=scripts/clean_room_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/clean_room_checks.sh"
