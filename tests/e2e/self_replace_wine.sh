#!/usr/bin/env bash
# qrv-i.exe replacing itself under Wine + Xvfb, against qrv-update-server on 127.0.0.1, with a build
# that pins a throw-away publisher certificate:
#   1. the file list brings a signed Support\updater\qrv-i.exe: the old copy fetches only it, starts
#      it with "/e", the new copy moves into place and fetches the rest of the list;
#   2. a client-update answer brings a copy that is unsigned, signed by another key under the same
#      name, or changed after signing: it is deleted, never started, and the batch run closes.
#   tests/e2e/self_replace_wine.sh <linux-build> <windows-build>
# Builds qrv-i.exe once more in <windows-build>-pinned (incremental; the keys are kept there, so
# the pin and the build stay the same from one run to the next) and runs Wine in a prefix of its own
# there, with the card mapped to drive Q:.
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin self_replace "$@"
pinned="$win_build-pinned"
server_bin="$linux_build/server/qrv-update-server"
subject_dn='/CN=QRV-i Test Publisher'
subject='CN=QRV-i Test Publisher'
e2e_need "$server_bin" "$win_build/curl/lib/libcurl.a"

# --- The pinned build and the signed copies ---------------------------------------------------

keys="$pinned/publisher"
mkdir -p "$keys"
for k in publisher other; do
  if [ ! -f "$keys/$k.crt" ] || [ ! -f "$keys/$k.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "$subject_dn" \
      -keyout "$keys/$k.key" -out "$keys/$k.crt" >/dev/null 2>&1
  fi
done
pin=$(openssl x509 -in "$keys/publisher.crt" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64)

echo "self_replace: building the pinned qrv-i.exe in $pinned"
if ! cmake -S "$root" -B "$pinned" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQRV_WIN_CURL_DIR="$win_build/curl" \
  -DCMAKE_BUILD_TYPE=Release -DQRV_BUILD_TESTS=OFF -DQRV_SERVER_FROM_ENVIRONMENT=ON \
  -DQRV_PUBLISHER_SUBJECT="$subject" -DQRV_PUBLISHER_KEY_SHA256="$pin" >"$pinned/configure.log" 2>&1; then
  cat "$pinned/configure.log" >&2
  exit 1
fi
if ! cmake --build "$pinned" -j2 --target qrv-i >"$pinned/build.log" 2>&1; then
  tail -n 40 "$pinned/build.log" >&2
  exit 1
fi
exe="$pinned/src/qrv-i.exe"

e2e_wine "$pinned"
e2e_work
drive="$WINEPREFIX/dosdevices/q:"
server_pid=""
stop_server() {
  e2e_stop "$server_pid"
  server_pid=""
}
# A copy of the program may still run in the prefix when a check failed.
stop_prefix() { wineserver -k >/dev/null 2>&1; }
e2e_on_exit stop_prefix

signed="$work/signed.exe"
impostor="$work/impostor.exe"
tampered="$work/tampered.exe"
osslsigncode sign -certs "$keys/publisher.crt" -key "$keys/publisher.key" -in "$exe" -out "$signed" >/dev/null
osslsigncode sign -certs "$keys/other.crt" -key "$keys/other.key" -in "$exe" -out "$impostor" >/dev/null
# One byte in the middle of the code, well inside what the signature's digest covers.
cp "$signed" "$tampered"
middle=$(($(stat -c %s "$tampered") / 2))
byte=$(od -An -tu1 -j "$middle" -N1 "$tampered" | tr -d ' ')
printf '%b' "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$tampered" bs=1 seek="$middle" conv=notrunc 2>/dev/null
check "the signed copies differ from the build and from each other" \
  test "$(md5sum "$exe" "$signed" "$impostor" "$tampered" | cut -d' ' -f1 | sort -u | wc -l)" -eq 4

# --- Helpers ------------------------------------------------------------------------------------

# new_case NAME: a fresh repository (device 12345) and card; sets repo and card.
new_case() {
  case_name=$1
  repo="$work/$1/repo"
  card="$work/$1/card"
  mkdir -p "$repo/card" "$repo/client" "$card"
  printf 'secret\n' | "$server_bin" add-device --root "$repo" 12345 >/dev/null 2>&1
  printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
}

# start_server: serves $repo on a free port; sets server_pid, address and log (one line a request).
start_server() {
  # Plain answers, so each answer's bytes name the file it carried.
  e2e_serve "$repo" "server-$case_name" --no-forms
  server_pid=$e2e_pid
  log="$work/server-$case_name.err"
}

# start_batch: "qrv-i.exe b" from the card's drive, in the background; sets wine_pid. The current
# directory is the drive itself, so a copy started from there lies on Q: too.
start_batch() {
  ln -sfn "$card" "$drive"
  (cd "$drive/" && QRV_UPDATE_SERVER="http://$address" exec wine 'q:\qrv-i.exe' b >/dev/null 2>&1) &
  wine_pid=$!
}

# wait_box SECONDS: waits for a message box (its caption is the executable's base name) while the
# prefix runs; sets box_wid and caption, both empty when none came.
wait_box() {
  local deadline=$((SECONDS + $1)) wid
  box_wid=""
  caption=""
  while [ $SECONDS -lt $deadline ]; do
    wid=$(xdotool search --onlyvisible --name '^(new_|old_)?qrv-i$' 2>/dev/null | head -n1 || true)
    if [ -n "$wid" ]; then
      box_wid=$wid
      caption=$(xdotool getwindowname "$wid" 2>/dev/null || true)
      return 0
    fi
    sleep 0.5
  done
}

# press WID KEY: focuses a window and types a key (no window manager runs under Xvfb).
press() {
  xdotool windowfocus "$1" 2>/dev/null || true
  sleep 0.3
  xdotool key --clearmodifiers "$2" 2>/dev/null || true
}

# ended_within SECONDS PID: true when the process ends by itself in time.
ended_within() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.25
  done
  return 0
}

