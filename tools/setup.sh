#!/usr/bin/env bash
# Installs every package that building, running and testing qrv-i needs on Debian.
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libmicrohttpd-dev nginx-light
  libzstd-dev zlib1g-dev libz-mingw-w64-dev zstd
  libsqlite3-dev sqlite3 libpq-dev postgresql
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb xdotool x11-utils imagemagick
  fonts-noto-cjk fonts-dejavu-core fonts-wine locales
  osslsigncode openssl tinyproxy squid nlohmann-json3-dev rsync
  xz-utils ca-certificates jq
  groff-base ghostscript
  chromium
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows build's libcurl and libzstd are made from Debian's own sources, so apt needs a deb-src entry.
if ! grep -rqsE '^deb-src|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$suite" \
    | $sudo_cmd tee /etc/apt/sources.list.d/qrv-i-src.sources >/dev/null
  $sudo_cmd apt-get update -qq
fi
