#!/usr/bin/env bash
# qrv-i.exe under Wine + Xvfb against qrv-update-server keeping compressed answers and deltas:
# a card without the file gets it compressed, and plain through an nginx that strips the offer; a
# card holding the earlier release's copy gets a delta, fetched again from its start when the link
# cuts it once, and the whole file in the same run when the stored delta is damaged. Each run ends
# with exit status 0 and the card holding the listed file.
#   tests/e2e/forms_wine.sh <linux-build> <windows-build>   (builds nothing)
set -euo pipefail
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/lib.sh"
e2e_begin forms_wine "$@"
server_bin="$linux_build/server/qrv-update-server"
relay_bin="$linux_build/tests/qrv_cut_relay"
exe="$win_build/src/qrv-i.exe"
e2e_need "$server_bin" "$relay_bin" "$exe"
command -v nginx >/dev/null || { echo "forms_wine: nginx is missing (bash tools/setup.sh)" >&2; exit 1; }
e2e_wine "$win_build"
e2e_work

# A parts table, every 50th row revised in the second release.
rows() {
  awk -v every="$1" 'BEGIN { for (i = 0; i < 20000; i++) printf "%d;part %d;%s\n", i, (i * 7919) % 100003,
    (every > 0 && i % every == 7) ? "revised" : "stock" }'
}
repo="$work/repo"
mkdir -p "$repo/r1" "$repo/r2" "$repo/client"
rows 0 >"$repo/r1/rows.txt"
rows 50 >"$repo/r2/rows.txt"
printf '340' >"$repo/client/version"
printf 'secret\n' | "$server_bin" add-device --root "$repo" 12345 >/dev/null 2>&1
"$server_bin" publish --root "$repo" "$repo/r1" >/dev/null
"$server_bin" publish --root "$repo" "$repo/r2" >/dev/null
delta=$(find "$repo/objects" -name '*.delta-*' | head -n1)
compressed="${delta%.delta-*}.zst"
check "publish kept a delta and the compressed answer" test -s "$delta" -a -s "$compressed"
delta_bytes=$(stat -c %s "$delta")
compressed_bytes=$(stat -c %s "$compressed")
plain_bytes=$(($(stat -c %s "$repo/r2/rows.txt") + 2))

e2e_serve "$repo" server
server_port=${address##*:}

# nginx before the server, dropping the updater's Accept-Encoding on the way; its pid file is its
# word that it holds the port.
nginx_ready() { [ -s "$work/nginx/nginx.pid" ]; }
mkdir -p "$work/nginx"
cat >"$work/nginx/template" <<EOF
worker_processes 1;
user root;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:@PORT@;
    location / {
      proxy_pass http://127.0.0.1:$server_port;
      proxy_http_version 1.1;
      proxy_set_header Accept-Encoding "";
      proxy_buffering off;
    }
  }
}
EOF
e2e_start_on_free_port nginx nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;'
nginx_port=$port

# Past the list answer and into the delta's answer, whichever connection carries it.
e2e_spawn "$relay_bin" "$server_port" 1000 once >"$work/relay.out" 2>"$work/relay.err"
relay_address=$(e2e_listening relay)
relay_port=${relay_address##*:}

card="$work/card"
drive="$WINEPREFIX/dosdevices/q:"
# run CARD-HOLDS-OLD PORT: a fresh card (holding release 1's rows or nothing) updated through PORT;
# prints the exit status, then the bytes of each file answer the server logged for it.
run() {
  local before status=0
  rm -rf "$card"
  mkdir -p "$card"
  cp "$exe" "$card/qrv-i.exe"
  printf 'serial=12345\r\npass=secret\r\n' >"$card/pass.ini"
  [ "$1" = old ] && cp "$repo/r1/rows.txt" "$card/rows.txt"
  ln -sfn "$card" "$drive"
  before=$(wc -l <"$work/server.err")
  (cd "$card" && QRV_UPDATE_SERVER="http://127.0.0.1:$2" timeout 120 wine 'q:\qrv-i.exe' b >/dev/null 2>&1) ||
    status=$?
  # The closing request's answer (2 bytes, f=-1) is left out.
  echo "$status" $(tail -n +"$((before + 1))" "$work/server.err" |
    sed -n 's/.*POST \/script\/get\.php 200 \([0-9]*\) .*/\1/p' | grep -vx 2 || true)
}
rows_ok() { cmp -s "$repo/r2/rows.txt" "$card/rows.txt"; }

read -r status sent <<<"$(run none "$server_port")"
check "no copy on the card: exit status 0, the rows installed" test "$status" = 0 -a -n "$(rows_ok && echo y)"
check "no copy on the card: the compressed answer came ($sent, stored $compressed_bytes)" test "$sent" = "$compressed_bytes"

read -r status sent <<<"$(run none "$nginx_port")"
check "through nginx stripping the offer: exit status 0, the rows installed" test "$status" = 0 -a -n "$(rows_ok && echo y)"
check "through nginx stripping the offer: the plain answer came ($sent, plain $plain_bytes)" test "$sent" = "$plain_bytes"

read -r status sent <<<"$(run old "$server_port")"
check "release 1's copy on the card: exit status 0, the rows rebuilt" test "$status" = 0 -a -n "$(rows_ok && echo y)"
check "release 1's copy on the card: the delta came ($sent, stored $delta_bytes)" test "$sent" = "$delta_bytes"

read -r status sent <<<"$(run old "$relay_port")"
check "a delta cut once: exit status 0, the rows rebuilt" test "$status" = 0 -a -n "$(rows_ok && echo y)"
# The cut answer is logged with what the relay took of it; the second is the whole delta again.
read -r first second rest <<<"$sent"
check "a delta cut once: asked again from its start, the whole delta ($sent)" \
  test -z "$rest" -a "${first:-0}" -le "$delta_bytes" -a "${second:-}" = "$delta_bytes"

# Damaged on the server: the rebuild's checksum refuses it, and the whole file follows.
python3 - "$delta" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0x55
open(path, "wb").write(bytes(data))
EOF
read -r status sent <<<"$(run old "$server_port")"
check "a damaged delta: exit status 0, the rows installed" test "$status" = 0 -a -n "$(rows_ok && echo y)"
check "a damaged delta: the delta, then the compressed whole ($sent)" test "$sent" = "$delta_bytes $compressed_bytes"

e2e_end
