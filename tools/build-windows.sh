#!/usr/bin/env bash
# Cross-builds qrv-i.exe and qrv_tests.exe with mingw-w64:  tools/build-windows.sh [builddir] [cmake options...]
# The static libcurl is made first (once; later builds reuse it from <builddir>/curl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-win}
[ $# -gt 0 ] && shift
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac

bash "$root/tools/build-win-curl.sh" "$build/curl"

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
  -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j2 --target qrv-i qrv_tests
