#!/usr/bin/env bash
# The whole CTest suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding stops the test that made it. The
# checks on the binary (label "binary") are left out: the sanitizer runtime
# adds start-up code of its own to the library; so is the matrix of 2^31
# elements (label "large"), which takes about a minute here.
# Usage: 20-sanitizers.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
dir="$build/stages/sanitizers"

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE 'binary|large'
# The core tests once more on exact-size rows, row arrays and Vects, where
# a read past the end of one faults too (the kernel tests run both layouts
# every time).
echo "-- core tests on exact-size rows"
for prog in orvanet_core_tests orvanet_core_heap_tests; do
  [ -x "$dir/tests/$prog" ] || continue
  ORVANET_TEST_EXACT_ROWS=1 "$dir/tests/$prog" --gtest_brief=1 >"$dir/$prog-exact.log" 2>&1 || {
    cat "$dir/$prog-exact.log"
    echo "FAIL: $prog on exact-size rows"
    exit 1
  }
  tail -n 1 "$dir/$prog-exact.log"
done
