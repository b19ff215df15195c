#!/usr/bin/env bash
# The main job: a demo update of a sample card against the reference server on loopback, first
# with the Linux build (`qrv-i b`), then with qrv-i.exe under Wine as a technician runs it (Start
# update, then OK on the closing message), with a screenshot of its window at the run's end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck source=tools/steps.sh
source tools/steps.sh
steps_log "$root/build/logs/demo.log"

linux_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON &&
    cmake --build build -j2 --target qrv-i qrv-update-server
}

step "installing what is missing (apt-get)" bash tools/setup.sh || exit 1
step "Linux build" linux_build || exit 1
step "libcurl for Windows (the first time takes minutes)" bash tools/build-win-curl.sh build-win/curl || exit 1
# The demo runs qrv-i.exe alone: the Windows test runner is left to tools/test.sh.
step "Windows build" bash tools/build-windows.sh --program build-win -DQRV_SERVER_FROM_ENVIRONMENT=ON || exit 1

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"
step "sample card and repository" bash tools/make-sample-repo.sh "$demo/repo" || exit 1

build/server/qrv-update-server serve --root "$demo/repo" --listen 127.0.0.1:0 >"$demo/server.out" 2>"$demo/server.log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$demo/server.out" && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$demo/server.out" | head -n1)
[ -n "$address" ] || { echo "the server did not start"; cat "$demo/server.log"; exit 1; }
export QRV_UPDATE_SERVER="http://$address"
echo "== update server at $QRV_UPDATE_SERVER"

show_card() {
  (cd "$1" && find . -type f | sort | sed 's|^\./|    |')
}

echo "== Linux: qrv-i b in a copy of the sample card"
cp -r "$demo/repo-card" "$demo/card-linux"
echo "-- card before:"; show_card "$demo/card-linux"
(cd "$demo/card-linux" && "$root/build/src/qrv-i" b)
echo "-- card after:"; show_card "$demo/card-linux"

echo "== Windows: qrv-i.exe under Wine in another copy of the sample card: Start update, then OK"
cp -r "$demo/repo-card" "$demo/card-wine"
cp build-win/src/qrv-i.exe "$demo/card-wine/qrv-i.exe"
# shellcheck source=tools/wine-env.sh
source tools/wine-env.sh build-win
echo "== starting Xvfb and the Wine prefix" >>"$QRV_STEPS_LOG"
wine_env_start >>"$QRV_STEPS_LOG" 2>&1
mkdir -p build/screenshots
# The card is a drive of its own, as on a PC: the log folder is the executable's drive root
# followed by "logs", so the card must not be a folder of Wine's Z: drive.
ln -sfn "$demo/card-wine" "$WINEPREFIX/dosdevices/q:"
(cd "$demo/card-wine" && wine 'q:\qrv-i.exe' 2>>"$QRV_STEPS_LOG") &
wine_pid=$!
shot=build/screenshots/demo-update.png
rm -f "$shot"
# find_window PATTERN: the id of the visible window whose name matches, waiting up to a minute.
find_window() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
# press WINDOW KEY: the key, sent to that window.
press() {
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool key --clearmodifiers "$2" 2>/dev/null || true
}
if main=$(find_window "QRV-i software update"); then
  # Start update is the dialog's default button; the credentials come from the card.
  press "$main" Return
  # The run ends with its message box; the window behind it shows the whole run.
  if box=$(find_window '^qrv-i$'); then
    sleep 0.5
    import -window root "$shot" 2>>"$QRV_STEPS_LOG" || true
    press "$box" Return
  fi
  sleep 0.3
  press "$main" Escape
fi
# A window that did not close when asked is not left behind.
for _ in $(seq 100); do kill -0 "$wine_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wine_pid" 2>/dev/null && wineserver -k
wait $wine_pid
rm -f "$WINEPREFIX/dosdevices/q:"
wine_env_stop >>"$QRV_STEPS_LOG" 2>&1
echo "-- card after:"; show_card "$demo/card-wine"
# The server's request log is for whoever looks into a failure, not for the demo's reader.
{
  echo "== server log"
  cat "$demo/server.log"
} >>"$QRV_STEPS_LOG"

# The files of the repository's card that the sample card lacks or holds in another version.
outdated=()
while IFS= read -r path; do
  cmp -s "$demo/repo/card/$path" "$demo/repo-card/$path" || outdated+=("$path")
done < <(cd "$demo/repo/card" && find . -type f | sed 's|^\./||' | sort)
# updated CARD: how many of those the run put in place; the others are named on stderr.
updated() {
  local n=0 path
  for path in "${outdated[@]}"; do
    if cmp -s "$demo/repo/card/$path" "$1/$path"; then
      n=$((n + 1))
    else
      echo "    $1: $path not up to date" >&2
    fi
  done
  echo "$n"
}
linux_updated=$(updated "$demo/card-linux")
wine_updated=$(updated "$demo/card-wine")
echo
if [ "$linux_updated" -eq ${#outdated[@]} ] && [ "$wine_updated" -eq ${#outdated[@]} ] && [ -f "$shot" ]; then
  echo "verdict: ok - qrv-i (Linux) and qrv-i.exe (Wine) each brought all ${#outdated[@]} outdated files of the sample card up to date; the Windows window at the run's end: $shot"
  exit 0
fi
[ -f "$shot" ] || shot="none"
echo "verdict: FAILED - of ${#outdated[@]} outdated files Linux brought $linux_updated up to date, Windows $wine_updated; screenshot: $shot; the tools' output: $QRV_STEPS_LOG"
exit 1
