#!/usr/bin/env bash
# Builds and runs every test twice: a plain debug build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer. Between them the debug
# build is installed, linked against from outside and packaged for Debian
# (scripts/install-test.sh). The other build types and Clang are in
# scripts/build-matrix.sh. Last, a short fuzz run of each fuzz target (a
# fixed number of inputs).
#
# The network tests share files between two mounts of a GlusterFS volume
# that this script sets up (scripts/netfs.sh) and always takes down again.
# Where the volume cannot be set up they are skipped, and the script says so
# at the start and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# NOLDB3_JOBS caps the parallel jobs on a shared machine (default: all).
jobs=${NOLDB3_JOBS:-$(nproc)}
export NOLDB3_JOBS=$jobs

netfs_note=""
netfs_log=build/netfs-setup.log
mkdir -p build
trap 'bash scripts/netfs.sh down || true; [ -z "$netfs_note" ] || echo "$netfs_note"' EXIT
if bash scripts/install-deps.sh glusterfs-server glusterfs-client >"$netfs_log" 2>&1 &&
   bash scripts/netfs.sh up >>"$netfs_log" 2>&1; then
  NOLDB3_NETFS=$(bash scripts/netfs.sh env)
  export NOLDB3_NETFS
  echo "network tests: on two mounts of a GlusterFS volume ($NOLDB3_NETFS)"
else
  unset NOLDB3_NETFS
  netfs_note="NETWORK TESTS NOT RUN: the GlusterFS volume could not be set up: $(tail -1 "$netfs_log")"
  echo "$netfs_note"
fi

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

FUZZ_RUNS=300 bash scripts/fuzz.sh 0
