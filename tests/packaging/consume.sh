#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds hosts against it.
#   consume.sh install BUILD_DIR PREFIX CONFIG VERSION
#       cmake --install into PREFIX (emptied first), then checks the files
#       and the soname links of library version VERSION.
#   consume.sh find_package PREFIX WORK_DIR [key=value...]
#       configures, builds and runs find_package/ against PREFIX; also checks
#       that a request for the next major version is refused.
#   consume.sh pkg-config PREFIX WORK_DIR [key=value...]
#       compiles consumer.c with the flags pkg-config gives, then runs it.
#       Exits 77 (skipped) when pkg-config is not installed.
# Keys: cc, cflags, ldflags, generator, version, next_major.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?usage: consume.sh install|find_package|pkg-config ...}
shift

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = install ]; then
  build=${1:?build dir} prefix=${2:?prefix} config=${3:?config} version=${4:?version}
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" --config "$config"
  # Wherever GNUInstallDirs put the library, it sits next to orvanet.pc's directory.
  pc=$(find "$prefix" -name orvanet.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "orvanet.pc not installed"
  libdir=$(dirname "$(dirname "$pc")")
  soname=liborvanet.so.${version%%.*}
  [ -f "$libdir/liborvanet.so.$version" ] && [ ! -L "$libdir/liborvanet.so.$version" ] ||
    fail "liborvanet.so.$version is not installed as a file in $libdir"
  [ "$(readlink "$libdir/$soname")" = "liborvanet.so.$version" ] || fail "$soname does not link to liborvanet.so.$version"
  [ "$(readlink "$libdir/liborvanet.so")" = "$soname" ] || fail "liborvanet.so does not link to $soname"
  [ -f "$libdir/liborvanet_models.so.$version" ] && [ -L "$libdir/liborvanet_models.so.${version%%.*}" ] ||
    fail "liborvanet_models.so.$version and its soname link are not installed in $libdir"
  for f in include/orvanet.h include/orvanet_models.h; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
  for f in OrvanetConfig.cmake OrvanetConfigVersion.cmake OrvanetTargets.cmake; do
    [ -f "$libdir/cmake/Orvanet/$f" ] || fail "cmake/Orvanet/$f not installed"
  done
  [ -n "$(find "$prefix" -name LICENSE -path '*/doc/*')" ] || fail "LICENSE not installed"
  echo "installed into $prefix"
  exit 0
fi

prefix=${1:?prefix} work=${2:?work dir}
shift 2
cc=cc cflags= ldflags= generator= version= next_major=
for kv in "$@"; do
  case "$kv" in
  cc=*) cc=${kv#cc=} ;;
  cflags=*) cflags=${kv#cflags=} ;;
  ldflags=*) ldflags=${kv#ldflags=} ;;
  generator=*) generator=${kv#generator=} ;;
  version=*) version=${kv#version=} ;;
  next_major=*) next_major=${kv#next_major=} ;;
  *) fail "unknown argument $kv" ;;
  esac
done
rm -rf "$work"
mkdir -p "$work"

case "$mode" in
find_package)
  args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags")
  [ -z "$generator" ] || args+=(-G "$generator")
  cmake -S "$here/find_package" -B "$work/build" "${args[@]}" -DORVANET_VERSION="$version"
  cmake --build "$work/build"
  "$work/build/consumer"
  "$work/build/consumer_models"
  if [ -n "$next_major" ]; then
    if cmake -S "$here/find_package" -B "$work/next" "${args[@]}" -DORVANET_VERSION="$next_major" \
         >"$work/next.log" 2>&1; then
      fail "find_package(Orvanet $next_major) accepted version $version"
    fi
    grep -q 'not compatible\|not found\|Could not find' "$work/next.log" ||
      { cat "$work/next.log"; fail "find_package(Orvanet $next_major) failed for another reason"; }
    echo "find_package(Orvanet $next_major) refused, as it should be"
  fi
  ;;
pkg-config)
  if ! command -v pkg-config >/dev/null 2>&1; then
    echo "SKIP: pkg-config is not installed"
    exit 77
  fi
  pc=$(find "$prefix" -name orvanet.pc -path '*/pkgconfig/*' | head -n 1)
  export PKG_CONFIG_PATH="$(dirname "$pc")" PKG_CONFIG_LIBDIR="$(dirname "$pc")"
  got=$(pkg-config --modversion orvanet)
  [ -z "$version" ] || [ "$got" = "$version" ] || fail "pkg-config reports version $got, want $version"
  libdir=$(pkg-config --variable=libdir orvanet)
  [ -f "$libdir/liborvanet.so" ] || fail "pkg-config's libdir $libdir holds no liborvanet.so"
  # shellcheck disable=SC2046,SC2086
  "$cc" $cflags $(pkg-config --cflags orvanet) -o "$work/consumer" "$here/consumer.c" \
    $ldflags $(pkg-config --libs orvanet) -lm -Wl,-rpath,"$libdir"
  "$work/consumer"
  # shellcheck disable=SC2046,SC2086
  "$cc" $cflags $(pkg-config --cflags orvanet_models) -o "$work/consumer_models" "$here/consumer_models.c" \
    $ldflags $(pkg-config --libs orvanet_models) -Wl,-rpath,"$libdir"
  "$work/consumer_models"
  ;;
*) fail "unknown mode $mode" ;;
esac
