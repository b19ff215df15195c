#!/usr/bin/env bash
# A fleet of devices against the reference server, on 127.0.0.1 only, bounded in time; prints
# each figure beside its anchor and never fails on one:
#   (a) files/s and p99 of file answers at 10, 100 and 500 devices, the server against nginx
#       serving the same files (each device: one thread, one keep-alive connection, its own
#       loopback address; every answer checked as the updater checks it, plus size and MD5);
#   (b) 500 devices through nginx in front (server/nginx-front.conf) of one and of two
#       instances: errors (anchor: none) and files/s;
#   (c) a burst of 500 known devices logging in at once, just after the server started and once
#       more right after: p50/p99/max against the 2 s target;
#   (d) a release published while 50 devices update: every card must end as exactly one
#       release, none mixed, none failed;
#   (e) a rolling restart (SIGTERM, start again) of one of two instances behind the nginx
#       front while 100 devices update: failed devices (anchor: none).
# What the server in this tree cannot do yet (releases, device import, a database, a trusted
# front address) is detected from its usage text; the figures that need it print
# "not available", or say what the run had to do without it.
# Settings (environment): QRV_FLEET_BUILD build folder (default build), QRV_FLEET_FILES files in
# the release (200), QRV_FLEET_KB their size in KiB (50), QRV_FLEET_SIZES ("10 100 500"),
# QRV_FLEET_BIG devices of (b) and (c) (500), QRV_FLEET_PUBLISH devices of (d) (50),
# QRV_FLEET_ROLLING devices of (e) (100),
# QRV_FLEET_DATABASE postgresql (default, when the server takes --database) or none,
# QRV_FLEET_SERVER_BIN another qrv-update-server to measure (default: the build's).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_FLEET_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
files=${QRV_FLEET_FILES:-200}
kb=${QRV_FLEET_KB:-50}
sizes=${QRV_FLEET_SIZES:-10 100 500}
big=${QRV_FLEET_BIG:-500}
publish_devices=${QRV_FLEET_PUBLISH:-50}
rolling_devices=${QRV_FLEET_ROLLING:-100}
database=${QRV_FLEET_DATABASE:-postgresql}
work=$build/fleet-work
# shellcheck source=bench/fleet_lib.sh
source "$root/bench/fleet_lib.sh"

command -v nginx >/dev/null || { echo "nginx is missing: bash tools/setup.sh"; exit 1; }
echo "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-update-server qrv-fleet >/dev/null
fleet=$build/bench/qrv-fleet
server_bin=${QRV_FLEET_SERVER_BIN:-$build/server/qrv-update-server}

# Every device holds a connection in the client, the server and nginx (two there).
want_files=$((4 * big + 1024))
bench_open_files "$want_files" || echo "note: ulimit -n is $(ulimit -n), below the $want_files that $big devices need"

rm -rf "$work"
# card/ is there even when releases are published: a server may want the folder.
mkdir -p "$work/repo/card" "$work/trees"

