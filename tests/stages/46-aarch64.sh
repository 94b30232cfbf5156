#!/usr/bin/env bash
# The golden digest cross-built for aarch64 with g++-aarch64-linux-gnu and
# run under qemu-user; it must print the committed digest. The build is
# configured with -DBUILD_TESTING=OFF, so it needs nothing but the compiler.
# Usage: 46-aarch64.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}

for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found (Debian packages g++-aarch64-linux-gnu, qemu-user)"
    exit 0
  fi
done

dir="$build/stages/aarch64"
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/tests/digest/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORVANET_BUILD_DIGEST=ON \
  -DORVANET_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
readelf -h "$dir/tests/digest/orvanet-digest" | grep -q "Machine:.*AArch64" || {
  echo "FAIL: the digest program is not an aarch64 binary"
  exit 1
}
qemu-aarch64 -L /usr/aarch64-linux-gnu "$dir/tests/digest/orvanet-digest"
