#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan and UBSan (clang) and runs each one for a set
# time, starting from the seeds in fuzz/corpus/<target>/, then prints one summary line
# per target. The committed seeds are never changed: each run works on a copy.
#
#   fuzz/run_fuzz.sh [seconds per target, default 60] [target ...]
#
# The targets run inside a network namespace of their own with only loopback: the datagram
# target answers announcements for real (register calls, UDP answers), and in there they
# reach no one.
#
# Environment: SKIFFLINE_FUZZ_BUILD_DIR (default build-fuzz), SKIFFLINE_FUZZ_OUT (where the
# working corpus, logs and any crash inputs go; default a fresh folder under /tmp).
# Exits 1 when any target found a crash, a leak or undefined behaviour.
set -euo pipefail
SCRIPT=$(realpath "$0")
cd "$(dirname "$SCRIPT")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD_DIR=${SKIFFLINE_FUZZ_BUILD_DIR:-build-fuzz}
OUT=${SKIFFLINE_FUZZ_OUT:-$(mktemp -d /tmp/skiffline-fuzz.XXXXXX)}
ALL_TARGETS=(fuzz_records fuzz_datagram fuzz_path_choice fuzz_http_connection)
TARGETS=("$@")
[[ ${#TARGETS[@]} -eq 0 ]] && TARGETS=("${ALL_TARGETS[@]}")
# Inputs larger than this are of no interest: the decoders see datagrams and JSON bodies,
# the path chooser names a few thousand bytes long, the HTTP layer a few requests.
MAX_LEN=${SKIFFLINE_FUZZ_MAX_LEN:-8192}

# clang 14 cannot assemble the function-type check of UBSan around coroutine frames
# ("Cannot represent a difference across sections"); every other UBSan check stays on.
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer"
FLAGS+=" -fno-sanitize-recover=undefined"
if [[ -z ${SKIFFLINE_FUZZ_IN_NETNS:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSKIFFLINE_BUILD_APP=OFF -DSKIFFLINE_BUILD_BENCH=OFF -DSKIFFLINE_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$BUILD_DIR" --target "${TARGETS[@]}" -j2
  export SKIFFLINE_FUZZ_IN_NETNS=1 SKIFFLINE_FUZZ_BUILD_DIR="$BUILD_DIR" SKIFFLINE_FUZZ_OUT="$OUT"
  # Root makes the namespace directly; anyone else through a user namespace.
  ISOLATE=(unshare --net --fork)
  [[ $(id -u) -eq 0 ]] || ISOLATE=(unshare --user --map-root-user --net --fork)
  exec "${ISOLATE[@]}" -- bash -c 'ip link set lo up && exec "$0" "$@"' "$SCRIPT" \
    "$SECONDS_PER_TARGET" "${TARGETS[@]}"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
failed=0
for target in "${TARGETS[@]}"; do
  work="$OUT/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "fuzz/corpus/$target/." "$work/corpus/" 2>/dev/null || true
  seeds=$(find "$work/corpus" -type f | wc -l)
  echo "== $target: ${SECONDS_PER_TARGET}s from $seeds seeds"
  status=0
  timeout $((SECONDS_PER_TARGET + 120)) "$BUILD_DIR/fuzz/$target" "$work/corpus" \
    -max_total_time="$SECONDS_PER_TARGET" -max_len="$MAX_LEN" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$work/log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo '?')
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo '?')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo '?')
  corp=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work/artifacts" -type f | wc -l)
  if [[ $status -ne 0 || $findings -ne 0 ]]; then
    failed=1
    echo "!! $target stopped with status $status; log: $work/log"
    grep -E 'ERROR|runtime error|SUMMARY|broke its promise' "$work/log" | head -5 || true
  fi
  summary+=("$(printf '%-22s execs=%-10s execs/s=%-7s cov=%-6s ft=%-6s corpus=%s->%-6s findings=%s' \
    "$target" "$execs" "$rate" "$cov" "$ft" "$seeds" "$corp" "$findings")")
done

echo
echo "Fuzz run summary (${SECONDS_PER_TARGET}s per target, ASan+UBSan; output in $OUT)"
printf '  %s\n' "${summary[@]}"
exit $failed
