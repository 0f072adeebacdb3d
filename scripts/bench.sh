#!/usr/bin/env bash
# Builds the benchmark in release mode with its peers (SQLite, LMDB and
# Berkeley DB from Debian's packages) and runs it. Arguments go to the
# benchmark, e.g. --big to add N = 1e7, or --engines noldb3-excl-large,lmdb.
# Results: the tables on stdout and build/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh libsqlite3-dev liblmdb-dev libdb-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLDB3_TESTS=OFF -DNOLDB3_BENCH=ON -DNOLDB3_WERROR=ON
cmake --build build/bench
./build/bench/bench/noldb3_bench --dir build/bench/work --json build/bench/results.json "$@"
