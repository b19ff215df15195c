# Sourced by the fleet benches (fleet.sh, chaos.sh, rollout.sh): the processes they start, stopped
# on the way out, a throw-away PostgreSQL 15, server instances, the nginx front and the trees they
# serve. Sourcing it sets `started`, `pg_bin` and the exit trap; the functions want `work` (a
# scratch folder, its trees in $work/trees) and `fleet` (the qrv-fleet binary) when called.
#   ours <pid>                   true while pid is still a child of this script
#   alive <pid>                  ours and not yet ended
#   stop <pid>...                stops those and forgets them
#   forget <pid>...              no longer stopped on exit (they ended, or stop did it)
#   bench_on_exit <function>     one more step of the cleanup (it runs first)
#   elapsed                      seconds since the script started, as "N s"
#   now / since <time>           the time as date +%s.%N / seconds since it, one decimal
#   bench_open_files <n>         raises the open-file limit to n where it can; fails when still below
#   bench_updaters_build         for the benches of real updaters (chaos.sh, rollout.sh): stops unless
#                                nginx and PostgreSQL 15 are there and $devices is at most 240, builds
#                                in $build (sets server_bin, updater, fleet, shim) and raises the
#                                open-file limit for $devices updaters
#   make_tree <dir>              $files random files of $kb KiB in <dir>/Data
#   card_digest <dir>            a card or tree as one digest, pass.ini and ver.dat left out
#   bench_pg_start <name>        PostgreSQL in /tmp/qrv-<name>-pg.*, as an unprivileged user, on a
#                                free loopback port (sets pg_dir, pg_port, pg_options, pg_url);
#                                pg_ctl <args>... then acts on it, as_pg runs a command as its user
#   bench_start_server <label> <out> <log> <command>...  a server in the background, its output
#                                appended to out and log, once it says "listening on" (sets
#                                server_pid and address); stops with "<label> did not start"
#   bench_start_nginx <config> <name> <upstream>...  nginx with that config in $work/<name>, one
#                                upstream `server` line each (sets nginx_pid, nginx_port, nginx_address)
#   bench_nginx_reasons <log> <n>  the n most frequent reasons in an nginx error log, with counts
# The variables it reads (root, build, work, fleet, devices, files, kb) are the caller's, those it
# sets are for the caller.
# shellcheck shell=bash disable=SC2034,SC2154

pg_bin=/usr/lib/postgresql/15/bin
started=$(date +%s)
pids=()
pg_dir=
bench_exit_hooks=()

