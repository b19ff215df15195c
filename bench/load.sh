#!/usr/bin/env bash
# Load on the reference server, on 127.0.0.1 only, bounded in time; prints figures and never
# fails on one:
#   (a) requests/s on one keep-alive connection and on a new connection each (a small file);
#   (b) a normal client's answer time while 500 idle and 16 trickling connections are held
#       (they come from 127.0.0.2, as from another host);
#   (c) 200 x 1 MiB over one keep-alive connection, against nginx-light serving the same files,
#       both on 127.0.0.1 (best of 3 each), and the same through nginx in front of the server
#       with server/nginx-front.conf.
# Settings (environment): QRV_LOAD_BUILD build folder (default build), QRV_LOAD_SECONDS the
# length of each rate run (3).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_LOAD_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds=${QRV_LOAD_SECONDS:-3}
work=$build/load-work
serial=12345
password=load

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-update-server qrv-load >/dev/null
load=$build/bench/qrv-load
server_bin=$build/server/qrv-update-server
command -v nginx >/dev/null || { echo "nginx is missing: bash tools/setup.sh"; exit 1; }

rm -rf "$work"
mkdir -p "$work/repo/card" "$work/nginx"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

head -c 100 /dev/zero >"$work/repo/card/0-small.txt"
for i in $(seq 0 199); do
  head -c 1048576 /dev/urandom >"$work/repo/card/$(printf 'f%03d.bin' "$i")"
done
echo "$password" | "$server_bin" add-device --root "$work/repo" "$serial" 2>/dev/null

# Starts the server on a free port; sets `address`.
start_server() {
  "$server_bin" serve --root "$work/repo" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  address=
  for _ in $(seq 300); do
    address=$(sed -n 's/^listening on //p' "$work/server.out" | head -n1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "the server did not start"; cat "$work/server.log"; exit 1; }
}

# Runs nginx with CONFIG (its @PORT@, @ROOT@, @UPSTREAM@ and @WORK@ filled in) on a free port;
# sets `nginx_address`.
start_nginx() {
  local config=$1 port
  port=$("$load" free-port)
  sed -e "s|@PORT@|$port|g" -e "s|@ROOT@|$work/repo|g" -e "s|@UPSTREAM@|${address:-}|g" \
      -e "s|@WORK@|$work/nginx|g" "$config" >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
  pids+=($!)
  nginx_address=127.0.0.1:$port
  for _ in $(seq 100); do
    "$load" fetch "$nginx_address" - - /card/0-small.txt 1 >/dev/null 2>&1 && return 0
    "$load" fetch "$nginx_address" "$serial" "$password" 0 1 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nginx did not start"; cat "$work/nginx/stderr"; exit 1
}

stop_last() {
  local pid=${pids[-1]}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}

best_of_3() {
  local best=
  for _ in 1 2 3; do
    local t
    t=$("$@" | awk '{print $1}')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "$best"
}

start_server
echo "== (a) request rate, $seconds s each"
"$load" rate "$address" "$serial" "$password" "$seconds"
echo "== (b) under siege"
"$load" siege "$address" "$serial" "$password" 500 16 20
echo "== (c) 200 x 1 MiB over one keep-alive connection (best of 3)"
server_s=$(best_of_3 "$load" fetch "$address" "$serial" "$password" 1 200)

start_nginx "$root/bench/nginx-files.conf"
nginx_s=$(best_of_3 "$load" fetch "$nginx_address" - - "/card/f%03d.bin" 200)
stop_last
start_nginx "$root/server/nginx-front.conf"
front_s=$(best_of_3 "$load" fetch "$nginx_address" "$serial" "$password" 1 200)
stop_last

printf 'qrv-update-server          %s s\n' "$server_s"
printf 'nginx, the same files      %s s\n' "$nginx_s"
printf 'server behind nginx front  %s s\n' "$front_s"
awk -v s="$server_s" -v n="$nginx_s" 'BEGIN { printf "server / nginx: %.2f x (target: at most 1.10 x)\n", s / n }'
