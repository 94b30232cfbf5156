#!/usr/bin/env bash
# Python binding: runs its pytest suite against the library built in $1.
# Needs an interpreter that can import numpy and pytest; the first python3 on
# PATH may lack them, so every candidate is tried and the stage skips with a
# message when none has both.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: 50-python.sh BUILD_DIR}" && pwd)

python=
for candidate in ${ORVANET_PYTHON:-} python3 /usr/bin/python3 /usr/local/bin/python3 python; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" -c 'import numpy, pytest' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "skipped: Python binding tests: no python3 that imports numpy and pytest (install python3-numpy python3-pytest)"
  exit 0
fi

echo "Python binding tests with $(command -v "$python") ($("$python" --version 2>&1))"
cd "$root/bindings/python"
ORVANET_LIBRARY="$build/liborvanet.so" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -q -p no:cacheprovider tests
