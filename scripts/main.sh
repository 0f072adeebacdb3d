#!/usr/bin/env bash
# Builds the library, the examples and the noldb3 tool in release mode, runs
# the phone book example, which makes an index file, looks at that file with
# `noldb3 info` and `noldb3 dump`, and then runs the order book example on
# the database calls.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLDB3_TESTS=OFF -DNOLDB3_WERROR=ON
cmake --build build/release

mkdir -p build/sample
file=build/sample/phonebook.idx
./build/release/examples/phonebook "$file"
echo
./build/release/tools/noldb3 info "$file" --segments 4:istring,long/desc
echo
# The first entries of every key number; the whole listing is long.
./build/release/tools/noldb3 dump "$file" --segments 4:istring,long/desc --items |
  awk '/^#/ { n = 0 } n++ < 4'
echo
./build/release/examples/orders build/sample/orders.db
