#!/usr/bin/env bash
# qrv-i.exe under Wine + Xvfb behind squid, with the proxy set in the user's Internet settings the
# way Windows' own dialog writes them (`wine reg add`): the per-protocol form that "use the same
# proxy for all protocols" turned off leaves ("http=...;https=..."), and an automatic
# configuration script that names several proxies. The update must go through squid (started
# here) although the bypass list names the server; the entry of the other scheme leads nowhere.
#   tests/e2e/proxy_wine.sh <linux-build> <windows-build>   (builds nothing)
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin proxy_wine "$@"
server_bin="$linux_build/server/qrv-update-server"
exe="$win_build/src/qrv-i.exe"
e2e_need "$server_bin" "$exe"
command -v squid >/dev/null || {
  echo "proxy_wine: squid is missing (bash tools/setup.sh)" >&2
  exit 1
}
e2e_wine "$win_build"
e2e_work

repo="$work/repo"
card="$work/card"
mkdir -p "$repo/card" "$repo/client" "$card"
printf 'through the proxy\n' >"$repo/card/a.txt"
printf '340' >"$repo/client/version"
printf 'secret\n' | "$server_bin" add-device --root "$repo" 12345 >/dev/null
cp "$exe" "$card/qrv-i.exe"
printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
ln -sfn "$card" "$WINEPREFIX/dosdevices/q:"
e2e_serve "$repo" server

# Each server's own word that it holds the port: squid's log line, nginx's pid file (written once
# its sockets are bound).
squid_ready() { grep -q "Accepting HTTP Socket connections.*local=127.0.0.1:$port " "$work/squid/cache.log" 2>/dev/null; }
nginx_ready() { [ -s "$work/nginx/nginx.pid" ]; }

mkdir -p "$work/squid" "$work/nginx/www"
# squid and nginx's worker drop root for users of their own, which must reach their files.
chmod 711 "$work"
chmod 777 "$work/squid"
chmod -R a+rX "$work/nginx"
cat >"$work/squid/template" <<CONF
http_port 127.0.0.1:@PORT@
acl loopback src 127.0.0.1/32
http_access allow loopback
http_access deny all
cache deny all
pid_filename $work/squid/squid.pid
access_log stdio:$work/squid/access.log
cache_log $work/squid/cache.log
cache_store_log none
coredump_dir $work/squid
shutdown_lifetime 0 seconds
CONF
e2e_start_on_free_port squid squid -N -f "$work/squid/squid.conf"
squid_port=$port
dead_port=$(e2e_free_port)

# The configuration script, served by nginx: squid first, then a proxy that is down, then DIRECT.
cat >"$work/nginx/template" <<CONF
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/x-ns-proxy-autoconfig pac; }
  server { listen 127.0.0.1:@PORT@; root $work/nginx/www; }
}
CONF
e2e_start_on_free_port nginx nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;'
pac_port=$port
cat >"$work/nginx/www/proxy.pac" <<PAC
function FindProxyForURL(url, host) {
  return "PROXY 127.0.0.1:$squid_port; PROXY 127.0.0.1:$dead_port; DIRECT";
}
PAC
chmod a+r "$work/nginx/www/proxy.pac"

# The user's "DefaultConnectionSettings" as Internet Options writes it: version, counter, flags
# (1 direct, 2 proxy, 4 configuration script), then the counted proxy, bypass list and script URL.
settings_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
counted() { le32 ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
set_ie_proxy() {
  local flags=$1 proxy=$2 bypass=$3 script=$4
  wine reg add "$settings_key" /v DefaultConnectionSettings /t REG_BINARY /f \
    /d "$(le32 70)$(le32 1)$(le32 "$flags")$(counted "$proxy")$(counted "$bypass")$(counted "$script")$(le32 0)$(le32 0)" \
    >/dev/null 2>&1
}
forget_ie_proxy() { wine reg delete "$settings_key" /v DefaultConnectionSettings /f >/dev/null 2>&1; }
e2e_on_exit forget_ie_proxy

# through_squid: the lines squid logged for the server's scripts so far.
through_squid() { grep -c "http://$address/script/" "$work/squid/access.log" 2>/dev/null || true; }

bypass="127.0.0.1;<local>"
printf 'old' >"$card/a.txt"
set_ie_proxy 3 "https=127.0.0.1:$dead_port;http=127.0.0.1:$squid_port" "$bypass" ""
before=$(through_squid)
check "per-protocol form: the update ends with 0" test "$(e2e_batch_status "$card" "http://$address")" -eq 0
check "per-protocol form: a.txt fetched" cmp -s "$repo/card/a.txt" "$card/a.txt"
check "per-protocol form: the list request went through squid" \
  grep -q "POST http://$address/script/update.php" "$work/squid/access.log"
check "per-protocol form: the file request went through squid" \
  grep -q "POST http://$address/script/get.php" "$work/squid/access.log"
check "per-protocol form: squid carried every request the server saw" \
  test $(($(through_squid) - before)) -eq "$(grep -c '/script/' "$work/server.err")"

printf 'old' >"$card/a.txt"
rm -f "$card/ver.dat"
set_ie_proxy 5 "" "$bypass" "http://127.0.0.1:$pac_port/proxy.pac"
before=$(through_squid)
check "configuration script: the update ends with 0" test "$(e2e_batch_status "$card" "http://$address")" -eq 0
check "configuration script: a.txt fetched" cmp -s "$repo/card/a.txt" "$card/a.txt"
check "configuration script: the script was fetched" grep -q 'GET /proxy.pac' "$work/nginx/access.log"
check "configuration script: the requests went through squid" test $(($(through_squid) - before)) -ge 3

# The http entry leads to a proxy that is down: the run cannot connect, and nothing reaches squid.
printf 'old' >"$card/a.txt"
set_ie_proxy 3 "http=127.0.0.1:$dead_port;https=127.0.0.1:$squid_port" "$bypass" ""
before=$(through_squid)
check "http entry down: exit status 2" test "$(e2e_batch_status "$card" "http://$address")" -eq 2
check "http entry down: squid saw nothing" test "$(through_squid)" -eq "$before"
check "http entry down: a.txt untouched" test "$(cat "$card/a.txt")" = old

e2e_end