# An id that ended may name another process now: only our own children are signalled.
ours() { [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$$" ]; }
alive() { ours "$1" && [[ "$(ps -o stat= -p "$1")" != Z* ]]; }
cleanup() {
  local hook pid
  for hook in "${bench_exit_hooks[@]}"; do
    "$hook" || true
  done
  for pid in "${pids[@]}"; do
    ! ours "$pid" || kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$pg_dir" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bench_on_exit() { bench_exit_hooks+=("$1"); }
forget() {
  local kept=() p
  for p in "${pids[@]}"; do
    [[ " $* " == *" $p "* ]] || kept+=("$p")
  done
  pids=("${kept[@]}")
}
stop() {
  local pid
  for pid in "$@"; do
    ! ours "$pid" || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  forget "$@"
}
elapsed() { echo "$(($(date +%s) - started)) s"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

bench_open_files() {
  local want=$1 hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
    ulimit -Hn "$want" 2>/dev/null || true
    hard=$(ulimit -Hn)
  fi
  ulimit -Sn "$hard" 2>/dev/null || ulimit -Sn "$want" 2>/dev/null || true
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$want" ]
}

bench_updaters_build() {
  command -v nginx >/dev/null || { echo "nginx is missing: bash tools/setup.sh"; exit 1; }
  [ -x "$pg_bin/initdb" ] || { echo "PostgreSQL 15 is missing: bash tools/setup.sh"; exit 1; }
  [ "$devices" -le 240 ] || { echo "at most 240 devices: each takes a loopback address 127.0.0.11 on"; exit 1; }
  echo "== building in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
  cmake --build "$build" -j4 --target qrv-update-server qrv-i qrv-fleet qrv-source-address >/dev/null
  server_bin=$build/server/qrv-update-server
  updater=$build/src/qrv-i
  fleet=$build/bench/qrv-fleet
  shim=$build/bench/libqrv-source-address.so
  # Each updater holds up to 6 connections, two each at the front.
  bench_open_files $((8 * devices + 1024)) || true
}

make_tree() {
  local dir=$1 i
  mkdir -p "$dir/Data"
  for i in $(seq 0 $((files - 1))); do
    head -c $((kb * 1024)) /dev/urandom >"$dir/Data/$(printf 'f%04d.bin' "$i")"
  done
}
# The sorted "path md5" lines of every file but the updater's own, as one MD5.
card_digest() {
  (cd "$1" && find . -type f ! -name pass.ini ! -name ver.dat -printf '%P\0' | sort -z | xargs -0 -r md5sum) |
    md5sum | cut -c1-32
}

bench_pg_start() {
  pg_dir=$(mktemp -d "/tmp/qrv-$1-pg.XXXXXX")
  chmod 755 "$pg_dir"
  # PostgreSQL refuses to run as root.
  if [ "$(id -u)" = 0 ]; then
    chown nobody "$pg_dir"
    as_pg() { runuser -u nobody -- "$@"; }
  else
    as_pg() { "$@"; }
  fi
  pg_port=$("$fleet" free-port)
  as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U qrv -A trust >"$pg_dir/initdb.log" 2>&1
  pg_options="-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_dir -c max_connections=300 -c fsync=off"
  pg_ctl -o "$pg_options" start
  as_pg "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U qrv qrv
  pg_url="postgresql://qrv@127.0.0.1:$pg_port/qrv"
}
pg_ctl() { as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w "$@" >/dev/null; }

bench_start_server() {
  local label=$1 out=$2 log=$3 before count
  shift 3
  # Each start adds one "listening on" line to the output: the count tells this one's.
  before=$(grep -c "^listening on" "$out" 2>/dev/null || true)
  "$@" >>"$out" 2>>"$log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 600); do
    count=$(grep -c "^listening on" "$out" 2>/dev/null || true)
    if [ "${count:-0}" -gt "${before:-0}" ]; then
      address=$(sed -n 's/^listening on //p' "$out" | tail -n1)
      return 0
    fi
    alive "$server_pid" || break
    sleep 0.1
  done
  echo "$label did not start"; tail -n 20 "$log"; exit 1
}

bench_start_nginx() {
  local config=$1 name=$2
  shift 2
  mkdir -p "$work/$name"
  nginx_port=$("$fleet" free-port)
  awk -v list="$*" '
    /server @UPSTREAM@/ {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) { line = $0; sub("@UPSTREAM@", a[i], line); print line }
      next
    }
    { print }' "$config" |
    sed -e "s|@PORT@|$nginx_port|g" -e "s|@ROOT@|$work/trees|g" -e "s|@WORK@|$work/$name|g" >"$work/$name/nginx.conf"
  nginx -p "$work/$name" -c "$work/$name/nginx.conf" -g 'daemon off;' 2>"$work/$name/stderr" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_address=127.0.0.1:$nginx_port
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not start"; cat "$work/$name/stderr"; exit 1
}

bench_nginx_reasons() {
  sed -n 's/^[^*]*\*[0-9]* \([^,]*\),.*/\1/p' "$1" 2>/dev/null | sort | uniq -c | sort -rn | head -n "$2" |
    awk '{ c = $1; $1 = ""; printf "%s%s x%d", (NR > 1 ? ";" : ""), $0, c }'
}
