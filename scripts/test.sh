#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test: once in a normal build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer. TORV_SKIP_SANITIZERS=1 skips
# the second pass, for quick rounds while iterating.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${TORV_SKIP_SANITIZERS:-0}" = 1 ]; then
  echo "test: the sanitizer pass is skipped (TORV_SKIP_SANITIZERS=1)"
  exit 0
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTORV_SANITIZE=ON
