#!/usr/bin/env bash
# Python package: installs bindings/python with pip into a temporary folder
# (pip compiles liborvanet and liborvanet_models from this repository into
# the package), checks that the bundled liborvanet gives the golden digest,
# then runs the pytest suite against the installed copy, from outside the
# source folder and with no ORVANET_LIBRARY. Also builds a wheel and installs
# it elsewhere; installs the package as the README tells a Debian 12 user to
# (a venv made with --system-site-packages, then pip install
# --no-build-isolation, offline), with the wheel package hidden, so that the
# build is shown to need setuptools alone; and runs the benchmark scripts
# once on tiny data. About two minutes on 2 cores (three builds of both
# libraries, the digest, the tests; the tests on a Dask LocalCluster of two
# worker processes, which import the installed copy through the PYTHONPATH
# they inherit, take some 20 s of it).
#
# Needs a python3 that imports numpy, pytest, pip and setuptools (the first
# python3 on PATH may lack them, so every candidate is tried; the stage
# skips with a message when none has them all) and a C++ compiler;
# statsmodels, pomegranate, dask, distributed, scikit-learn (the estimator
# protocol with sklearn itself) and matplotlib (the plots, on its Agg
# backend) are used when present, their tests skipped with a message
# otherwise; the venv step needs the venv module (Debian: python3-venv).
# Usage: 50-python.sh [BUILD_DIR] (the CMake build is not used).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

python=
for candidate in ${ORVANET_PYTHON:-} python3 /usr/bin/python3 /usr/local/bin/python3 python; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" -c 'import numpy, pytest, setuptools' >/dev/null 2>&1 &&
     "$candidate" -m pip --version >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "skipped: Python package tests: no python3 that imports numpy, pytest, pip and" \
       "setuptools (install python3-numpy python3-pytest python3-pip python3-setuptools)"
  exit 0
fi
echo "Python package tests with $(command -v "$python") ($("$python" --version 2>&1))"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset ORVANET_LIBRARY ORVANET_MODELS_LIBRARY
export PYTHONDONTWRITEBYTECODE=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
pip=("$python" -m pip -q)

echo "-- pip install --no-build-isolation --target"
"${pip[@]}" install --no-build-isolation --no-deps --no-index --target "$tmp/site" \
  "$root/bindings/python"
package="$tmp/site/orvanet"

echo "-- golden digest of the bundled liborvanet"
cxx=${CXX:-c++}
$cxx -std=c++17 -O2 -ffp-contract=off -fno-fast-math -I"$root/tests/support" -I"$root/include" \
  "-DORVANET_DIGEST_EXPECTED=\"$(head -n 1 "$root/tests/digest/expected.txt" | tr -d '[:space:]')\"" \
  "$root/tests/digest/digest.cpp" "$root/tests/support/reference.cpp" \
  "$root/bindings/python/tests/native/digest_paths.cpp" \
  "$package/liborvanet.so.1" -Wl,-rpath,"$package" -o "$tmp/digest"
"$tmp/digest"

echo "-- tests against the installed copy"
cd "$tmp"
PYTHONPATH="$tmp/site" "$python" -c '
import os, sys, orvanet
package = os.path.join(sys.argv[1], "orvanet")
for path in (orvanet.__file__, orvanet.library_path(), orvanet.models_library_path()):
    assert os.path.dirname(path) == package, (path, package)
print("importing", orvanet.__file__, "with its own libraries")' "$tmp/site"
PYTHONPATH="$tmp/site" "$python" -m pytest -q -p no:cacheprovider "$root/bindings/python/tests"

echo "-- pip wheel, installed elsewhere"
"${pip[@]}" wheel --no-build-isolation --no-deps --no-index -w "$tmp/wheel" "$root/bindings/python"
"${pip[@]}" install --no-deps --no-index --target "$tmp/elsewhere" "$tmp"/wheel/orvanet-*.whl
PYTHONPATH="$tmp/elsewhere" "$python" -c '
import orvanet
path, log_prob = orvanet.viterbi([[0.9, 0.1], [0.2, 0.8]], [0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]])
print("wheel", orvanet.models_library_path(), path.tolist(), log_prob)'

echo "-- the Debian 12 recipe: venv --system-site-packages, pip install --no-build-isolation," \
     "with no wheel package"
if "$python" -c 'import venv, ensurepip' >/dev/null 2>&1; then
  "$python" -m venv --system-site-packages "$tmp/venv"
  # A wheel package that cannot be imported hides the system's python3-wheel.
  mkdir -p "$tmp/no-wheel/wheel"
  echo 'raise ImportError("the wheel package is hidden by 50-python.sh")' \
    > "$tmp/no-wheel/wheel/__init__.py"
  PYTHONPATH="$tmp/no-wheel" "$tmp/venv/bin/python" -c 'import wheel' 2>/dev/null &&
    { echo "the wheel package could not be hidden" >&2; exit 1; }
  PYTHONPATH="$tmp/no-wheel" "$tmp/venv/bin/pip" -q install --no-build-isolation --no-index \
    "$root/bindings/python"
  "$tmp/venv/bin/python" -c '
import os, sys, numpy as np, orvanet
assert os.path.dirname(orvanet.__file__).startswith(sys.prefix), orvanet.__file__
model = orvanet.GaussianHMM(2, random_state=0).fit(np.r_[np.zeros(50), np.ones(50) * 5.0])
print("venv", orvanet.__file__, model.means_.ravel().round(3).tolist())'
else
  echo "skipped: the venv recipe: $python has no venv module (Debian: python3-venv)"
fi

echo "-- benchmark scripts, a smoke run on tiny data (the figures mean nothing here)"
# bench/ still uses the first release's names, which warn; the warnings are
# left out of this log (the deprecated names are tested in test_api.py).
export PYTHONWARNINGS=ignore::DeprecationWarning
PYTHONPATH="$tmp/site" "$python" "$root/bench/python_paths.py" --n 2000 --k 2 --repeat 1 >/dev/null
PYTHONPATH="$tmp/site" "$python" "$root/bench/models_vs_pomegranate.py" --n 2000 --k 2 3 --repeat 1 |
  tail -n 1
PYTHONPATH="$tmp/site" "$python" "$root/bench/regression_vs_statsmodels.py" 300 | tail -n 1
PYTHONPATH="$tmp/site" "$python" "$root/bench/covariance_vs_pomegranate.py" --n 2000 --k 2 --repeat 1 |
  tail -n 1
if "$python" -c 'import dask.bag, distributed' >/dev/null 2>&1; then
  PYTHONPATH="$tmp/site" "$python" "$root/bench/dask_scaling.py" --sequences 20 --length 500 --k 2 \
    --workers 1 2 --repeat 1 | tail -n 3
else
  echo "skipped: bench/dask_scaling.py: dask and distributed are not importable"
fi
