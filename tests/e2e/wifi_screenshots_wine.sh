#!/usr/bin/env bash
# Screenshots of the Wi-Fi settings dialog under Wine + Xvfb, in English and in Japanese, taken
# from the Windows test runner's disabled case that opens the dialog and holds it open.
#   tests/e2e/wifi_screenshots_wine.sh [linux-build] <windows-build>   (builds nothing; the Linux
#   build is not used and is taken only so that every end-to-end script is called the same way)
# Writes <build>/screenshots/wifi-en.png and wifi-ja.png; fails when a window does not appear
# with its expected title.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case $# in
  0) build="$root/build-win" ;;
  1) build=$1 ;;
  *) build=$2 ;;
esac
build=$(cd "$build" && pwd)
runner="$build/tests/qrv_tests.exe"
if [ ! -f "$runner" ]; then
  echo "wifi screenshots: no $runner (run tools/build-windows.sh first)" >&2
  exit 1
fi

# shellcheck source=tools/wine-env.sh
source "$root/tools/wine-env.sh" "$build"
wine_env_enter
cleanup() {
  wine_env_leave
}
trap cleanup EXIT
mkdir -p "$build/screenshots"
failures=0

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

[ "$failures" -eq 0 ]
