#!/usr/bin/env bash
# Builds the project and runs every test: the CTest suite, then each stage
# in tests/stages/ in name order. A stage whose tools are absent says so and
# skips itself; any failure stops the run with a non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

for stage in "$root"/tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage $(basename "$stage" .sh)"
  bash "$stage" "$build"
done
echo "all tests passed"
