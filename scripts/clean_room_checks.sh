# shellcheck shell=bash disable=SC2016  # the quoted scripts run in the clean system
# The checks of scripts/check_clean_install.sh (sourced through clean_room_lib.sh), each run in
# a room of the clean system; each reports with `result`.

SCREEN_TOOL=(python3 "$(dirname "${BASH_SOURCE[0]}")/clean_room_screen.py")

# The alias in an /info answer.
alias_of() {
  python3 -c 'import json, sys; print(json.load(sys.stdin)["alias"])' <<<"$1"
}

# Prints the /info answer of the server in room $1 once it answers; fails when the background
# job $2 ends first or after PATIENCE.
wait_for_info() {
  local deadline=$((SECONDS + PATIENCE)) body
  while ((SECONDS < deadline)) && kill -0 "$2" 2>/dev/null; do
    if body=$(from_room_network "$1" curl -sfk --max-time 5 "$INFO_URL"); then
      echo "$body"
      return 0
    fi
    sleep 1
  done
  return 1
}

# Sets INFO to the /info answer of what the background job $2 runs in room $1 once it answers;
# else reports that $3 did not come up, with its output ($4), and fails.
answers_info() {
  if INFO=$(wait_for_info "$1" "$2"); then return 0; fi
  wait_for_job "$2" 0
  result FAIL "$3 did not answer /info (ended with $STATUS); its output:"
  indent <"$4"
  return 1
}

# Sends SIGTERM to the room's process running $2 (started by the background job $3) and
# reports whether $4 ended with 0.
check_sigterm_ends_with_zero() {
  terminate "$1" "$2" "$3"
  if [[ $STATUS == 0 ]]; then
    result PASS "$4 stopped with 0 on SIGTERM"
  else
    result FAIL "$4 did not stop with 0 on SIGTERM: $STATUS"
  fi
}

# Copies the room's screen to $OUT/$2.xwd, the moment it is called.
grab_screen() {
  cp "$(room_file "$1" "$FRAMEBUFFER_DIR/Xvfb_screen0")" "$OUT/$2.xwd" 2>/dev/null
}

