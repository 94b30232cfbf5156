#!/usr/bin/env bash
# The libFuzzer target, on JOBS parallel processes, in two builds that share
# one corpus (a copy of the committed seeds in fuzz/corpus/):
#   1. a light build (the library's objects with the integer checks of
#      UndefinedBehaviorSanitizer only: signed overflow, shifts, division by
#      zero, ...) for FUZZ_RUNS executions in all (default 1,000,000), at
#      most FUZZ_MAX_SECONDS (default 900) of wall time;
#   2. the full build (AddressSanitizer and UndefinedBehaviorSanitizer) for
#      FUZZ_SECONDS (default 60), from the corpus the first run grew.
# Inputs of the grown corpus that add coverage to fuzz/corpus/ are merged
# into it at the end (and listed by git status: commit them to keep them).
# A failure leaves its input in <build>/stages/fuzz*/artifacts/; replay it
# with the program named in the message.
# Usage: 40-fuzz.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
runs=${FUZZ_RUNS:-1000000}
max_seconds=${FUZZ_MAX_SECONDS:-900}
seconds=${FUZZ_SECONDS:-60}
integer_checks=signed-integer-overflow,shift,integer-divide-by-zero,unreachable,return,vla-bound,bool,enum

if ! command -v clang++ >/dev/null 2>&1; then
  echo "SKIP: clang not found (Debian packages clang, libclang-rt-14-dev)"
  exit 0
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
  echo "SKIP: clang has no libFuzzer runtime (Debian package libclang-rt-14-dev)"
  exit 0
fi

configure() {  # <dir> <sanitizers>
  cmake -S "$root" -B "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DORVANET_BUILD_DIGEST=OFF \
    -DORVANET_BUILD_EXAMPLES=OFF -DORVANET_BUILD_FUZZ=ON -DORVANET_FUZZ_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$jobs" --target orvanet-fuzz
}
light="$build/stages/fuzz-light"
full="$build/stages/fuzz"
configure "$light" "$integer_checks"
configure "$full" address,undefined

corpus="$full/corpus"
rm -rf "$corpus" "$light/artifacts" "$full/artifacts" "$light/logs" "$full/logs"
mkdir -p "$corpus" "$light/artifacts" "$full/artifacts" "$light/logs" "$full/logs"
cp "$root"/fuzz/corpus/* "$corpus/"

# Runs the build's target on JOBS processes over the corpus; each writes
# <build>/logs/fuzz-<job>.log. Prints the executions in all; fails, showing
# what went wrong on stderr, if any input failed.
fuzz() {  # <build dir> <libFuzzer options...>
  local dir=$1
  shift
  (cd "$dir/logs" && "$dir/fuzz/orvanet-fuzz" -jobs="$jobs" -workers="$jobs" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$@" "$corpus" >"$dir/logs/jobs.log" 2>&1) || true
  if compgen -G "$dir/artifacts/*" >/dev/null || grep -q -E '^(==[0-9]+==ERROR|MISMATCH|SUMMARY)' "$dir"/logs/fuzz-*.log; then
    grep -h -B2 -A40 -E '^(==[0-9]+==ERROR|MISMATCH)' "$dir"/logs/fuzz-*.log | head -n 80 >&2 || true
    echo "FAIL: the fuzz target found a failure; replay it with: $dir/fuzz/orvanet-fuzz $dir/artifacts/<file>" >&2
    exit 1
  fi
  local total=0 n
  for n in $(sed -n 's/^stat::number_of_executed_units: *//p' "$dir"/logs/fuzz-*.log); do total=$((total + n)); done
  if [ "$total" -eq 0 ]; then
    cat "$dir/logs/jobs.log" >&2
    echo "FAIL: the fuzz target ran no input" >&2
    exit 1
  fi
  echo "$total"
}

start=$SECONDS
done_light=$(fuzz "$light" -runs=$(((runs + jobs - 1) / jobs)) -max_total_time="$max_seconds")
light_time=$((SECONDS - start))
start=$SECONDS
done_full=$(fuzz "$full" -max_total_time="$seconds")
full_time=$((SECONDS - start))
echo "light build (integer checks): $done_light executions in ${light_time} s on $jobs processes"
echo "full build (address, undefined): $done_full executions in ${full_time} s on $jobs processes"
echo "in all: $((done_light + done_full)) executions, no failure"
if [ "$done_light" -lt "$runs" ]; then
  echo "note: the light run stopped at its time limit (FUZZ_MAX_SECONDS=$max_seconds) before $runs executions"
fi

before=$(ls "$root/fuzz/corpus" | wc -l)
"$light/fuzz/orvanet-fuzz" -merge=1 "$root/fuzz/corpus" "$corpus" >"$light/logs/merge.log" 2>&1
after=$(ls "$root/fuzz/corpus" | wc -l)
echo "fuzz/corpus: $((after - before)) inputs with new coverage added ($after in all)"
