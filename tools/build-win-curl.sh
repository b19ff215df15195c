#!/usr/bin/env bash
# Builds a static libcurl for x86_64-w64-mingw32 (http and https through Schannel) from Debian's
# curl source package and installs it into <prefix>. The sources are cached beside the prefix
# (<prefix>-src); a prefix whose libcurl.a was made with this script's current configuration is
# reused as it is, any other is rebuilt.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <prefix>" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
# Change this whenever the configuration below changes, so that a cached library is rebuilt.
config_key="schannel-1"
stamp="$prefix/qrv-curl-config"
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$config_key" ]; then
  echo "libcurl for Windows already in $prefix"
  exit 0
fi
# Nothing of another configuration may survive: a stale header, library or curl.exe would mix in.
find "$prefix" -mindepth 1 -delete

host=x86_64-w64-mingw32
cache="$prefix-src"
mkdir -p "$cache"

# The whole build is one count, "[done/total] libcurl: ...", for the caller's progress line from
# the first second on: configure's checks (about this many for this configuration), then the
# library's sources.
configure_checks=532
progress() {
  echo "[$1/$2] libcurl: $3"
}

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

sources=$(find "$src/lib" -name '*.c' | wc -l)
total=$((configure_checks + sources))
progress 0 "$total" "configure"

# UNICODE makes curl open files by UTF-8 name through the wide C run-time calls, so the program
# can hand it any card path. Schannel is Windows' own TLS: no library to ship or keep patched,
# and the system's certificate store and revocation checks come with it.
CPPFLAGS="-DUNICODE -D_UNICODE" \
CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib \
"$src/configure" --host=$host --prefix="$prefix" \
  --disable-shared --enable-static --with-schannel \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-docs \
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-winidn \
  --without-libpsl --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libgsasl \
  --without-ca-bundle --without-ca-path >configure.log 2>&1 &
configure_pid=$!
reported=0
while kill -0 "$configure_pid" 2>/dev/null; do
  sleep 2
  checked=$(grep -c '^checking' configure.log || true)
  [ "$checked" -gt "$configure_checks" ] && checked=$configure_checks
  if [ "$checked" != "$reported" ]; then
    progress "$checked" "$total" "configure"
    reported=$checked
  fi
done
wait "$configure_pid" || {
  tail -n 40 configure.log >&2
  exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)
make -C lib -j"$jobs" >make.log 2>&1 &
make_pid=$!
reported=""
while kill -0 "$make_pid" 2>/dev/null; do
  sleep 2
  compiled=$(grep -c '^  CC ' make.log || true)
  [ "$compiled" -gt "$sources" ] && compiled=$sources
  if [ "$compiled" != "$reported" ]; then
    progress "$((configure_checks + compiled))" "$total" "compiling"
    reported=$compiled
  fi
done
wait "$make_pid" || {
  tail -n 40 make.log >&2
  exit 1
}
make -C lib install >>make.log 2>&1
make -C include install >>make.log 2>&1
test -f "$prefix/lib/libcurl.a"
printf '%s\n' "$config_key" >"$stamp"
echo "libcurl for Windows installed in $prefix"
