#!/usr/bin/env bash
# Fuzzes the C interface and the tool for MINUTES minutes with JOBS worker
# processes (default: all cores), under AddressSanitizer and
# UndefinedBehaviorSanitizer. An input that finds a fault lands in
# build/fuzz/artifacts/; minimise it, keep it under tests/fuzz/fixtures/
# and fix what it shows.
#   bash scripts/fuzz.sh MINUTES [JOBS]
# With FUZZ_RUNS=N instead each target runs N inputs in one process (the
# short run of the test script).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:?usage: fuzz.sh MINUTES [JOBS]}
jobs=${2:-$(nproc)}
bash scripts/install-deps.sh clang-14 libclang-rt-14-dev

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNOLDB3_SANITIZE=ON -DNOLDB3_FUZZ=ON -DNOLDB3_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzz_api fuzz_tool fuzz_make_seeds
mkdir -p "$dir/seeds" "$dir/corpus/api" "$dir/corpus/tool" "$dir/artifacts"
"$dir/tests/fuzz/fuzz_make_seeds" "$dir/seeds"

# Scratch files on a memory file system when there is one: every close syncs.
tmp=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/noldb3-fuzz.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export NOLDB3_TEST_TMP=$tmp
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

opts=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512)
if [ -n "${FUZZ_RUNS:-}" ]; then
  for t in api tool; do
    mkdir -p "$tmp/corpus-$t"
    "$dir/tests/fuzz/fuzz_$t" "${opts[@]}" -runs="$FUZZ_RUNS" -seed=1 \
      -artifact_prefix="$dir/artifacts/$t-" "$tmp/corpus-$t" "$dir/seeds" tests/fuzz/fixtures/$t
  done
  exit 0
fi

# Two thirds of the workers on the C interface, the rest on the tool.
api_jobs=$(( jobs > 1 ? (jobs * 2 + 2) / 3 : 1 ))
tool_jobs=$(( jobs - api_jobs > 0 ? jobs - api_jobs : 1 ))
status=0
run() {
  local t=$1 n=$2
  "$dir/tests/fuzz/fuzz_$t" "${opts[@]}" -fork="$n" -max_total_time=$(( minutes * 60 )) \
    -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "$dir/seeds" tests/fuzz/fixtures/$t \
    > "$dir/fuzz_$t.log" 2>&1 || { echo "fuzz_$t found a fault: see $dir/fuzz_$t.log"; return 1; }
}
run api "$api_jobs" & api=$!
run tool "$tool_jobs" & tool=$!
wait "$api" || status=1
wait "$tool" || status=1
ls "$dir/artifacts"
exit $status
