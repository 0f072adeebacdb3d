#!/usr/bin/env bash
# Builds the library, the tool, the examples and the tests in every standard
# build type with GCC and with Clang, warnings as errors, and runs the tests
# of each. Eight builds take several minutes, so CI runs the test script
# (Debug, sanitizers, install and packages) and this one is run by hand
# before a release or after a compiler upgrade:
#   bash scripts/build-matrix.sh [Release ...]    (default: all four types)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh clang
jobs=${NOLDB3_JOBS:-$(nproc)}
types=("$@")
[ ${#types[@]} -eq 0 ] && types=(Debug Release RelWithDebInfo MinSizeRel)

failed=()
for compiler in gcc clang; do
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  for type in "${types[@]}"; do
    dir=build/matrix/$compiler-$type
    echo "== $compiler $type"
    if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DNOLDB3_WERROR=ON \
         -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx >/dev/null &&
       cmake --build "$dir" -j "$jobs" &&
       ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 >"$dir/ctest.log" 2>&1; then
      tail -1 "$dir/ctest.log"
    else
      [ -f "$dir/ctest.log" ] && tail -30 "$dir/ctest.log"
      failed+=("$compiler-$type")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
