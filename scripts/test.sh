#!/usr/bin/env bash
# Builds and runs every test twice: a plain debug build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer. Between them the debug
# build is installed, linked against from outside and packaged for Debian
# (scripts/install-test.sh). The other build types and Clang are in
# scripts/build-matrix.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# NOLDB3_JOBS caps the parallel jobs on a shared machine (default: all).
jobs=${NOLDB3_JOBS:-$(nproc)}
export NOLDB3_JOBS=$jobs

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOLDB3_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

run_suite build/debug
bash scripts/install-test.sh build/debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DNOLDB3_SANITIZE=ON
