#!/usr/bin/env bash
# The guide's examples: runs every example of README.md and docs/*.md that
# is marked to run (tests/docs/run_examples.py says how they are marked) in
# a scratch folder, compares the outputs shown with the real ones, and
# checks the links between the pages. The command's and C's examples use
# the main build; Python's run the package from bindings/python with the
# build's libraries; R's use the package, installed first into a temporary
# library. First checks that the runner itself fails on a wrong output.
# About 30 s on 2 cores (the R install, a CMake host, two small Dask and
# future clusters). Python, R and their optional packages are each skipped
# with a message when absent; without any python3 the stage skips.
# Usage: 55-docs.sh BUILD_DIR (the main build, made by tests/run-all.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runner="$root/tests/docs/run_examples.py"

if [ ! -x "$build/cli/orvanet" ]; then
  echo "the docs stage needs the main build in $build (cmake --build $build)" >&2
  exit 1
fi
# The runner itself needs only the standard library; the Python examples
# need a python3 with numpy (the first python3 on PATH may lack it).
runner_python=
python=
for candidate in ${ORVANET_PYTHON:-} python3 /usr/bin/python3 /usr/local/bin/python3; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  [ -n "$runner_python" ] || runner_python=$candidate
  if "$candidate" -c 'import numpy' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$runner_python" ]; then
  echo "skipped: the guide's examples: no python3 to run tests/docs/run_examples.py"
  exit 0
fi
[ -n "$python" ] || echo "note: no python3 imports numpy: the Python examples are skipped"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PYTHONDONTWRITEBYTECODE=1

echo "-- the runner fails on a wrong output, a failing example and a broken link"
printf '%s\n' '<!-- doc-test: run -->' '```sh' 'echo 1' '```' '<!-- doc-test: output -->' '```text' '2' '```' \
  > "$tmp/wrong-output.md"
printf '%s\n' '<!-- doc-test: run -->' '```console' '$ false' '```' > "$tmp/failing.md"
printf '%s\n' '# Page' 'See [there](#nowhere).' > "$tmp/broken-link.md"
for page in wrong-output failing broken-link; do
  if "$runner_python" "$runner" --build "$build" "$tmp/$page.md" >"$tmp/$page.log" 2>&1; then
    cat "$tmp/$page.log"
    echo "the runner passed $page.md, which must fail" >&2
    exit 1
  fi
done

r_lib=
if command -v Rscript >/dev/null 2>&1 && command -v R >/dev/null 2>&1; then
  echo "-- R CMD INSTALL bindings/R into a temporary library"
  mkdir "$tmp/R"
  (cd "$root" && MAKEFLAGS="-j${JOBS:-$(nproc)}" R CMD INSTALL --preclean --clean --no-test-load \
     -l "$tmp/R" bindings/R) >"$tmp/R-install.log" 2>&1 || {
    cat "$tmp/R-install.log"
    echo "R CMD INSTALL failed" >&2
    exit 1
  }
  r_lib=$tmp/R
else
  echo "note: R is not installed: the R examples are skipped"
fi

echo "-- the examples of README.md and docs/"
"$runner_python" "$runner" --build "$build" ${python:+--python "$python"} ${r_lib:+--r-lib "$r_lib"}
