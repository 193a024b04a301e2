#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite inside a private
# network namespace, so that no test ever sends a datagram off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# Each step's wall time, printed at the end (and when a step fails, up to that step).
STEPS=()
step() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  STEPS+=("$(printf '%-24s %5d s' "$name" $((SECONDS - start)))")
  return "$status"
}
print_times() {
  echo "Times:"
  printf '  %s\n' "${STEPS[@]}"
  printf '  %-24s %5d s\n' "total" "$SECONDS"
}
trap print_times EXIT

# The benchmarks are not part of the suite: not building them here saves their compile.
BUILD_DIR=${SKIFFLINE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DSKIFFLINE_WERROR=ON -DSKIFFLINE_BUILD_BENCH=OFF >/dev/null
step "build" cmake --build "$BUILD_DIR"

# Root can make a network namespace directly; anyone else goes through a user namespace.
if [[ $(id -u) -eq 0 ]]; then
  ISOLATE=(unshare --net --fork)
else
  ISOLATE=(unshare --user --map-root-user --net --fork)
fi
step "tests" "${ISOLATE[@]}" -- bash -c "ip link set lo up && ctest --test-dir '$BUILD_DIR' --output-on-failure -j2 --timeout 600 $*"

# Every fuzz target built (clang, ASan and UBSan) and run on its seeds for a few seconds each,
# so a target that stops building, or an input that crashes one, fails the suite rather than
# the next long fuzz run. fuzz/run_fuzz.sh runs the targets in a network namespace of its
# own. SKIFFLINE_FUZZ_SECONDS sets the seconds per target; 0 skips the step.
FUZZ_SECONDS=${SKIFFLINE_FUZZ_SECONDS:-5}
if [[ $FUZZ_SECONDS != 0 ]]; then
  FUZZ_OUT=$(mktemp -d /tmp/skiffline-fuzz.XXXXXX)
  step "fuzz" env SKIFFLINE_FUZZ_OUT="$FUZZ_OUT" fuzz/run_fuzz.sh "$FUZZ_SECONDS"
  # Kept when it fails: the logs and the crashing inputs are in there.
  rm -rf "$FUZZ_OUT"
fi

# The same suite again under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer;
# any finding fails its test. The Qt application and its whole-process tests are left out
# here (they run in the build above): the core, the controller, discovery, the HTTP layer,
# receiving and saving are all covered. -O1 keeps the instrumented build and run short enough
# for CI on two cores, and line tables (-g1) are all a report needs to name files and lines:
# full debug information of every instantiated template would cost more compile time than
# the rest of the instrumented build. On by default; SKIFFLINE_SANITIZE_TESTS=0 skips it for a
# quick local run.
if [[ ${SKIFFLINE_SANITIZE_TESTS:-1} != 0 ]]; then
  SAN_DIR=${SKIFFLINE_SANITIZE_BUILD_DIR:-build-asan}
  cmake -S . -B "$SAN_DIR" -G Ninja -DSKIFFLINE_SANITIZE=ON -DSKIFFLINE_BUILD_APP=OFF \
    -DSKIFFLINE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
  step "sanitizer build" cmake --build "$SAN_DIR"
  SAN_ENV="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  SAN_ENV+=" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  step "sanitizer tests" "${ISOLATE[@]}" -- bash -c "ip link set lo up && export $SAN_ENV && ctest --test-dir '$SAN_DIR' --output-on-failure -j2 --timeout 900 $*"
fi

# The hand-over between the threads (the core's loop, the GUI thread, the workers) under
# ThreadSanitizer: receiving, the transfers, the window's models and the whole window. Only
# those tests and what they need are built; the suppressions (tests/tsan.supp) leave out Qt and
# the system libraries under it, never our code. SKIFFLINE_TSAN_TESTS=0 skips it.
if [[ ${SKIFFLINE_TSAN_TESTS:-1} != 0 ]]; then
  TSAN_DIR=${SKIFFLINE_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_DIR" -G Ninja -DSKIFFLINE_SANITIZE=thread -DSKIFFLINE_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
  TSAN_TESTS=(receive/receive_tests transfers/transfers_tests view/view_tests app/app_tests)
  step "thread sanitizer build" cmake --build "$TSAN_DIR" --target "${TSAN_TESTS[@]##*/}"
  TSAN_RUN="export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  for t in "${TSAN_TESTS[@]}"; do TSAN_RUN+=" && '$TSAN_DIR/tests/$t'"; done
  step "thread sanitizer tests" "${ISOLATE[@]}" -- bash -c "ip link set lo up && $TSAN_RUN"
fi
