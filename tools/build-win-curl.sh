#!/usr/bin/env bash
# Builds a static libcurl for x86_64-w64-mingw32 (http and https through Schannel, answers
# decoded from gzip, deflate and zstd) from Debian's curl source package and installs it into
# <prefix>, with the static libzstd it decodes with (made from Debian's libzstd source package;
# the program's deltas use it too). zlib is Debian's libz-mingw-w64-dev. The sources are cached
# beside the prefix (<prefix>-src); a prefix whose libraries were made with this script's current
# configuration is reused as it is, any other is rebuilt.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <prefix>" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
# Change this whenever the configuration below changes, so that a cached library is rebuilt.
config_key="schannel-zlib-zstd-1"
stamp="$prefix/qrv-curl-config"
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/lib/libzstd.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$config_key" ]; then
  echo "libcurl for Windows already in $prefix"
  exit 0
fi
# Nothing of another configuration may survive: a stale header, library or curl.exe would mix in.
find "$prefix" -mindepth 1 -delete

host=x86_64-w64-mingw32
cache="$prefix-src"
mkdir -p "$cache"
# Debian's mingw zlib; its folder also holds libz.dll.a, so the program links libz.a by its path.
zlib=/usr/$host
if [ ! -f "$zlib/lib/libz.a" ] || [ ! -f "$zlib/include/zlib.h" ]; then
  echo "no zlib for $host in $zlib (libz-mingw-w64-dev; run tools/setup.sh)" >&2
  exit 1
fi
# At most four compilers at once: other builds share the machine.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

# The whole build is one count, "[done/total] libcurl: ...", for the caller's progress line from
# the first second on: libzstd's sources, configure's checks (about this many for this
# configuration), then libcurl's sources.
configure_checks=536
progress() {
  echo "[$1/$2] libcurl: $3"
}
# follow PID LOG PATTERN FROM COUNT WHAT: waits for the step PID, its count FROM plus LOG's lines
# matching PATTERN (at most COUNT) as they grow; when the step fails, LOG's end shows why.
follow() {
  local pid=$1 log=$2 pattern=$3 from=$4 count=$5 what=$6 seen reported=""
  while kill -0 "$pid" 2>/dev/null; do
    sleep 2
    seen=$(grep -c "$pattern" "$log" || true)
    [ "$seen" -gt "$count" ] && seen=$count
    if [ "$seen" != "$reported" ]; then
      progress "$((from + seen))" "$total" "$what"
      reported=$seen
    fi
  done
  wait "$pid" || {
    tail -n 40 "$log" >&2
    exit 1
  }
}

zstd_src=$(find "$cache" -maxdepth 1 -mindepth 1 -type d -name 'libzstd-*' | head -n1)
if [ -z "$zstd_src" ]; then
  progress 0 "$configure_checks" "fetching Debian's libzstd sources"
  (cd "$cache" && apt-get source -qq libzstd)
  zstd_src=$(find "$cache" -maxdepth 1 -mindepth 1 -type d -name 'libzstd-*' | head -n1)
fi
if [ -z "$zstd_src" ] || [ ! -f "$zstd_src/lib/Makefile" ]; then
  echo "no libzstd sources in $cache (is a deb-src entry configured? run tools/setup.sh)" >&2
  exit 1
fi

src=$(find "$cache" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' | head -n1)
if [ -z "$src" ]; then
  progress 0 "$configure_checks" "fetching Debian's curl sources"
  # dpkg-source applies Debian's patches while unpacking; root downloads unsandboxed, which is fine here.
  (cd "$cache" && apt-get source -qq curl)
  src=$(find "$cache" -maxdepth 1 -mindepth 1 -type d -name 'curl-*' | head -n1)
fi
if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
  echo "no curl sources in $cache (is a deb-src entry configured? run tools/setup.sh)" >&2
  exit 1
fi

build="$cache/build"
rm -rf "$build"
mkdir -p "$build"
cd "$build"

zstd_sources=$(find "$zstd_src/lib/common" "$zstd_src/lib/compress" "$zstd_src/lib/decompress" \
  "$zstd_src/lib/dictBuilder" -name '*.c' | wc -l)
sources=$(find "$src/lib" -name '*.c' | wc -l)
total=$((zstd_sources + configure_checks + sources))

# Single-threaded (the program runs its own threads) and without the legacy formats: nothing
# this project serves was ever written by a zstd older than 1.0.
make -C "$zstd_src/lib" clean >/dev/null 2>&1 || true
make -C "$zstd_src/lib" -j"$jobs" libzstd.a CC=$host-gcc-posix AR=$host-ar ZSTD_LEGACY_SUPPORT=0 \
  >zstd.log 2>&1 &
follow $! zstd.log '^CC ' 0 "$zstd_sources" "compiling libzstd"
mkdir -p "$prefix/lib" "$prefix/include"
cp "$zstd_src/lib/libzstd.a" "$prefix/lib/"
cp "$zstd_src/lib/zstd.h" "$zstd_src/lib/zdict.h" "$zstd_src/lib/zstd_errors.h" "$prefix/include/"
progress "$zstd_sources" "$total" "configure"

# UNICODE makes curl open files by UTF-8 name through the wide C run-time calls, so the program
# can hand it any card path. Schannel is Windows' own TLS: no library to ship or keep patched,
# and the system's certificate store and revocation checks come with it. zlib and zstd by path,
# with no pkg-config: the host's .pc files name Linux libraries.
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
CPPFLAGS="-DUNICODE -D_UNICODE" \
CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib \
"$src/configure" --host=$host --prefix="$prefix" \
  --disable-shared --enable-static --with-schannel \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-docs \
  --with-zlib="$zlib" --with-zstd="$prefix" --without-brotli --without-libidn2 --without-winidn \
  --without-libpsl --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libgsasl \
  --without-ca-bundle --without-ca-path >configure.log 2>&1 &
follow $! configure.log '^checking' "$zstd_sources" "$configure_checks" "configure"

make -C lib -j"$jobs" >make.log 2>&1 &
follow $! make.log '^  CC ' "$((zstd_sources + configure_checks))" "$sources" "compiling"
make -C lib install >>make.log 2>&1
make -C include install >>make.log 2>&1
test -f "$prefix/lib/libcurl.a"
# A configure that did not find a library builds without it and says nothing: stop here instead.
for feature in HAVE_LIBZ HAVE_ZSTD; do
  grep -q "^#define $feature 1" lib/curl_config.h || {
    echo "libcurl was configured without $feature; see $build/configure.log" >&2
    exit 1
  }
done
printf '%s\n' "$config_key" >"$stamp"
echo "libcurl for Windows installed in $prefix"
