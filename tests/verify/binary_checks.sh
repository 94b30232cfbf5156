#!/usr/bin/env bash
# Checks on the built shared library.
#   binary_checks.sh exports  <lib>          exactly the fourteen functions
#   binary_checks.sh init     <lib> <empty>  no start-up or exit hooks of its own
#   binary_checks.sh no-fma   <lib>          no fused multiply-add (x86-64)
set -euo pipefail
check=$1
lib=$2

fail() {
  echo "FAIL: $*"
  exit 1
}

case "$check" in
exports)
  expected="Backward CalculF CalculF0 CalculG CalculSommeTau CalculTau CalculTauN Forward MatToVect Normalise NormaliseF0 VectToMat sumFPi sumFPi2"
  # Defined dynamic symbols of function type (T, W or i); anything else
  # defined must be one of the linker's own markers.
  functions=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {print $3}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  want=$(echo "$expected" | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [ "$functions" = "$want" ] || fail "exported functions differ:
  got:  $functions
  want: $want"
  others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TWi]$/ {print $3}' | grep -v -E '^(_edata|_end|__bss_start|_init|_fini)$' || true)
  [ -z "$others" ] || fail "other symbols exported: $others"
  echo "exports: the fourteen functions and nothing else"
  ;;
init)
  empty=$3
  # Sizes of the start-up and exit sections: the library may have only what
  # the toolchain gives an empty library.
  section_size() {
    local hex
    hex=$(readelf -S -W "$1" | awk -v s="$2" '{for (i = 1; i <= NF; ++i) if ($i == s) {print $(i + 4); exit}}')
    echo $((16#${hex:-0}))
  }
  for s in .init_array .fini_array .preinit_array .ctors .dtors; do
    a=$(section_size "$lib" "$s")
    b=$(section_size "$empty" "$s")
    [ "$a" = "$b" ] || fail "$s holds $a bytes, the toolchain's empty library $b"
  done
  # No static constructors or destructors of its own, and no calls that
  # register exit functions, thread callbacks or fork handlers.
  statics=$(nm "$lib" | awk '{print $NF}' | grep -E '^_GLOBAL__(sub_I|sub_D|I_|D_)' || true)
  [ -z "$statics" ] || fail "static initialisers: $statics"
  hooks=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
    grep -E '^(atexit|on_exit|__cxa_atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl|pthread_create|pthread_key_create|pthread_once|pthread_atfork|__register_atfork)$' || true)
  [ -z "$hooks" ] || fail "registers hooks through: $hooks"
  echo "init: start-up and exit sections as the toolchain's own, no hooks"
  ;;
no-fma)
  arch=$(readelf -h "$lib" | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}')
  case "$arch" in
  *X86-64*) ;;
  *)
    echo "SKIP: not an x86-64 library ($arch)"
    exit 0
    ;;
  esac
  fused=$(objdump -d --no-show-raw-insn "$lib" | grep -E -i '\s(v?fn?m(add|sub)[0-9a-z]*)\s' || true)
  [ -z "$fused" ] || fail "fused multiply-add instructions:
$fused"
  echo "no-fma: no fused multiply-add instruction"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
