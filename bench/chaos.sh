#!/usr/bin/env bash
# The faults a fleet meets, on 127.0.0.1 only and bounded in time: 100 real Linux `qrv-i b`
# updaters on empty cards, each from a loopback address of its own (127.0.0.11 on), through
# nginx (server/nginx-front.conf) to two instances on one PostgreSQL, once per fault:
#   none, kill -9 of an instance, PostgreSQL restarted (pg_ctl restart -m fast), PostgreSQL down
#   for 20 s, a release published, nginx reloaded, a rolling restart of both instances, and two
#   instances on SQLite with a publish and a make-current from another process.
# A fault lands 30 % into the time the no-fault run took. Per fault it prints the cards exact (one
# release, whole), mixed (the updater said done, the card is no one release) and failed (the
# updater's exit status not 0), from that first run with no rerun, and the time to the last
# updater's end beside the no-fault run. It reports figures and never fails on one. Each updater
# leaves from its own address through bench/source_address.c, preloaded: the updater itself and
# what it sends are unchanged.
# Settings (environment): QRV_CHAOS_BUILD build folder (build), QRV_CHAOS_DEVICES (100),
# QRV_CHAOS_FILES files per release (160), QRV_CHAOS_KB their size in KiB (128),
# QRV_CHAOS_FAULTS the faults to run, by name (all), QRV_CHAOS_RUN_S bound on one run (300),
# QRV_CHAOS_STAGGER_MS the spread of the updaters' starts (5000), so that a fault meets some
# updaters mid-run and others at their login.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_CHAOS_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
devices=${QRV_CHAOS_DEVICES:-100}
files=${QRV_CHAOS_FILES:-160}
kb=${QRV_CHAOS_KB:-128}
run_bound=${QRV_CHAOS_RUN_S:-300}
stagger_ms=${QRV_CHAOS_STAGGER_MS:-5000}
faults=${QRV_CHAOS_FAULTS:-none kill-9 pg-restart pg-down-20s publish nginx-reload rolling-restart sqlite-publish}
work=$build/chaos-work
# shellcheck source=bench/fleet_lib.sh
source "$root/bench/fleet_lib.sh"

bench_updaters_build

rm -rf "$work"
mkdir -p "$work/trees"

# --- releases and devices ---
for t in a b c; do make_tree "$work/trees/$t"; done
declare -A release_of
for t in a b c; do release_of[$(card_digest "$work/trees/$t")]=$t; done
for i in $(seq 1 "$devices"); do
  printf 'c%05d,pw-%05d\n' "$i" "$i"
done >"$work/devices.csv"
echo "== $devices devices, three release trees of $files files of $kb KiB ($(elapsed))"

bench_pg_start chaos
echo "== PostgreSQL 15 on 127.0.0.1:$pg_port (fsync off)"

# One repository per store; `store` says which the commands and instances use.
admin() {
  local command=$1
  shift
  if [ "$store" = postgresql ]; then
    "$server_bin" "$command" --root "$work/repo-$store" --database "$pg_url" "$@"
  else
    "$server_bin" "$command" --root "$work/repo-$store" "$@"
  fi
}
for store in postgresql sqlite; do
  mkdir -p "$work/repo-$store"
  admin import-devices "$work/devices.csv" >"$work/import-$store.log" 2>&1 ||
    { echo "import-devices failed"; cat "$work/import-$store.log"; exit 1; }
  admin publish "$work/trees/a" >"$work/publish-$store-a.log" 2>&1 ||
    { echo "publish failed"; cat "$work/publish-$store-a.log"; exit 1; }
done
echo "== devices imported and release a published on both stores ($(elapsed))"

# --- two instances and the front ---
ports=("$("$fleet" free-port)" "$("$fleet" free-port)")
instance_pids=("" "")
start_instance() {
  local i=$1
  local args=(serve --root "$work/repo-$store" --listen "127.0.0.1:${ports[$1]}" --front-address 127.0.0.1)
  [ "$store" = sqlite ] || args+=(--database "$pg_url")
  bench_start_server "instance $i" "$work/instance-$store-$i.out" "$work/instance-$store-$i.log" "$server_bin" "${args[@]}"
  instance_pids[$i]=$server_pid
}
stop_instance() {
  local pid=${instance_pids[$1]}
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 300); do alive "$pid" || break; sleep 0.1; done
  stop "$pid"
}

bench_start_nginx "$root/server/nginx-front.conf" front "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}"
front_port=$nginx_port

