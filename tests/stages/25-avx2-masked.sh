#!/usr/bin/env bash
# The exported functions with AVX2 masked. On a CPU with AVX2 the exported
# table of every test runs the AVX2 path, a second time; here glibc's own
# tunable (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2) hides AVX2 from the
# process, so that the exported functions choose the portable path, and the
# whole CTest suite of the main build and the golden digest run that way.
# The digest program lists the paths the process can run: first it must
# list avx2 without the mask (else there is nothing to mask), then not
# list it with the mask (else glibc ignored the tunable).
# Usage: 25-avx2-masked.sh <main build dir>; JOBS overrides the parallelism.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
jobs=${JOBS:-$(nproc)}
digest="$build/tests/digest/orvanet-digest"
mask=glibc.cpu.hwcaps=-AVX2

if [ ! -x "$digest" ]; then
  echo "SKIP: no digest program in $build"
  exit 0
fi
if ! "$digest" | grep -q '^avx2 '; then
  echo "SKIP: this build or this CPU has no AVX2 path; the exported functions already run the portable one"
  exit 0
fi
masked=$(GLIBC_TUNABLES=$mask "$digest")
echo "$masked"
if echo "$masked" | grep -q '^avx2 '; then
  echo "FAIL: GLIBC_TUNABLES=$mask left AVX2 visible to the process"
  exit 1
fi
GLIBC_TUNABLES=$mask ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE binary
