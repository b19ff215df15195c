#!/usr/bin/env bash
# The main job: a demo update of a sample card against the reference server on loopback, first
# with the Linux build (`qrv-i b`), then with qrv-i.exe under Wine, with a screenshot of its window.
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
step "Windows build" bash tools/build-windows.sh build-win -DQRV_SERVER_FROM_ENVIRONMENT=ON || exit 1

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

echo "== Windows: qrv-i.exe b under Wine in another copy of the sample card"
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
(cd "$demo/card-wine" && wine 'q:\qrv-i.exe' b 2>>"$QRV_STEPS_LOG") &
wine_pid=$!
# A batch run closes its window 200 ms after its work, so the window is captured again and again
# while it is up. The run's end is the last capture equal to the one before it: the window stood
# still then, in its pause, while the captures after it may catch its controls being destroyed.
shot=build/screenshots/demo-update.png
next=build/screenshots/.demo-update-next.png
prev=build/screenshots/.demo-update-prev.png
last=build/screenshots/.demo-update-last.png
rm -f "$shot" "$prev" "$last"
seen=0
for _ in $(seq 600); do
  if xdotool search --name "QRV-i software update" >/dev/null 2>&1; then
    seen=1
    if import -window root "$next" 2>>"$QRV_STEPS_LOG" &&
      xdotool search --name "QRV-i software update" >/dev/null 2>&1; then
      if [ -f "$prev" ] && cmp -s "$next" "$prev"; then cp "$next" "$shot"; fi
      cp "$next" "$last"
      mv "$next" "$prev"
    fi
  elif [ "$seen" = 1 ]; then
    break
  fi
  sleep 0.02
done
[ -f "$shot" ] || { [ -f "$last" ] && mv "$last" "$shot"; }
rm -f "$next" "$prev" "$last"
[ -f "$shot" ] && echo "screenshot: $shot"
wait $wine_pid
rm -f "$WINEPREFIX/dosdevices/q:"
wine_env_stop >>"$QRV_STEPS_LOG" 2>&1
echo "-- card after:"; show_card "$demo/card-wine"
echo "== server log"
cat "$demo/server.log"
