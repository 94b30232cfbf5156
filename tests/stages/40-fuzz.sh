#!/usr/bin/env bash
# The libFuzzer target for a bounded time (FUZZ_SECONDS, at least 60) from
# the committed seeds in fuzz/corpus/ (copied: the committed corpus is never
# written). A failure leaves its input in <build>/stages/fuzz/artifacts/;
# replay it with: <build>/stages/fuzz/fuzz/orvanet-fuzz <crash file>
# Usage: 40-fuzz.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
dir="$build/stages/fuzz"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "SKIP: clang not found (Debian packages clang, libclang-rt-14-dev)"
  exit 0
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
  echo "SKIP: clang has no libFuzzer runtime (Debian package libclang-rt-14-dev)"
  exit 0
fi

cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DORVANET_BUILD_DIGEST=OFF \
  -DORVANET_BUILD_EXAMPLES=OFF -DORVANET_BUILD_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target orvanet-fuzz

rm -rf "$dir/corpus" "$dir/artifacts"
mkdir -p "$dir/corpus" "$dir/artifacts"
cp "$root"/fuzz/corpus/* "$dir/corpus/"
status=0
"$dir/fuzz/orvanet-fuzz" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$dir/fuzz.log"
  echo "FAIL: the fuzz target found a failure; replay it with: $dir/fuzz/orvanet-fuzz $dir/artifacts/crash-*"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$dir/fuzz.log"
