#!/usr/bin/env bash
# R package check: builds the source tarball with R CMD build (which carries
# the libraries' sources) and runs R CMD check --no-manual on it in a
# temporary folder outside the repository; passes only on "Status: OK" (no
# ERROR, WARNING or NOTE). The check's dependency lookup is pointed at an
# empty local repository, so nothing is fetched. The check runs the
# testthat suite, two multisession workers included. About 35 s on 2 cores;
# stopped after 20 minutes. Skips with a message when R or
# testthat is absent. $1 (the main build directory) is not needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! command -v R >/dev/null 2>&1 || ! command -v Rscript >/dev/null 2>&1; then
  echo "skipped: R package check: R is not installed (install r-base-core r-base-dev r-cran-testthat)"
  exit 0
fi
if ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  echo "skipped: R package check: the testthat package is missing (install r-cran-testthat)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/src/contrib"
: >"$work/repo/src/contrib/PACKAGES"
echo "options(repos = c(none = 'file://$work/repo'))" >"$work/profile.R"

cd "$work"
if ! R CMD build "$root/bindings/R" >build.log 2>&1; then
  cat build.log
  echo "R package check: R CMD build failed" >&2
  exit 1
fi
tarball=$(ls orvanet_*.tar.gz)
tar tzf "$tarball" >contents.txt
for carried in tools/sources/include/orvanet.h tools/sources/include/orvanet_models.h \
               tools/sources/src/forward.cpp tools/sources/models/baum_welch.cpp; do
  if ! grep -qx "orvanet/$carried" contents.txt; then
    echo "R package check: $tarball does not carry $carried" >&2
    exit 1
  fi
done

echo "R package check of $tarball with $(R --version | head -n 1)"
status=0
R_PROFILE_USER="$work/profile.R" MAKEFLAGS="-j${ORVANET_R_JOBS:-2}" \
  timeout 1200 R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
result=$(grep '^Status:' orvanet.Rcheck/00check.log 2>/dev/null || true)
if [ "$status" -ne 0 ] || [ "$result" != "Status: OK" ]; then
  cat check.log
  for f in orvanet.Rcheck/00install.out orvanet.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  echo "R package check: expected Status: OK, found '${result:-no status}' (exit $status)" >&2
  exit 1
fi
echo "R package check: $result"
