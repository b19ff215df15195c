#!/usr/bin/env bash
# Starts the built qrv-i.exe under Wine + Xvfb from a card folder holding pass.ini, once in English
# and once with a Japanese user interface, checks the window's title and saves a screenshot of each
# as <build>/screenshots/main-en.png and main-ja.png.
#   tests/e2e/smoke_screenshots.sh [linux-build] <windows-build>   (builds nothing)
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin_windows smoke "$@"
build=$win_build
exe="$build/src/qrv-i.exe"
e2e_need "$exe"
e2e_wine "$build"
e2e_work
card=$work
cp "$exe" "$card/qrv-i.exe"
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
mkdir -p "$build/screenshots"

# shot <LANG> <expected title> <png>
shot() {
  local lang=$1 title=$2 png=$3 locpath="" wid="" pid tries name
  if [ "$lang" != "C" ]; then
    locpath=$(wine_env_locale "$lang") || locpath=""
  fi
  (cd "$card" && exec env ${locpath:+LOCPATH="$locpath"} LANG="$lang" LC_ALL="$lang" wine qrv-i.exe >/dev/null 2>&1) &
  pid=$!
  for tries in $(seq 1 120); do
    wid=$(xdotool search --name '^QRV-i .*3\.4\.0' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    sleep 0.5
  done
  if [ -z "$wid" ]; then
    echo "smoke [$lang]: no window appeared" >&2
    kill "$pid" 2>/dev/null || true
    failures=$((failures + 1))
    return
  fi
  sleep 2  # let the dialog paint its texts
  name=$(xdotool getwindowname "$wid")
  if [ "$name" != "$title" ]; then
    echo "smoke [$lang]: title is '$name', expected '$title'" >&2
    failures=$((failures + 1))
  fi
  import -window root "$png"
  echo "smoke [$lang]: '$name' -> $png"

  # Esc is the dialog's cancel path, which ends the program.
  xdotool windowfocus "$wid" 2>/dev/null || true
  xdotool key --clearmodifiers Escape 2>/dev/null || true
  for tries in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "smoke [$lang]: window did not close on Escape; ending it" >&2
    kill "$pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
  fi
  wait "$pid" 2>/dev/null || true
}

shot C "QRV-i software update ( v 3.4.0 )" "$build/screenshots/main-en.png"
shot ja_JP.UTF-8 "QRV-i  ｱｯﾌﾟﾃﾞｰﾄ ( v 3.4.0 )" "$build/screenshots/main-ja.png"

e2e_end
