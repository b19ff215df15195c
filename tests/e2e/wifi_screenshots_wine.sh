#!/usr/bin/env bash
# Screenshots of the Wi-Fi settings dialog under Wine + Xvfb, in English and in Japanese, taken
# from the Windows test runner's disabled case that opens the dialog and holds it open.
#   tests/e2e/wifi_screenshots_wine.sh [linux-build] <windows-build>   (builds nothing; the Linux
#   build is not used and is taken only so that every end-to-end script is called the same way)
# Writes <build>/screenshots/wifi-en.png and wifi-ja.png; fails when a window does not appear
# with its expected title.
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin_windows "wifi screenshots" "$@"
build=$win_build
runner="$build/tests/qrv_tests.exe"
e2e_need "$runner"
e2e_wine "$build"
mkdir -p "$build/screenshots"

# shot <LANG> <expected title> <png>
shot() {
  local lang=$1 title=$2 png=$3 locpath="" wid="" pid tries
  if [ "$lang" != "C" ]; then
    locpath=$(wine_env_locale "$lang") || locpath=""
  fi
  env ${locpath:+LOCPATH="$locpath"} LANG="$lang" LC_ALL="$lang" QRV_WIFI_SHOW_MS=20000 \
    wine "$runner" --gtest_also_run_disabled_tests \
    --gtest_filter='WiFiSettingsDialogScreen.*' >"$build/screenshots/wifi-$lang.log" 2>&1 &
  pid=$!
  for tries in $(seq 1 120); do
    wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    sleep 0.5
  done
  if [ -z "$wid" ]; then
    echo "wifi screenshots [$lang]: no window titled '$title'" >&2
    failures=$((failures + 1))
  else
    sleep 2  # let the dialog paint its texts
    import -window root "$png"
    echo "wifi screenshots [$lang]: '$(xdotool getwindowname "$wid")' -> $png"
  fi
  if ! wait "$pid"; then
    echo "wifi screenshots [$lang]: the runner failed, see $build/screenshots/wifi-$lang.log" >&2
    failures=$((failures + 1))
  fi
}

shot C "WiFi settings" "$build/screenshots/wifi-en.png"
shot ja_JP.UTF-8 "WiFiの設定" "$build/screenshots/wifi-ja.png"

e2e_end
