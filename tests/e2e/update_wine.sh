#!/usr/bin/env bash
# qrv-i.exe started with "b" under Wine + Xvfb updates a card folder from qrv-update-server on
# 127.0.0.1 and closes by itself; a second batch run finds the card current and fetches nothing.
# Each ends with exit status 0, and a run that cannot reach the server, is refused its login or
# fails a file ends with that failure's own status. Each run that got its list tells the server how
# it ended, as `qrv-update-server devices --format json` shows it.
#   tests/e2e/update_wine.sh <linux-build> <windows-build>   (builds nothing)
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin update_wine "$@"
server_bin="$linux_build/server/qrv-update-server"
exe="$win_build/src/qrv-i.exe"
e2e_need "$server_bin" "$exe"
e2e_wine "$win_build"
e2e_work

repo="$work/repo"
card="$work/card"
mkdir -p "$repo/card/Docs/Guides" "$repo/card/Reports/site" "$repo/client" "$card/logs/day1" "$card/Reports/site"
printf 'first file\n' >"$repo/card/readme.txt"
head -c 300000 /dev/zero | tr '\0' 'Q' >"$repo/card/Docs/Guides/big.bin"
printf 'td { color: red }\n' >"$repo/card/Reports/table.css"
printf '340' >"$repo/client/version"
printf 'secret\n' | "$server_bin" add-device --root "$repo" 12345 >/dev/null

cp "$exe" "$card/qrv-i.exe"
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
printf 'old' >"$card/readme.txt"
printf 'log of day one\n' >"$card/logs/day1/run.log"
printf 'stale sheet\n' >"$card/Reports/site/table.css"

e2e_serve "$repo" server

# The card is a drive of its own, as on a PC: the log folder is the executable's drive root
# followed by "logs".
drive="$WINEPREFIX/dosdevices/q:"
ln -sfn "$card" "$drive"

# run_batch: one "qrv-i.exe b" started from the card's drive, which must end by itself.
run_batch() {
  (cd "$card" && QRV_UPDATE_SERVER="http://$address" timeout 120 wine 'q:\qrv-i.exe' b >/dev/null 2>&1)
}

# batch_status SERVER: "qrv-i.exe b" against SERVER, its boxes acknowledged; its exit status.
batch_status() { e2e_batch_status "$card" "$1"; }

# outcome: the device's last run's outcome as the operator reads it, one line of JSON.
outcome() {
  "$server_bin" devices --root "$repo" --format json 12345 2>/dev/null | jq -c '.[0].last_run.outcome'
}

status=0
run_batch || status=$?
check "first run exits with 0 (complete)" test "$status" -eq 0
check "readme.txt replaced" cmp -s "$repo/card/readme.txt" "$card/readme.txt"
check "big.bin written with its folders" cmp -s "$repo/card/Docs/Guides/big.bin" "$card/Docs/Guides/big.bin"
check "stylesheet fetched" cmp -s "$repo/card/Reports/table.css" "$card/Reports/table.css"
check "stylesheet propagated" cmp -s "$repo/card/Reports/table.css" "$card/Reports/site/table.css"
check "ver.dat holds three records" test "$(stat -c %s "$card/ver.dat" 2>/dev/null || echo 0)" -eq 852
check "logs uploaded" test -f "$repo/logs/12345/day1/run.log"
check "card logs emptied" test ! -e "$card/logs"
check "no partial file left" test ! -e "$card/~qrv-i.partial"
check "first run's outcome: complete" test "$(outcome)" = '{"kind":"complete"}'

gets_before=$(grep -c 'get.php' "$work/server.err" || true)
manifest_before=$(md5sum <"$card/ver.dat")
status=0
run_batch || status=$?
check "second run exits with 0 (up to date)" test "$status" -eq 0
gets_after=$(grep -c 'get.php' "$work/server.err" || true)
check "second run fetches nothing but the closing request" test $((gets_after - gets_before)) -eq 1
check "second run leaves ver.dat alone" test "$(md5sum <"$card/ver.dat")" = "$manifest_before"
check "second run's outcome: uptodate" test "$(outcome)" = '{"kind":"uptodate"}'

# The exit status of each kind of failure, as a script running the program sees it.
check "no server: exit status 2" test "$(batch_status http://127.0.0.1:9)" -eq 2
printf 'serial=12345\r\npass=wrong\r\n' >"$card/pass.ini"
check "login refused: exit status 3" test "$(batch_status "http://$address")" -eq 3
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
# A file where a listed file's folder must go: the update fails.
rm -rf "$card/Docs"
printf 'in the way' >"$card/Docs"
check "update failed: exit status 4" test "$(batch_status "http://$address")" -eq 4
# Docs\Guides\big.bin is the list's first record; "Cannot create file" is text 58.
check "failed run's outcome: record 0, t58" test "$(outcome)" = '{"kind":"failed","index":0,"reason":"t58"}'

e2e_end
