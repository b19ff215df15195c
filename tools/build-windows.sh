#!/usr/bin/env bash
# Cross-builds qrv-i.exe and qrv_tests.exe with mingw-w64:
#   tools/build-windows.sh [--program] [builddir] [cmake options...]
# --program builds qrv-i.exe alone, without the test suites (what the demo runs).
# The static libcurl is made first (once; later builds reuse it from <builddir>/curl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program_only=0
if [ "${1:-}" = "--program" ]; then
  program_only=1
  shift
fi
build=${1:-build-win}
[ $# -gt 0 ] && shift
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac

bash "$root/tools/build-win-curl.sh" "$build/curl"

if [ "$program_only" -eq 1 ]; then
  # Said every time: a build folder keeps its cache, and the test build turns the suites back on.
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DQRV_WIN_CURL_DIR="$build/curl" \
    -DQRV_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$build" -j2 --target qrv-i
  exit 0
fi

# Debian's /usr/include/httplib.h is the split header of a Linux library; the Windows test servers
# need the header-only original, which Debian's cpp-httplib source package carries.
httplib="$build/httplib-src"
if [ ! -f "$httplib/include/httplib.h" ]; then
  mkdir -p "$httplib/include"
  if [ -z "$(find "$httplib" -maxdepth 2 -name httplib.h -path '*cpp-httplib-*')" ]; then
    (cd "$httplib" && apt-get source -qq cpp-httplib)
  fi
  cp "$(find "$httplib" -maxdepth 2 -name httplib.h -path '*cpp-httplib-*' | head -n1)" "$httplib/include/httplib.h"
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQRV_WIN_CURL_DIR="$build/curl" \
  -DQRV_WIN_HTTPLIB_INCLUDE="$httplib/include" \
  -DQRV_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j2 --target qrv-i qrv_tests
