#!/usr/bin/env bash
# The eight-thread test of liborvanet and the models library's
# many-sequence calls on threads, built with ThreadSanitizer; any report
# fails it.
# Usage: 35-threads-tsan.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
dir="$build/stages/threads-tsan"

# ThreadSanitizer needs its runtime: try gcc, then clang. The models tests
# link the shared libraries, which gcc links to the runtime's shared
# library (clang's default static runtime cannot be linked into them).
pick=""
for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  command -v "$cxx" >/dev/null 2>&1 || continue
  if echo 'int main(){}' | "$cxx" -x c++ -fsanitize=thread -o /dev/null - >/dev/null 2>&1; then
    pick=$pair
    break
  fi
done
if [ -z "$pick" ]; then
  echo "SKIP: no compiler with a ThreadSanitizer runtime"
  exit 0
fi
read -r cc cxx <<<"$pick"

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DORVANET_BUILD_EXAMPLES=OFF >/dev/null
if ! grep -q '^ORVANET_HAVE_GTEST:INTERNAL=ON' "$dir/CMakeCache.txt"; then
  echo "SKIP: GoogleTest not found (Debian package libgtest-dev)"
  exit 0
fi
cmake --build "$dir" -j "$jobs" --target orvanet_verify_tests orvanet_models_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$dir/tests/orvanet_verify_tests" --gtest_filter='Threads.*'
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$dir/tests/orvanet_models_tests" --gtest_filter='*ManyThreads*'
