#!/usr/bin/env bash
# The golden digest built with gcc and clang at -O0, -O2, -O3 and
# -O3 -march=native (the library's floating-point flags stay on): every build
# must print the digest committed in tests/digest/expected.txt on every path.
# Usage: 45-digest-matrix.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}

compilers=("gcc g++")
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  compilers+=("clang clang++")
else
  echo "SKIP: clang not found, digest built with gcc only"
fi

for pair in "${compilers[@]}"; do
  read -r cc cxx <<<"$pair"
  for opt in "-O0" "-O2" "-O3" "-O3 -march=native"; do
    dir="$build/stages/digest-matrix/$cc$(echo "$opt" | tr -d ' =')"
    echo "-- digest: $cxx $opt"
    cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$opt" -DCMAKE_CXX_FLAGS="$opt" \
      -DBUILD_TESTING=OFF -DORVANET_BUILD_DIGEST=ON -DORVANET_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target orvanet-digest >/dev/null
    "$dir/tests/digest/orvanet-digest"
  done
done
