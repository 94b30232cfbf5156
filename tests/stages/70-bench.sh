#!/usr/bin/env bash
# The benchmarks still build, and the Google Benchmark cases run once each
# on a short budget (their figures are not judged here: speed is measured by
# the side-by-side program, by hand).
# Usage: 70-bench.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
dir="$build/stages/bench"
mkdir -p "$dir"
log="$dir/configure.log"

if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
     -DORVANET_BUILD_BENCH=ON -DORVANET_BUILD_EXAMPLES=OFF >/dev/null 2>"$log"; then
  if grep -q -i 'benchmark' "$log"; then
    echo "SKIP: Google Benchmark not found"
    exit 0
  fi
  cat "$log"
  exit 1
fi
cmake --build "$dir" -j "$jobs"
# Google Benchmark prints its context on stderr; Debian's build of it adds
# "***WARNING*** Library was built as DEBUG" there (docs/performance.md says why that
# does not touch the timed code). Shown only if the run fails.
if ! "$dir/bench/orvanet-bench" --benchmark_min_time=0.001 --benchmark_filter='K:(2|64)$' \
     >/dev/null 2>"$dir/run.log"; then
  cat "$dir/run.log"
  echo "FAIL: orvanet-bench failed"
  exit 1
fi
# The models library's cases at K = 2 (n = 10^6), once each: a few seconds.
if ! "$dir/bench/orvanet-models-bench" --benchmark_min_time=0.001 --benchmark_filter='K:2$' \
     >/dev/null 2>"$dir/run.log"; then
  cat "$dir/run.log"
  echo "FAIL: orvanet-models-bench failed"
  exit 1
fi
echo "benchmarks build and run"
