#!/usr/bin/env bash
# Builds the benchmark in release mode with its peers (SQLite, LMDB and
# Berkeley DB from Debian's packages) and runs it. Arguments go to the
# benchmark, e.g. --big to add N = 1e7, or --engines noldb3-excl-large,lmdb.
# Results: the tables on stdout and build/bench/results.json.
#
# `bench.sh --netfs [ARGS]` instead sets up a GlusterFS volume with two
# mounts (scripts/netfs.sh), measures the shared file over it beside the
# local disk, and takes the volume down again.
#
# `bench.sh --shapes [ARGS]` runs the key phases at N = 1e6 for
# noldb3-excl-large and LMDB over every key shape with 32 and 100 bytes of
# data, and ends with a table of NOLDB3's time over LMDB's by shape and
# phase (results: build/bench/results-shapes.json). ARGS come after and
# override, e.g. --sizes 1e5,1e6 --data-len 0,200.
set -euo pipefail
cd "$(dirname "$0")/.."

shapes=()
if [ "${1:-}" = --shapes ]; then
  shift
  shapes=(--phases keys --sizes 1e6 --engines noldb3-excl-large,lmdb --mp-adds 0 --repeat 2
          --key-shape decimal16,binary8,random32,long64 --data-len 32,100
          --json build/bench/results-shapes.json)
fi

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
./build/bench/bench/noldb3_bench --dir build/bench/work --json build/bench/results.json \
  "${netfs[@]}" "${shapes[@]}" "$@"