# prefix_idle SECONDS: every Wine process of the prefix has ended; otherwise they are killed.
prefix_idle() {
  if timeout "$1" wineserver -w; then
    return 0
  fi
  wineserver -k >/dev/null 2>&1 || true
  return 1
}

# requests PATH: how many requests for PATH the server logged.
requests() { grep -c " $1 " "$log" || true; }

same() { cmp -s "$1" "$2"; }
absent() { test ! -e "$1"; }

# --- 1. Through the file list, for real ----------------------------------------------------------

new_case list
mkdir -p "$repo/card/Support/updater" "$repo/card/Docs"
cp "$signed" "$repo/card/Support/updater/qrv-i.exe"
printf 'first file\n' >"$repo/card/readme.txt"
head -c 70000 /dev/zero | tr '\0' 'D' >"$repo/card/Docs/guide.bin"
printf '340' >"$repo/client/version"
cp "$exe" "$card/qrv-i.exe"
printf 'old' >"$card/readme.txt"
start_server
start_batch
wait_box 180
# The box comes after the new copy's closing request and manifest write; once it is acknowledged,
# the new copy (started with "/e" alone, so not a batch run) keeps its window open: Esc ends it.
check "list route: the new copy finished its update run and said so in a box of its own" test "$caption" = "new_qrv-i"
if [ -n "$box_wid" ]; then
  press "$box_wid" Return
fi
dialog=$(xdotool search --onlyvisible --name '^QRV-i ' 2>/dev/null | head -n1 || true)
if [ -n "$dialog" ]; then
  press "$dialog" Escape
fi
check "list route: every Wine process of the prefix ended" prefix_idle 60
check "list route: qrv-i.exe is now the signed Support copy, byte for byte" same "$signed" "$card/qrv-i.exe"
check "list route: no new_qrv-i.exe left" absent "$card/new_qrv-i.exe"
check "list route: no old_qrv-i.exe left" absent "$card/old_qrv-i.exe"
check "list route: the Support copy is on the card" same "$signed" "$card/Support/updater/qrv-i.exe"
check "list route: readme.txt fetched by the new copy" same "$repo/card/readme.txt" "$card/readme.txt"
check "list route: Docs\\guide.bin fetched with its folder" same "$repo/card/Docs/guide.bin" "$card/Docs/guide.bin"
check "list route: ver.dat holds all three records" test "$(stat -c %s "$card/ver.dat" 2>/dev/null || echo 0)" -eq 852
# The old copy's exchanges come first: one list, the Support copy (its size plus the two framing
# bytes), the closing request; then the new copy's list, the two other files and its closing request.
exchanges=$(grep -oE '(update|get)\.php [0-9]+ [0-9]+' "$log" | awk '{ printf "%s:%s ", $1, ($1 == "get.php" ? $3 : "-") }')
support_answer=$(($(stat -c %s "$signed") + 2))
readme_answer=$(($(stat -c %s "$repo/card/readme.txt") + 2))
guide_answer=$(($(stat -c %s "$repo/card/Docs/guide.bin") + 2))
closing_pattern='get.php:[0-9]+'
check "list route: the old copy fetched only the Support copy, the new one the rest" \
  grep -qE "^update.php:- get.php:$support_answer $closing_pattern update.php:- get.php:($guide_answer get.php:$readme_answer|$readme_answer get.php:$guide_answer) $closing_pattern \$" <<<"$exchanges"
stop_server
if [ "$failures" -ne 0 ]; then
  echo "self_replace: server exchanges: $exchanges" >&2
fi

# --- 2. Through the client-update answer: refused copies -----------------------------------------

for variant in unsigned impostor tampered; do
  case $variant in
    unsigned) offered=$exe what="an unsigned copy" ;;
    impostor) offered=$impostor what="a copy signed by another key under the publisher's name" ;;
    tampered) offered=$tampered what="a signed copy changed after signing" ;;
  esac
  new_case "$variant"
  printf 'first file\n' >"$repo/card/readme.txt"
  printf '341' >"$repo/client/version"
  cp "$offered" "$repo/client/qrv-i.exe"
  cp "$signed" "$card/qrv-i.exe"
  start_server
  start_batch
  wait_box 120
  check "$variant: refusing $what is told in a box of the running copy" test "$caption" = "qrv-i"
  check "$variant: the downloaded new_qrv-i.exe is already deleted" absent "$card/new_qrv-i.exe"
  if [ -n "$box_wid" ]; then
    press "$box_wid" Return
  fi
  check "$variant: once the box is acknowledged the batch run closes by itself" ended_within 30 "$wine_pid"
  check "$variant: no Wine process of the prefix is left" prefix_idle 30
  check "$variant: the offered copy was downloaded whole" \
    grep -qE " GET /client/qrv-i.exe 200 $(stat -c %s "$offered") " "$log"
  check "$variant: no second list request, so no new copy ever ran" test "$(requests /script/update.php)" -eq 1
  check "$variant: qrv-i.exe unchanged" same "$signed" "$card/qrv-i.exe"
  check "$variant: no new_qrv-i.exe" absent "$card/new_qrv-i.exe"
  check "$variant: no old_qrv-i.exe" absent "$card/old_qrv-i.exe"
  check "$variant: nothing of the list fetched" absent "$card/readme.txt"
  stop_server
done

e2e_end
