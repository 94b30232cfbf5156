#!/usr/bin/env bash
# Every test program of the main build under valgrind memcheck, with zero
# findings: errors and leaks both fail. The program labelled "large" (a
# matrix of 2^31 elements) is left out. Each program runs once, whole (not
# once per test case), JOBS programs at a time (default: the cores).
# Commands that are not programs of the build (shell scripts, the compiler)
# are not run under valgrind.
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
programs=() gtest=()
for cmd in "${commands[@]}"; do
  read -r -a argv <<<"${cmd//\"/}"
  prog=${argv[0]}
  case "$prog" in "$build"/*) ;; *) continue ;; esac
  [ -x "$prog" ] && [ "$(head -c 4 "$prog" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  is_gtest=0
  case "${argv[1]:-}" in
  --gtest_filter=*) argv=("$prog") is_gtest=1 ;;  # a GoogleTest program: all of its cases
  esac
  key="${argv[*]}"
  [ -z "${seen[$key]:-}" ] || continue
  seen[$key]=1
  programs+=("$key")
  gtest+=("$is_gtest")
done
[ ${#programs[@]} -gt 0 ] || { echo "FAIL: no test program found in $build"; exit 1; }

# The programs run side by side, JOBS at a time (valgrind runs the threads
# of one program one at a time, so one program takes one core); a
# GoogleTest program is cut into JOBS shards of its cases (GTEST_SHARD_INDEX),
# so that the longest does not hold up the rest. Each run has a log of its
# own, shown when it fails.
jobs=${JOBS:-$(nproc)}
runs=() shard=()
for i in "${!programs[@]}"; do
  if [ "${gtest[$i]}" = 1 ] && [ "$jobs" -gt 1 ]; then
    for ((k = 0; k < jobs; ++k)); do runs+=("${programs[$i]}"); shard+=("$k"); done
  else
    runs+=("${programs[$i]}")
    shard+=(-)
  fi
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_one() {
  local i=$1 key=$2 k=$3
  read -r -a argv <<<"$key"
  if [ "$k" != - ]; then
    export GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$k
  fi
  if valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
    --show-leak-kinds=definite,indirect,possible --child-silent-after-fork=yes "${argv[@]}" >"$logs/$i.log" 2>&1; then
    echo ok >"$logs/$i.status"
  else
    echo fail >"$logs/$i.status"
  fi
}
running=0
for i in "${!runs[@]}"; do
  what=${runs[$i]#"$build"/}
  [ "${shard[$i]}" = - ] || what="$what (shard $((shard[i] + 1)) of $jobs)"
  echo "-- valgrind $what"
  run_one "$i" "${runs[$i]}" "${shard[$i]}" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
status=0
for i in "${!runs[@]}"; do
  if [ "$(cat "$logs/$i.status" 2>/dev/null)" != ok ]; then
    cat "$logs/$i.log"
    echo "FAIL: valgrind found errors in ${runs[$i]} (shard ${shard[$i]})"
    status=1
  fi
done
exit $status