# --- one run of the fleet ---
# Every updater on an empty card of its own, their starts spread over the stagger; wait_fleet sets
# `run_s` once the last has ended. Each card's exit status is left beside it (cardN.status).
start_fleet() {
  local name=$1 i card
  rm -rf "$work/run-$name"
  mkdir -p "$work/run-$name"
  fleet_pids=()
  fleet_t0=$(now)
  for i in $(seq 1 "$devices"); do
    card=$work/run-$name/card$i
    mkdir -p "$card"
    printf 'serial=c%05d\npass=pw-%05d\n' "$i" "$i" >"$card/pass.ini"
    (
      cd "$card"
      sleep "$(awk -v i="$i" -v n="$devices" -v s="$stagger_ms" 'BEGIN { printf "%.3f", (i - 1) * s / n / 1000 }')"
      rc=0
      LD_PRELOAD=$shim QRV_SOURCE_ADDRESS=127.0.0.$((10 + i)) QRV_UPDATE_SERVER=http://127.0.0.1:$front_port \
        timeout "$run_bound" "$updater" b </dev/null >"$card.out" 2>&1 || rc=$?
      echo "$rc" >"$card.status"
    ) &
    fleet_pids+=("$!")
  done
  pids+=("${fleet_pids[@]}")
}
wait_fleet() {
  local pid
  for pid in "${fleet_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  forget "${fleet_pids[@]}"
  run_s=$(since "$fleet_t0")
}
# "exact mixed failed [exit statuses] releases" of a run.
verdict() {
  local name=$1 i rc digest exact=0 mixed=0 failed=0
  declare -A codes=() seen=()
  for i in $(seq 1 "$devices"); do
    rc=$(cat "$work/run-$name/card$i.status" 2>/dev/null || echo none)
    if [ "$rc" != 0 ]; then
      failed=$((failed + 1))
      codes[$rc]=$((${codes[$rc]:-0} + 1))
      continue
    fi
    digest=$(card_digest "$work/run-$name/card$i")
    if [ -n "${release_of[$digest]:-}" ]; then
      exact=$((exact + 1))
      seen[${release_of[$digest]}]=1
      # Only the cards that went wrong are kept to look at.
      rm -rf "$work/run-$name/card$i"
    else
      mixed=$((mixed + 1))
    fi
  done
  local why="" k
  for k in "${!codes[@]}"; do why+=" exit $k x${codes[$k]}"; done
  printf '%s %s %s|%s|%s' "$exact" "$mixed" "$failed" "${why# }" "$(printf '%s' "${!seen[@]}" | tr -d ' ')"
}

# --- the faults ---
inject() {
  case "$1" in
    none) ;;
    kill-9)
      kill -9 "${instance_pids[0]}" 2>/dev/null || true
      ;;
    pg-restart) pg_ctl -m fast restart ;;
    pg-down-20s)
      pg_ctl -m fast stop
      sleep 20
      pg_ctl -o "$pg_options" start
      ;;
    publish) admin publish "$work/trees/b" >"$work/publish-fault.log" 2>&1 || echo "   publish failed: $(tail -n1 "$work/publish-fault.log")" ;;
    nginx-reload) kill -HUP "$nginx_pid" ;;
    rolling-restart)
      for i in 0 1; do
        stop_instance "$i"
        start_instance "$i"
      done
      ;;
    sqlite-publish)
      admin publish "$work/trees/c" >"$work/publish-fault.log" 2>&1 || echo "   publish failed: $(tail -n1 "$work/publish-fault.log")"
      sleep 1
      admin make-current 1 >"$work/make-current.log" 2>&1 || echo "   make-current failed: $(tail -n1 "$work/make-current.log")"
      ;;
  esac
}
what() {
  case "$1" in
    none) echo "no fault" ;;
    kill-9) echo "kill -9 of instance 1 (started again after the run)" ;;
    pg-restart) echo "pg_ctl restart -m fast" ;;
    pg-down-20s) echo "PostgreSQL stopped, started 20 s later" ;;
    publish) echo "release b published from another process" ;;
    nginx-reload) echo "nginx reloaded (SIGHUP)" ;;
    rolling-restart) echo "each instance stopped (SIGTERM) and started again in turn" ;;
    sqlite-publish) echo "SQLite: release c published, 1 s later make-current 1" ;;
  esac
}

store=postgresql
start_instance 0
start_instance 1
echo "== front on 127.0.0.1:$front_port, instances on ${ports[*]} ($(elapsed))"
echo "   each run: $devices updaters started over $stagger_ms ms, the fault 30 % into the no-fault run's time; first run only"
printf '   %-16s %6s %6s %7s %8s %8s  %s\n' fault exact mixed failed time "vs none" "failures / releases seen / fault"
none_s=
for fault in $faults; do
  if [ "$fault" = sqlite-publish ] && [ "$store" != sqlite ]; then
    stop_instance 0
    stop_instance 1
    store=sqlite
    start_instance 0
    start_instance 1
  fi
  # Every run starts with both instances up and release a current.
  for i in 0 1; do alive "${instance_pids[$i]}" || { forget "${instance_pids[$i]}"; start_instance "$i"; }; done
  admin make-current 1 >/dev/null 2>&1 || true
  start_fleet "$fault"
  if [ -n "$none_s" ]; then
    sleep "$(awk -v t="$none_s" 'BEGIN { printf "%.2f", t * 0.3 }')"
  fi
  t0=$(now)
  inject "$fault"
  took=$(since "$t0")
  wait_fleet
  IFS='|' read -r counts reasons seen <<<"$(verdict "$fault")"
  read -r exact mixed failed <<<"$counts"
  [ "$fault" = none ] && none_s=$run_s
  printf '   %-16s %6s %6s %7s %7s s %8s  %s / %s / %s (%s s)\n' "$fault" "$exact" "$mixed" "$failed" "$run_s" \
    "$(awk -v a="$run_s" -v b="$none_s" 'BEGIN { printf "%.2fx", a / b }')" "${reasons:-none}" "${seen:--}" \
    "$(what "$fault")" "$took"
done
echo "   target: every fault 0 mixed and 0 failed"
reasons=$(bench_nginx_reasons "$work/front/error.log" 3)
[ -z "$reasons" ] || echo "   nginx's error log:$reasons"
echo "== done in $(elapsed); the cards and logs are in $work"
