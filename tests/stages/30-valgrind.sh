#!/usr/bin/env bash
# Every test program of the main build under valgrind memcheck, with zero
# findings: errors and leaks both fail. The program labelled "large" (a
# matrix of 2^31 elements) is left out. Each program runs once, whole (not
# once per test case). Commands that are not programs of the build (shell
# scripts, the compiler) are not run under valgrind.
# Usage: 30-valgrind.sh <main build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
build=$(cd "$build" && pwd)

if ! command -v valgrind >/dev/null 2>&1; then
  echo "SKIP: valgrind not found"
  exit 0
fi

# "Test command: <program> <args>" for every registered test, but those
# labelled "large" (billions of copies, minutes under valgrind).
mapfile -t commands < <(ctest --test-dir "$build" -N -V -LE large | sed -n 's/^.*Test command: //p' | sort -u)
declare -A seen
status=0
for cmd in "${commands[@]}"; do
  read -r -a argv <<<"${cmd//\"/}"
  prog=${argv[0]}
  case "$prog" in "$build"/*) ;; *) continue ;; esac
  [ -x "$prog" ] && [ "$(head -c 4 "$prog" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  case "${argv[1]:-}" in
  --gtest_filter=*) argv=("$prog") ;;  # a GoogleTest program: all of its cases in one go
  esac
  key="${argv[*]}"
  [ -z "${seen[$key]:-}" ] || continue
  seen[$key]=1
  echo "-- valgrind ${key#"$build"/}"
  if ! valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
    --show-leak-kinds=definite,indirect,possible --child-silent-after-fork=yes "${argv[@]}" >"$build/valgrind.log" 2>&1; then
    cat "$build/valgrind.log"
    echo "FAIL: valgrind found errors in $key"
    status=1
  fi
done
[ ${#seen[@]} -gt 0 ] || { echo "FAIL: no test program found in $build"; exit 1; }
exit $status
