#!/usr/bin/env bash
# R binding: installs the package from bindings/R into a temporary library
# (it compiles both libraries' own sources) and runs its testthat suite:
# bits of both smoothing paths, Viterbi, fits against the library's pieces
# and the golden Nile fit, refusals, R's methods (simulate's replicates,
# coef, fitted, the pseudo-residuals against a plain R forward pass,
# logLik of new data, ts results, data frames and formulas, update) and
# the plots on png() and pdf() devices, the same bits on 1, 2, 3 and 8
# threads of the R process, missing values (a table of gap cases, smoothing
# at a gap against a plain R forward-backward, the golden Nile fit with
# gaps, simulate's mask), and smoothing and fits spread over two
# multisession worker processes on 127.0.0.1 (skipped without future and
# future.apply). About 25 s on 2 cores; stopped after 15 minutes. Skips with
# a message when Rscript or testthat is absent. $1 (the main build
# directory) is not needed: the package builds its own copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! command -v Rscript >/dev/null 2>&1 || ! command -v R >/dev/null 2>&1; then
  echo "skipped: R binding tests: R is not installed (install r-base-core r-cran-testthat)"
  exit 0
fi
if ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  echo "skipped: R binding tests: the testthat package is missing (install r-cran-testthat)"
  exit 0
fi

lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
cd "$root"
R CMD INSTALL --preclean --clean --no-test-load -l "$lib" bindings/R >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  echo "R binding: R CMD INSTALL failed" >&2
  exit 1
}
echo "R binding tests with $(R --version | head -n 1)"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" timeout 900 Rscript -e '
  library(testthat)
  library(orvanet)
  results <- as.data.frame(test_dir("bindings/R/tests/testthat", reporter = "summary",
                                    stop_on_failure = TRUE))
  cat(sprintf("%d passed, %d failed\n", sum(results$nb) - sum(results$failed),
              sum(results$failed)))
'
