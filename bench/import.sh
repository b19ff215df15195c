#!/usr/bin/env bash
# Bulk device import, on SQLite in a fresh root and on a PostgreSQL server started (and stopped)
# here on 127.0.0.1; prints each time beside its target and never fails on one:
#   (a) devices with passwords, hashed on every core (target: 10,000 in at most 300 s on two);
#   (b) devices with stored hashes, taken as given (target: 100,000 in at most 30 s).
# Settings (environment): QRV_IMPORT_BUILD build folder (default build), QRV_IMPORT_PASSWORDS
# (10000) and QRV_IMPORT_HASHES (100000) the number of lines of each file.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_IMPORT_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
passwords=${QRV_IMPORT_PASSWORDS:-10000}
hashes=${QRV_IMPORT_HASHES:-100000}
work=$build/import-work

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-update-server >/dev/null
server_bin=$build/server/qrv-update-server
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -x "$pg_bin/initdb" ] || { echo "PostgreSQL is missing: bash tools/setup.sh"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
# PostgreSQL refuses to run as root: then its folder and programs belong to the postgres user.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
fi
pg_started=0
cleanup() {
  if [ "$pg_started" -eq 1 ]; then
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

awk -v n="$passwords" 'BEGIN { for (i = 0; i < n; i++) printf "P%06d,pw-%d-%d\n", i, i, i * 7919 }' \
  >"$work/passwords.csv"
# Well-formed records with distinct random salts and hashes: the import checks their form only.
awk -v n="$hashes" 'BEGIN {
  srand(18)
  for (i = 0; i < n; i++) {
    salt = ""; hash = ""
    for (j = 0; j < 4; j++) salt = salt sprintf("%08x", int(rand() * 4294967296))
    for (j = 0; j < 8; j++) hash = hash sprintf("%08x", int(rand() * 4294967296))
    printf "H%06d,pbkdf2-sha256$100000$%s$%s\n", i, salt, hash
  }
}' >"$work/hashes.csv"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo 55432)
mkdir -p "$work/pg"
[ "${#as_pg[@]}" -gt 0 ] && chown postgres: "$work/pg"
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U qrv -A trust -E UTF8 --no-sync >"$work/pg-init.log" 2>&1
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=''" start >/dev/null
pg_started=1
url_base="postgresql://qrv@127.0.0.1:$port"

# import <label> <csv> <lines> <anchor> <database or empty>
import() {
  local label=$1 csv=$2 lines=$3 anchor=$4 database=$5 dir args=()
  dir=$(mktemp -d "$work/root-XXXXXX")
  if [ -n "$database" ]; then
    "${as_pg[@]}" "$pg_bin/psql" -q -d "$url_base/postgres" -c "CREATE DATABASE $database" >/dev/null
    args=(--database "$url_base/$database")
  fi
  local TIMEFORMAT='%R %U %S' times
  # The import's CPU seconds too: on a machine shared with other work, wall time alone misleads.
  times=$( { time "$server_bin" import-devices --root "$dir" "${args[@]}" "$csv" >"$work/$database$label.out" 2>&1; } 2>&1 ) || true
  awk -v t="$times" -v l="$label" -v n="$lines" -v a="$anchor" -v r="$(tail -n1 "$work/$database$label.out")" \
    'BEGIN { split(t, x, " "); printf "  %-26s %6d lines %7.1f s  %7.0f lines/s  %7.1f CPU s  (target: %s)\n    %s\n", l, n, x[1], n / x[1], x[2] + x[3], a, r }'
}

echo "import-devices, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the start:"
import "SQLite, passwords" "$work/passwords.csv" "$passwords" "10,000 in <= 300 s" ""
import "SQLite, stored hashes" "$work/hashes.csv" "$hashes" "100,000 in <= 30 s" ""
import "PostgreSQL, passwords" "$work/passwords.csv" "$passwords" "10,000 in <= 300 s" qrv_import_passwords
import "PostgreSQL, stored hashes" "$work/hashes.csv" "$hashes" "100,000 in <= 30 s" qrv_import_hashes
