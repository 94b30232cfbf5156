#!/usr/bin/env bash
# Times `orvanet segment` on a long input: reading and fitting LINES lines
# (10^7 by default) at K = 3 with 10 iterations, three runs, each printing
# its breakdown (read, fit, decode, write) from --timings; --tol 0 makes
# every run do all 10 iterations; then one run with --posteriors, for its
# peak memory.
# The input, a sticky 3-state signal with Gaussian noise from awk's seeded
# generator, is made once and kept in the build folder.
# Usage: bench/cli_bench.sh BUILD_DIR [LINES]
set -euo pipefail
build=$(cd "${1:?usage: cli_bench.sh BUILD_DIR [LINES]}" && pwd)
lines=${2:-10000000}
orvanet="$build/cli/orvanet"
data="$build/cli-bench-$lines.tsv"

if [ ! -s "$data" ]; then
  echo "making $data ($lines lines)"
  awk -v n="$lines" 'BEGIN {
    srand(1); split("-1 0 1", level, " "); s = 1
    print "signal"
    for (t = 0; t < n; t++) {
      if (rand() < 0.001) s = 1 + int(rand() * 3)
      u = rand(); v = rand(); if (u < 1e-300) u = 1e-300
      printf "%.6f\n", level[s] + 0.5 * sqrt(-2 * log(u)) * cos(6.283185307179586 * v)
    }
  }' > "$data.tmp"
  mv "$data.tmp" "$data"
fi

echo "orvanet segment --states 3 --max-iter 10 --tol 0 --timings $(basename "$data") ($(du -h "$data" | cut -f1))"
for run in 1 2 3; do
  /usr/bin/time -f "run $run: %e s elapsed, %M KB peak memory" \
    "$orvanet" segment --states 3 --max-iter 10 --tol 0 --timings "$data" >/dev/null
done

# The peak with --posteriors (each position's row, written as it goes),
# into a scratch file removed afterwards.
posteriors=$(mktemp "${TMPDIR:-/tmp}/orvanet-posteriors.XXXXXX")
trap 'rm -f "$posteriors"' EXIT
/usr/bin/time -f "with --posteriors: %e s elapsed, %M KB peak memory" \
  "$orvanet" segment --states 3 --max-iter 10 --tol 0 --posteriors "$posteriors" "$data" >/dev/null
echo "posteriors: $(du -h "$posteriors" | cut -f1)"
