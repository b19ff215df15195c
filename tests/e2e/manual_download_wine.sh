#!/usr/bin/env bash
# qrv-i.exe under Wine + Xvfb downloads the user manual from qrv-update-server on 127.0.0.1: the
# "Download user manual" button is clicked, the main window is photographed while the PDF arrives
# and again when the Save As dialog is up, a path is typed into that dialog, the saved file must
# equal the repository's byte for byte, and Exit closes the window.
#   tests/e2e/manual_download_wine.sh <linux-build> <windows-build>   (builds nothing)
# Writes <windows-build>/screenshots/manual-download.png and manual-download-save-as.png.
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin manual_download "$@"
server_bin="$linux_build/server/qrv-update-server"
exe="$win_build/src/qrv-i.exe"
e2e_need "$server_bin" "$exe"
e2e_wine "$win_build"
e2e_work

shots="$win_build/screenshots"
mkdir -p "$shots"
rm -f "$shots/manual-download.png" "$shots/manual-download-save-as.png"

repo="$work/repo"
card="$work/repo-card"
if ! QRV_UPDATE_SERVER_BIN="$server_bin" bash "$root/tools/make-sample-repo.sh" "$repo" >"$work/repo.log" 2>&1; then
  cat "$work/repo.log" >&2
  echo "manual_download: the sample repository could not be made" >&2
  exit 1
fi

# The sample manual is a page of text; an incremental update appends a stream of 8 MiB so that
# the download lasts long enough for the progress bar to be seen. The result is still a PDF.
pdf="$repo/manuals/guide.pdf"
pad_bytes=$((8 * 1024 * 1024))
old_xref=$(tail -n 2 "$pdf" | head -n 1)
pad_offset=$(stat -c %s "$pdf")
{
  printf '6 0 obj\n<< /Length %d >>\nstream\n' "$pad_bytes"
  head -c "$pad_bytes" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 0000000000000000000000000000002a -iv 00000000000000000000000000000000
  printf '\nendstream\nendobj\n'
} >>"$pdf"
new_xref=$(stat -c %s "$pdf")
printf 'xref\n6 1\n%010d 00000 n \ntrailer\n<< /Size 7 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' \
  "$pad_offset" "$old_xref" "$new_xref" >>"$pdf"

cp "$exe" "$card/qrv-i.exe"
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"

e2e_serve "$repo" server

# wait_window <title regex> <tenths of a second>: prints the first window of that title.
wait_window() {
  local wid="" tries
  for tries in $(seq 1 "$2"); do
    wid=$(xdotool search --name "$1" 2>/dev/null | head -n1 || true)
    if [ -n "$wid" ]; then
      echo "$wid"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# click_dlu <window> <x> <y>: a left click at a point of the main dialog given in dialog units.
# Without a window manager Wine draws the frame and caption inside the X window, so the client
# area is the window less a 3-pixel dialog frame and a caption; the template is 300x228 units.
click_dlu() {
  local wid=$1 x=$2 y=$3 width height frame=3 caption=19
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  width=$WIDTH
  height=$HEIGHT
  local px=$((X + frame + x * (width - 2 * frame) / 300))
  local py=$((Y + frame + caption + y * (height - 2 * frame - caption) / 228))
  xdotool mousemove --sync "$px" "$py" click 1
}

start_app() {
  cd "$card" && QRV_UPDATE_SERVER="http://$address" exec wine qrv-i.exe
}
e2e_spawn start_app >"$work/app.log" 2>&1
app_pid=$e2e_pid

title='^QRV-i software update \( v 3\.4\.0 \)$'
if ! main=$(wait_window "$title" 600); then
  echo "manual_download: FAILED - no window titled 'QRV-i software update ( v 3.4.0 )'" >&2
  exit 1
fi
echo "manual_download: ok - main window up"
sleep 1  # let the dialog finish painting before it is clicked

# Button 1010 lies at 212,145 and is 81x14 units: its middle.
click_dlu "$main" 252 152

# The manual query is logged once answered; the PDF's transfer starts right after it.
asked=0
for _ in $(seq 1 300); do
  if grep -q 'manual.php' "$work/server.err"; then
    asked=1
    break
  fi
  sleep 0.1
done
check "the click asked the server for the manual" test "$asked" -eq 1
sleep 1
import -window root "$shots/manual-download.png"
echo "manual_download: screenshot during the download -> $shots/manual-download.png"

# Wine's file dialog is titled "Save", Windows' "Save As".
if ! dialog=$(wait_window '^Save( As)?$' 1200); then
  echo "manual_download: FAILED - no Save As dialog" >&2
  exit 1
fi
echo "manual_download: ok - Save As dialog up"
sleep 1
import -window root "$shots/manual-download-save-as.png"
echo "manual_download: screenshot of the Save As dialog -> $shots/manual-download-save-as.png"

# The file-name box has the focus and holds the proposed name, not selected: it is emptied
# before the path is typed. Wine's drive Z: is the Linux root.
saved="$work/saved manual.pdf"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key End shift+Home BackSpace
xdotool type --delay 20 "Z:${saved//\//\\}"
xdotool key Return

for _ in $(seq 1 300); do
  [ -f "$saved" ] && [ "$(stat -c %s "$saved")" -eq "$(stat -c %s "$pdf")" ] && break
  sleep 0.1
done
check "manual saved byte for byte" cmp -s "$pdf" "$saved"
check "the PDF was fetched from the repository" grep -q 'GET /manuals/guide.pdf 200' "$work/server.err"

# The window re-enables Exit once the worker has finished; Exit lies at 212,194, 81x28 units.
closed=0
for _ in $(seq 1 10); do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    closed=1
    break
  fi
  if [ -n "$(xdotool search --name "$title" 2>/dev/null | head -n1 || true)" ]; then
    click_dlu "$main" 252 208
  fi
  for _ in $(seq 1 20); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
done
if ! kill -0 "$app_pid" 2>/dev/null; then
  closed=1
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
fi
check "Exit closed the window" test "$closed" -eq 1

e2e_end