# Lines of a log that tell of a module, plugin or QML file Qt could not load; the program's own
# log lines (they start with the date) are not Qt's.
qt_trouble_in() { grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$1" | grep -E "$QT_TROUBLE" || true; }

register_peer() {
  from_room_network window curl -sfk --max-time 5 -o /dev/null -X POST \
    -H 'content-type: application/json' \
    -d "{\"alias\":\"$PEER_ALIAS\",\"fingerprint\":\"clean-room-peer\"}" "$REGISTER_URL"
}

# Waits until the window lists the peer (its "Send Files" link is on the screen) and prints
# where the link is. The peer registers again at every look: a device not heard for 30 s
# leaves the list.
wait_for_listed_peer() {
  local deadline=$((SECONDS + PATIENCE))
  while ((SECONDS < deadline)); do
    register_peer || true
    sleep 1
    grab_screen window screen-listed && "${SCREEN_TOOL[@]}" link "$OUT/screen-listed.xwd" && return 0
  done
  return 1
}

# Clicks "Send Files" and waits for the dialog to change the screen.
open_send_dialog() {
  local at deadline=$((SECONDS + PATIENCE))
  read -ra at <<<"$1"
  register_peer || true
  in_room window user env DISPLAY=":$DISPLAY_NUMBER" XAUTHORITY="$FRAMEBUFFER_DIR/auth" \
    xdotool mousemove "${at[0]}" "${at[1]}" click 1
  while ((SECONDS < deadline)); do
    sleep 1
    grab_screen window screen-dialog &&
      "${SCREEN_TOOL[@]}" changed "$OUT/screen-listed.xwd" "$OUT/screen-dialog.xwd" && return 0
  done
  return 1
}

check_window() {
  local log="$OUT/window.log" alias link pid loaded masked trouble
  in_room window user mkdir -p "$FRAMEBUFFER_DIR"
  in_room window user xvfb-run -n "$DISPLAY_NUMBER" -f "$FRAMEBUFFER_DIR/auth" \
    -s "-screen 0 $SCREEN_SIZE -fbdir $FRAMEBUFFER_DIR -nolisten tcp" skiffline >"$log" 2>&1 &
  local runner=$!
  answers_info window "$runner" "the window" "$log" || return 0
  alias=$(alias_of "$INFO")
  if link=$(wait_for_listed_peer); then
    "${SCREEN_TOOL[@]}" png "$OUT/screen-listed.xwd" "$OUT/window.png"
    result PASS "the window came up as $alias and lists \"$PEER_ALIAS\": look at $OUT/window.png"
    if open_send_dialog "$link"; then
      "${SCREEN_TOOL[@]}" png "$OUT/screen-dialog.xwd" "$OUT/send-dialog.png"
      result PASS "\"Send Files\" opened its dialog: look at $OUT/send-dialog.png"
    else
      result FAIL "\"Send Files\" opened no dialog (clicked at $link)"
    fi
  else
    grab_screen window screen-listed && "${SCREEN_TOOL[@]}" png "$OUT/screen-listed.xwd" "$OUT/window.png"
    result FAIL "the window never showed the peer (its server answers as $alias): look at $OUT/window.png"
  fi

  # What the check installed for itself must not be what makes the window work.
  if pid=$(room_pid_of window "$WINDOW_PROGRAM"); then
    loaded=$(packages_loaded_by window "$pid")
    masked=$(comm -12 <(echo "$loaded") "$OUT/packages-tools-only.txt")
    if [[ -z $masked ]]; then
      result PASS "the window loads files of $(wc -l <<<"$loaded") packages, none brought only by the check's tools"
    else
      result FAIL "the window loads files of packages only the check's tools brought: $(one_line <<<"$masked")"
    fi
  fi
  check_sigterm_ends_with_zero window "$WINDOW_PROGRAM" "$runner" "the window"
  trouble=$(qt_trouble_in "$log")
  if [[ -z $trouble ]]; then
    result PASS "no QML or plugin error in the window's output ($log)"
  else
    result FAIL "the window's output tells of trouble:"
    indent <<<"$trouble"
  fi
}

check_no_display() {
  local output code=0
  output=$(in_room headless user skiffline 2>&1) || code=$?
  printf '%s\n' "$output" >"$OUT/no-display.log"
  if [[ $code == "$NO_DISPLAY_STATUS" && $(wc -l <<<"$output") == 1 &&
        $output == *"skiffline --headless"* ]]; then
    result PASS "with no display, skiffline says so in one line and ends with $code: $output"
  else
    result FAIL "with no display, skiffline ended with $code (not $NO_DISPLAY_STATUS) saying:"
    indent <<<"$output"
  fi
}

check_headless_and_send() {
  local log="$OUT/headless.log" code=0
  in_room headless user skiffline --headless >"$log" 2>&1 &
  local runner=$!
  answers_info headless "$runner" "--headless" "$log" || return 0
  result PASS "--headless answers /info as $(alias_of "$INFO")"

  in_room headless user bash -c 'mkdir -p ~/outbox && printf "%s\n" "$1" >~/outbox/hello.txt' \
    _ "$SENT_TEXT"
  in_room headless user skiffline send --to 127.0.0.1 "$USER_HOME/outbox/hello.txt" \
    >"$OUT/send.log" 2>&1 || code=$?
  if [[ $code == 0 ]] &&
     cmp -s "$(room_file headless "$USER_HOME/outbox/hello.txt")" \
            "$(room_file headless "$USER_HOME/Downloads/hello.txt")"; then
    result PASS "skiffline send delivered a file to --headless, into ~/Downloads"
  else
    result FAIL "skiffline send ended with $code; the file did not arrive; see $OUT/send.log"
  fi

  check_sigterm_ends_with_zero headless "$ENTRY_POINT" "$runner" "--headless"
}

# The firewalld service and the ufw profile, installed with the package, read by the tools
# that read them. The tools are installed with every service start refused (policy-rc.d), and
# only their offline readers run, in a network of their own: nothing is switched on.
install_firewall_tools() {
  in_room install root sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d &&
    chmod 755 /usr/sbin/policy-rc.d'
  in_room install root apt-get install -y -q --no-install-recommends "${FIREWALL_TOOLS[@]}" \
    >"$OUT/firewall-tools.log" 2>&1 || result FAIL "cannot install ${FIREWALL_TOOLS[*]}"
  in_room install root rm -f /usr/sbin/policy-rc.d
}

check_firewall_rules() {
  local output
  if output=$(in_room firewall root firewall-offline-cmd --check-config 2>&1) &&
     output+=$'\n'$(in_room firewall root firewall-offline-cmd --info-service=skiffline 2>&1) &&
     grep -q "ports: 53317/udp 53317/tcp" <<<"$output"; then
    result PASS "firewalld reads the service skiffline: $(one_line <<<"$output")"
  else
    result FAIL "firewalld does not read the service skiffline:"
    indent <<<"$output"
  fi
  if output=$(in_room firewall root ufw app info Skiffline 2>&1) &&
     grep -q "53317/tcp" <<<"$output" && grep -q "53317/udp" <<<"$output"; then
    result PASS "ufw reads the profile Skiffline: $(one_line <<<"$output")"
  else
    result FAIL "ufw does not read the profile Skiffline:"
    indent <<<"$output"
  fi
}

check_purge() {
  local left extra
  in_room install root apt-get purge -y -q "${CHECK_TOOLS[@]}" "${FIREWALL_TOOLS[@]}" \
    >"$OUT/purge.log" 2>&1
  if in_room install root apt purge -y skiffline >>"$OUT/purge.log" 2>&1; then
    result PASS "apt purge skiffline"
  else
    result FAIL "apt purge skiffline failed; see $OUT/purge.log"
    return
  fi
  # The package's paths still there that no package owns.
  left=$(in_room install root bash -c 'while read -r path; do
      [[ -e $path ]] && ! dpkg-query -S "$path" >/dev/null 2>&1 && echo "$path"
    done; true' <"$OUT/package-files.txt")
  if [[ -z $left ]]; then
    result PASS "nothing of the package is left on disk"
  else
    result FAIL "left on disk after the purge: $(one_line <<<"$left")"
  fi
  in_room install root apt-get autoremove --purge -y -q >>"$OUT/purge.log" 2>&1
  # What apt keeps, by its own rules, for the packages of the bare system (apt recommends
  # ca-certificates, for one) or for every Debian system (priority required): for the record.
  extra=$(comm -13 "$OUT/packages-bare.txt" <(packages_of install))
  echo "Left after apt autoremove --purge, of what the bare system lacked: $(one_line <<<"${extra:-nothing}")"
  echo "Left in the user's home (two levels deep), theirs to keep:"
  (cd "$ROOT$USER_HOME" && find . -mindepth 1 -maxdepth 2 | sort | indent)
}
