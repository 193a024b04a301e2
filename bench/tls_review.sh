#!/usr/bin/env bash
# TLS review of the real receive server with testssl.sh (Debian package), on loopback in a
# private network namespace: protocols, ciphers, forward secrecy, server defaults and the
# known vulnerabilities (renegotiation included). Expected findings are those of our
# self-signed certificate (no chain of trust, serial 1, no extensions so no subjectAltName).
# The certificate section waits for revocation look-ups that cannot succeed offline, so each
# part runs with a short OpenSSL time-out. Output stays in $OUT (printed at the end).
#
# Run as root: bench/tls_review.sh   (SKIFFLINE_BUILD_DIR picks the build holding the server)
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-$(dirname "$BENCH_DIR")/build}
SERVER=$BUILD_DIR/bench/skiffline_bench_server
PORT=${PORT:-58601}
readonly PART_SECONDS=900

if [[ ${TLS_INSIDE:-0} != 1 ]]; then
  [[ -x $SERVER ]] || { echo "missing $SERVER"; exit 2; }
  command -v testssl >/dev/null || { echo "testssl missing (scripts/setup.sh installs testssl.sh)"; exit 2; }
  exec env TLS_INSIDE=1 SKIFFLINE_BUILD_DIR="$BUILD_DIR" unshare --net --fork -- "$0" "$@"
fi
ip link set lo up
OUT=$(mktemp -d /tmp/skiffline-tls.XXXXXX)
mkdir -p "$OUT/dest"
"$SERVER" --port "$PORT" --destination "$OUT/dest" >"$OUT/server.log" 2>&1 &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null; wait $SERVER_PID 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q ready "$OUT/server.log" && break; sleep 0.1; done

part() {  # name testssl-options...
  timeout "$PART_SECONDS" testssl --quiet --color 0 --warnings batch --openssl-timeout 5 \
    "${@:2}" --jsonfile "$OUT/$1.json" "127.0.0.1:$PORT" >"$OUT/$1.txt" 2>&1 || true
}
part protocols -p -f -E
part vulnerabilities -R -U
part certificate -S

echo "TLS review summary (full output in $OUT)"
grep -hE '^ (SSLv|TLS 1|NULL|Anonymous|Export|LOW|Triple|Obsolete|Strong|PFS|Secure|Heartbleed|ROBOT|POODLE|SWEET32|LOGJAM|BEAST|LUCKY13|RC4|FREAK|DROWN|CRIME|BREACH|TLS_FALLBACK)' \
  "$OUT/protocols.txt" "$OUT/vulnerabilities.txt" | sed 's/^/ /'
echo " findings of severity LOW or above:"
grep -hE '"severity" *: *"(LOW|MEDIUM|HIGH|CRITICAL)"' -B3 "$OUT"/*.json | grep -oE '"(id|finding)" *: *"[^"]*"' |
  paste - - | sed 's/^/   /' || true