# Bounds one fleet run so a stuck server cannot hold the script.
run_fleet() { timeout 300 "$fleet" "$@" || echo "result failed=run rc=$?"; }
field() { sed -n "s/^result .* $1=\([^ ]*\).*/\1/p;s/^result $1=\([^ ]*\).*/\1/p" <<<"$2" | head -n1; }
errors_of() { sed -n 's/^errors: //p' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

usage=$("$server_bin" 2>&1 || true)
has() { grep -q -- "$1" <<<"$usage"; }
echo "== machine: $(nproc) cores, load average$(uptime | sed 's/.*load average//')"

# --- the release trees, the repository and the devices ---
# The card digest qrv-fleet writes: MD5 of the sorted lines "NAME<TAB>md5\n", NAME with `\`.
tree_digest() {
  (cd "$1" && find . -type f -printf '%P\0' | xargs -0 md5sum) |
    awk '{ name = substr($0, 35); gsub("/", "\\", name); printf "%s\t%s\n", name, $1 }' |
    sort | md5sum | cut -c1-32
}
make_tree "$work/trees/a"
make_tree "$work/trees/b"
digest_a=$(tree_digest "$work/trees/a")
digest_b=$(tree_digest "$work/trees/b")
# The anchor's list: the same files as nginx serves them, `path size md5`.
(cd "$work/trees" && find a -type f -printf '%p %s\n' | sort >"$work/sizes.txt" &&
  find a -type f -print0 | xargs -0 md5sum | awk '{ print substr($0, 35), $1 }' | sort >"$work/sums.txt")
join "$work/sizes.txt" "$work/sums.txt" >"$work/list.txt"
echo "== two release trees of $files files made ($(elapsed))"

devices=$big
for n in $sizes $publish_devices $rolling_devices; do [ "$n" -gt "$devices" ] && devices=$n; done
# What pass.ini carries: a serial of at most 9 bytes, a password of at most 19.
for i in $(seq 1 "$devices"); do
  printf 'f%05d,pw-%05d-%s\n' "$i" "$i" "$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
done >"$work/devices.csv"

# PostgreSQL in a folder of its own, as an unprivileged user, on a free loopback port.
db_args=()
if has "--database" && [ "$database" = postgresql ]; then
  if [ -x "$pg_bin/initdb" ]; then
    bench_pg_start fleet
    db_args=(--database "$pg_url")
    echo "== PostgreSQL 15 on 127.0.0.1:$pg_port (fsync off)"
  else
    echo "== PostgreSQL: not available ($pg_bin missing); the server's own store is used"
  fi
else
  echo "== PostgreSQL: not available (the server has no --database, or QRV_FLEET_DATABASE=none)"
fi

# Runs an administration command on the repository and the database, when one runs; a command
# that does not take --database (usage error, status 2) is run again without it.
admin() {
  local command=$1 rc=0
  shift
  "$server_bin" "$command" --root "$work/repo" "${db_args[@]}" "$@" || rc=$?
  if [ "$rc" = 2 ] && [ ${#db_args[@]} -gt 0 ]; then
    "$server_bin" "$command" --root "$work/repo" "$@" || rc=$?
  fi
  return "$rc"
}

t0=$(date +%s.%N)
if has "import-devices"; then
  admin import-devices "$work/devices.csv" >"$work/import.log" 2>&1 || { echo "import-devices failed"; cat "$work/import.log"; exit 1; }
  how="import-devices"
else
  cut -d, -f1,2 "$work/devices.csv" | tr ',' ' ' |
    xargs -P "$(nproc)" -n 2 sh -c 'echo "$3" | "$0" add-device --root "$1" "$2" 2>/dev/null' \
      "$server_bin" "$work/repo" 2>/dev/null
  how="add-device, one process per device (no import-devices)"
  # The same with the database, when the server would take one.
  [ ${#db_args[@]} -eq 0 ] || echo "note: add-device was run without --database"
fi
printf '== %d devices registered in %.1f s by %s\n' "$devices" "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')" "$how"

release_a=
if has "publish"; then
  release_a=$(admin publish "$work/trees/a" 2>"$work/publish-a.log" | tail -n1) ||
    { echo "publish failed"; tail -n 20 "$work/publish-a.log"; exit 1; }
  echo "== release A published: $release_a"
else
  cp -r "$work/trees/a/." "$work/repo/card/"
  echo "== releases: not available (no publish command); the tree is the repository's card/"
fi

# --- servers and nginx ---
front_args=()
has "--front-address" && front_args=(--front-address 127.0.0.1)

# Starts a server instance on $listen_at (default: a free port); sets `address` and `server_pid`.
start_server() {
  local name=$1
  shift
  bench_start_server "the server" "$work/$name.out" "$work/$name.log" \
    "$server_bin" serve --root "$work/repo" "${db_args[@]}" --listen "${listen_at:-127.0.0.1:0}" "$@"
}

# --- (a) files/s against nginx ---
echo "== (a) $files files of $kb KiB per device: server alone against nginx serving the same files ($(elapsed))"
echo "   (files/s over the file phase, once every device has logged in; each device its own loopback address)"
bench_start_nginx "$root/bench/nginx-fleet-files.conf" files
static_pid=$nginx_pid static_address=$nginx_address
start_server plain
plain_pid=$server_pid plain_address=$address
printf '%8s  %12s %12s %6s  %10s %10s  %s\n' devices "server f/s" "nginx f/s" ratio "server p99" "nginx p99" "server errors / logins p99"
declare -A nginx_fps nginx_p99
for n in $sizes; do
  # Small fleets fetch their list several times over, so each side answers at least 20,000 files.
  rounds=$(((20000 + n * files - 1) / (n * files)))
  s=$(run_fleet static "$static_address" "$work/list.txt" "$n" --rounds "$rounds")
  d=$(run_fleet devices "$plain_address" "$work/devices.csv" "$n" --rounds "$rounds")
  nginx_fps[$n]=$(field files_per_s "$s")
  nginx_p99[$n]=$(field p99_ms "$s")
  printf '%8s  %12s %12s %6s  %8s ms %7s ms  %s; login p99 %s ms\n' "$n" "$(field files_per_s "$d")" "${nginx_fps[$n]}" \
    "$(ratio "$(field files_per_s "$d")" "${nginx_fps[$n]}")" "$(field p99_ms "$d")" "${nginx_p99[$n]}" \
    "$(errors_of "$d")" "$(field login_p99_ms "$d")"
  [ "$(errors_of "$s")" = none ] || echo "          nginx errors: $(errors_of "$s")"
done
echo "          target: server / nginx at least 0.80 at 100 and 500 devices"
if [ -z "${nginx_fps[$big]:-}" ]; then
  s=$(run_fleet static "$static_address" "$work/list.txt" "$big")
  nginx_fps[$big]=$(field files_per_s "$s")
  nginx_p99[$big]=$(field p99_ms "$s")
fi
stop "$plain_pid"

# --- (b) through nginx in front ---
echo "== (b) $big devices through nginx in front (server/nginx-front.conf) ($(elapsed))"
if [ ${#front_args[@]} -eq 0 ]; then
  echo "   note: the server has no --front-address; nginx's connections count against its per-address limit"
fi
for count in 1 2; do
  addresses=() instance_pids=()
  for i in $(seq 1 "$count"); do
    start_server "front$count-$i" "${front_args[@]}"
    addresses+=("$address") instance_pids+=("$server_pid")
  done
  bench_start_nginx "$root/server/nginx-front.conf" "front$count" "${addresses[@]}"
  d=$(run_fleet devices "$nginx_address" "$work/devices.csv" "$big")
  printf '   %d instance(s): %s of %s devices failed; errors: %s; %s files/s (nginx alone: %s, ratio %s), p99 %s ms\n' \
    "$count" "$(field failed "$d")" "$big" "$(errors_of "$d")" "$(field files_per_s "$d")" "${nginx_fps[$big]}" \
    "$(ratio "$(field files_per_s "$d")" "${nginx_fps[$big]}")" "$(field p99_ms "$d")"
  reasons=$(bench_nginx_reasons "$work/front$count/error.log" 2)
  [ -z "$reasons" ] || echo "      nginx's error log:$reasons"
  stop "$nginx_pid" "${instance_pids[@]}"
done
has "--database" || echo "   note: the server has no --database; each instance keeps its own sessions"
echo "   target: no error with one and with two instances"

# --- (c) login burst ---
echo "== (c) login burst of $big known devices ($(elapsed))"
start_server burst
b=$(run_fleet burst "$address" "$work/devices.csv" "$big" --timeout-s 120)
printf '   first logins since the server started: p50 %s ms, p99 %s ms, max %s ms; errors: %s\n' \
  "$(field p50_ms "$b")" "$(field p99_ms "$b")" "$(field max_ms "$b")" "$(errors_of "$b")"
b=$(run_fleet burst "$address" "$work/devices.csv" "$big" --timeout-s 120)
printf '   the same devices again:                 p50 %s ms, p99 %s ms, max %s ms; errors: %s\n' \
  "$(field p50_ms "$b")" "$(field p99_ms "$b")" "$(field max_ms "$b")" "$(errors_of "$b")"
echo "   target: p99 at most 2000 ms"

# --- (d) a new release while devices update ---
echo "== (d) a new release while $publish_devices devices update ($(elapsed))"
# Devices start spread over 8 s and pause 5 ms per file; the new release is made 1 s in, so it
# lands mid-update for some and before the login of others.
cards=$work/cards.txt
timeout 120 "$fleet" devices "$address" "$work/devices.csv" "$publish_devices" --stagger-ms 8000 --delay-ms 5 \
  --cards "$cards" >"$work/publish-fleet.out" &
fleet_pid=$!
pids+=("$fleet_pid")
sleep 1
t0=$(date +%s.%N)
if has "publish"; then
  release_b=$(admin publish "$work/trees/b" 2>"$work/publish-b.log" | tail -n1) || release_b="failed"
  how="release B ($release_b) published 1 s in, in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
else
  # What an operator can do today: copy the new tree over card/ while the server runs.
  cp -r "$work/trees/b/." "$work/repo/card/"
  how="publish not available; the new tree copied over card/ 1 s in, as an operator can today"
fi
wait "$fleet_pid" || true
forget "$fleet_pid"
awk -v a="$digest_a" -v b="$digest_b" '
  $2 != "ok" { failed++; kind[$2]++; next }
  $3 == a { on_a++; next }
  $3 == b { on_b++; next }
  { mixed++ }
  END {
    printf "   cards: %d release A, %d release B, %d mixed, %d failed", on_a, on_b, mixed, failed
    for (k in kind) printf " [%s x%d]", k, kind[k]
    printf "\n"
  }' "$cards"
echo "   ($how; target: every card exactly one release, none mixed, none failed)"
stop "$server_pid"

# --- (e) rolling restart ---
echo "== (e) restart of one of two instances behind nginx while $rolling_devices devices update ($(elapsed))"
ports=() instance_pids=()
for i in 1 2; do
  listen_at=127.0.0.1:$("$fleet" free-port) start_server "roll-$i" "${front_args[@]}"
  ports+=("${address##*:}") instance_pids+=("$server_pid")
done
bench_start_nginx "$root/server/nginx-front.conf" roll "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}"
timeout 180 "$fleet" devices "$nginx_address" "$work/devices.csv" "$rolling_devices" --stagger-ms 3000 \
  --delay-ms 5 >"$work/rolling-fleet.out" &
fleet_pid=$!
pids+=("$fleet_pid")
sleep 1
for i in 0; do
  t0=$(date +%s.%N)
  pid=${instance_pids[$i]}
  kill -TERM "$pid" 2>/dev/null || true
  # A bounded wait for the instance to finish its answers in flight; then it is killed.
  for _ in $(seq 300); do alive "$pid" || break; sleep 0.1; done
  ! alive "$pid" || echo "   instance $((i + 1)) still ran 30 s after SIGTERM"
  stop "$pid"
  stopped=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  listen_at=127.0.0.1:${ports[$i]} start_server "roll-$((i + 1))-again" "${front_args[@]}"
  instance_pids[$i]=$server_pid
  echo "   instance $((i + 1)) stopped in $stopped s and started again"
done
wait "$fleet_pid" || true
forget "$fleet_pid"
r=$(cat "$work/rolling-fleet.out")
printf '   %s of %s devices failed; errors: %s\n' "$(field failed "$r")" "$rolling_devices" "$(errors_of "$r")"
reasons=$(bench_nginx_reasons "$work/roll/error.log" 2)
[ -z "$reasons" ] || echo "      nginx's error log:$reasons"
echo "   target: none failed"
stop "$nginx_pid" "${instance_pids[@]}"
echo "== done in $(elapsed); load average$(uptime | sed 's/.*load average//')"
