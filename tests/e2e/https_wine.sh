#!/usr/bin/env bash
# The Windows build over https under Wine + Xvfb, against qrv-update-server on 127.0.0.1 with
# throw-away certificates from the CA the Windows test build carries (build-win/test-tls, made by
# tools/test.sh): the HttpsUnderWine suite of qrv_tests.exe against servers with a good, an
# unknown-CA, a wrong-host and an expired certificate, a plain-HTTP one, a relay that cuts TLS
# mid-file and tinyproxy; then qrv-i.exe itself updates a card over https in batch mode.
#   tests/e2e/https_wine.sh <linux-build> <windows-build>   (builds nothing)
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin https_wine "$@"
server_bin="$linux_build/server/qrv-update-server"
relay_bin="$linux_build/tests/qrv_cut_relay"
exe="$win_build/src/qrv-i.exe"
tests_exe="$win_build/tests/qrv_tests.exe"
certs="$win_build/test-tls"
e2e_need "$server_bin" "$relay_bin" "$exe" "$tests_exe"
if ! grep -qx "QRV_SERVER_CA_FILE:FILEPATH=$certs/ca.pem" "$win_build/CMakeCache.txt"; then
  echo "https_wine: $win_build must be configured with -DQRV_SERVER_CA_FILE=$certs/ca.pem (tools/test.sh does)" >&2
  exit 1
fi
bash "$root/tests/support/make_test_certs.sh" "$certs"

e2e_wine "$win_build"
e2e_work

repo="$work/repo"
mkdir -p "$repo/card/sub" "$repo/client"
# The card the HttpsUnderWine suite expects: the servers publish it as their first release when
# they start, and a release does not follow later edits of card/.
printf 'alpha' >"$repo/card/a.txt"
head -c 300000 /dev/zero | tr '\0' 'Z' >"$repo/card/sub/b.bin"
printf '340' >"$repo/client/version"
printf 'secret\n' | "$server_bin" add-device --root "$repo" 12345 >/dev/null 2>&1

# wait_listening NAME: the port of the server whose output is $work/NAME.out.
wait_listening() {
  local address
  address=$(e2e_listening "$1") || exit 1
  echo "${address##*:}"
}

# serve NAME [CERT [FLAG]]: a server of the repository, with TLS when CERT names a certificate.
serve() {
  local name=$1 tls=()
  [ $# -gt 1 ] && tls=(--tls-cert "$certs/$2.pem" --tls-key "$certs/$2.key")
  e2e_spawn "$server_bin" serve --root "$repo" --listen 127.0.0.1:0 "${tls[@]}" ${3:+"$3"} >"$work/$name.out" \
    2>"$work/$name.err"
}

serve good good
serve unknown-ca unknown-ca
serve wrong-host wrong-host
serve expired expired
serve plain
# The file the cut falls in goes plain from this one: compressed, its 300000 bytes would cross
# the relay whole before the cut.
serve cut-target good --no-forms
good=$(wait_listening good)
e2e_spawn "$relay_bin" "$(wait_listening cut-target)" 150000 >"$work/cut.out" 2>"$work/cut.err"

# tinyproxy on a free port; with other programs taking ports meanwhile, the one picked may be gone
# by the time it binds, so it is started until it answers there. Its log names the CONNECTs.
mkdir -p "$work/tinyproxy"
cat >"$work/tinyproxy/template" <<CONF
Port @PORT@
Listen 127.0.0.1
Timeout 30
Allow 127.0.0.1
ConnectPort $good
LogFile "$work/tinyproxy.log"
LogLevel Connect
CONF
tinyproxy_ready() { kill -0 "$e2e_pid" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
e2e_start_on_free_port tinyproxy tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf"
proxy_port=$port


QRV_TEST_HTTPS_REPO="Z:$(printf '%s' "$repo" | tr / '\\')" \
QRV_TEST_HTTPS_GOOD=$good \
QRV_TEST_HTTPS_UNKNOWN_CA=$(wait_listening unknown-ca) \
QRV_TEST_HTTPS_WRONG_HOST=$(wait_listening wrong-host) \
QRV_TEST_HTTPS_EXPIRED=$(wait_listening expired) \
QRV_TEST_HTTPS_PLAIN=$(wait_listening plain) \
QRV_TEST_HTTPS_CUT=$(wait_listening cut) \
QRV_TEST_HTTPS_PROXY=$proxy_port \
  timeout 300 wine "$tests_exe" --gtest_filter='HttpsUnderWine.*' >"$work/suite.log" 2>&1 || true
sed -n '/^\[==========\] Running/,$p' "$work/suite.log"
check "the HttpsUnderWine suite ran all its 3 tests and passed" \
  grep -q '^\[  PASSED  \] 3 tests' "$work/suite.log"
check "no HttpsUnderWine test was skipped" bash -c "! grep -q SKIPPED '$work/suite.log'"
check "tinyproxy carried the update by CONNECT" grep -q "CONNECT localhost:$good" "$work/tinyproxy.log"
check "no refused server was sent a script request" \
  bash -c "! grep -h '/script/' '$work/unknown-ca.err' '$work/wrong-host.err' '$work/expired.err' '$work/plain.err'"

# qrv-i.exe itself, from the card's own drive. First against the unknown-CA server: the box comes,
# and once it is acknowledged the card and its log are as they were.
card="$work/card"
mkdir -p "$card/logs"
cp "$exe" "$card/qrv-i.exe"
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
printf 'log over https\n' >"$card/logs/run.log"
printf 'old' >"$card/a.txt"
ln -sfn "$card" "$WINEPREFIX/dosdevices/q:"
(cd "$card" && QRV_UPDATE_SERVER="https://localhost:$(wait_listening unknown-ca)" timeout 120 wine 'q:\qrv-i.exe' b \
  >/dev/null 2>&1) &
refused_pid=$!
box=""
for _ in $(seq 1 300); do
  box=$(xdotool search --onlyvisible --name '^qrv-i$' 2>/dev/null | head -n1 || true)
  [ -n "$box" ] && break
  sleep 0.1
done
check "refused server: a message box comes" test -n "$box"
if [ -n "$box" ]; then
  xdotool windowfocus "$box" 2>/dev/null || true
  xdotool key --clearmodifiers Return 2>/dev/null || true
fi
wait "$refused_pid" || true
check "refused server: the card's log stays" test -f "$card/logs/run.log"
check "refused server: a.txt unchanged" test "$(cat "$card/a.txt")" = old
check "refused server: no manifest written" test ! -e "$card/ver.dat"

# Then a batch update over https from the good server.
printf 'Q' >"$repo/card/a.txt"
head -c 200000 /dev/zero | tr '\0' 'W' >"$repo/card/w.bin"
"$server_bin" publish --root "$repo" "$repo/card" >/dev/null
rm -rf "$repo/logs/12345"
(cd "$card" && QRV_UPDATE_SERVER="https://localhost:$good" timeout 120 wine 'q:\qrv-i.exe' b >/dev/null 2>&1) ||
  { echo "https_wine: qrv-i.exe b did not end by itself" >&2; failures=$((failures + 1)); }
check "qrv-i.exe fetched a.txt over https" cmp -s "$repo/card/a.txt" "$card/a.txt"
check "qrv-i.exe fetched w.bin over https" cmp -s "$repo/card/w.bin" "$card/w.bin"
check "qrv-i.exe uploaded the card's log over https" test -f "$repo/logs/12345/run.log"

if [ "$failures" -ne 0 ]; then
  echo "== good server's log" >&2
  cat "$work/good.err" >&2
fi
e2e_end
