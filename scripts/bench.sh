#!/usr/bin/env bash
# Builds the benchmark in release mode with its peers (SQLite, LMDB and
# Berkeley DB from Debian's packages) and runs it. Arguments go to the
# benchmark, e.g. --big to add N = 1e7, or --engines noldb3-excl-large,lmdb.
# Results: the tables on stdout and build/bench/results.json.
#
# `bench.sh --netfs [ARGS]` instead sets up a GlusterFS volume with two
# mounts (scripts/netfs.sh), measures the shared file over it beside the
# local disk, and takes the volume down again.
set -euo pipefail
cd "$(dirname "$0")/.."

netfs=()
if [ "${1:-}" = --netfs ]; then
  shift
  bash scripts/install-deps.sh glusterfs-server glusterfs-client
  trap 'bash scripts/netfs.sh down' EXIT
  bash scripts/netfs.sh up
  netfs=(--netfs "$(bash scripts/netfs.sh env)" --json build/bench/results-netfs.json)
fi

bash scripts/install-deps.sh libsqlite3-dev liblmdb-dev libdb-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLDB3_TESTS=OFF -DNOLDB3_BENCH=ON -DNOLDB3_WERROR=ON
cmake --build build/bench
./build/bench/bench/noldb3_bench --dir build/bench/work --json build/bench/results.json "${netfs[@]}" "$@"
