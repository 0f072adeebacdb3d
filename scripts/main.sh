#!/usr/bin/env bash
# Builds the library in release mode and runs the main job: the example
# program writes a new index file header and prints its fields.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLDB3_TESTS=OFF
cmake --build build/release
mkdir -p build/sample
./build/release/examples/header_demo build/sample/sample.idx 1
