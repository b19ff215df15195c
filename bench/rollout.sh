#!/usr/bin/env bash
# Releases in waves against real updaters, on 127.0.0.1 only and bounded in time: 200 real Linux
# `qrv-i b` updaters, each on a card of its own and from a loopback address of its own (127.0.0.11
# on), check in over and over through nginx (server/nginx-front.conf) to two instances on one
# PostgreSQL, as a fleet does. Every card starts on release a.
#   (a) release b, good, rolled out with waves 5,25,100: it reaches all the cards by itself;
#   (b) release c, bad: a folder of the name of its new file stands in the way on one card in
#       five, so those runs end with "Cannot create file". The rollout halts in its first wave;
#       only that wave's devices are ever listed c, and every card that took part ends on exactly
#       one release, b again where the run failed.
# It prints each wave's counts (devices/listed/complete/failed/unfinished) whenever they change,
# the time from the rollout's start to its end or its halt, and what the cards hold afterwards.
# It reports figures and never fails on one.
# Settings (environment): QRV_ROLLOUT_BUILD build folder (build), QRV_ROLLOUT_DEVICES (200),
# QRV_ROLLOUT_FILES files per release (20), QRV_ROLLOUT_KB their size in KiB (16),
# QRV_ROLLOUT_PAUSE_S pause between two runs of one updater (2), QRV_ROLLOUT_BOUND_S bound on each
# rollout, from its start to its end or halt (300).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_ROLLOUT_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
devices=${QRV_ROLLOUT_DEVICES:-200}
files=${QRV_ROLLOUT_FILES:-20}
kb=${QRV_ROLLOUT_KB:-16}
pause_s=${QRV_ROLLOUT_PAUSE_S:-2}
bound_s=${QRV_ROLLOUT_BOUND_S:-300}
work=$build/rollout-work
# shellcheck source=bench/fleet_lib.sh
source "$root/bench/fleet_lib.sh"
# The bad release's new file; the list names it with a backslash, the card holds it under Data/.
bad_file=Data/c-new.bin

command -v python3 >/dev/null || { echo "python3 is missing: bash tools/setup.sh"; exit 1; }
bench_updaters_build

usage=$("$server_bin" 2>&1 || true)
if ! grep -q -- "rollout start" <<<"$usage" || ! grep -q -- "--stage" <<<"$usage"; then
  echo "== rollouts: not available (this server has no 'rollout start' or 'publish --stage')"
  exit 0
fi

rm -rf "$work"
mkdir -p "$work/trees" "$work/repo" "$work/cards"
# The updaters' loops end at their next turn, before they are stopped.
stop_updaters() { touch "$work/stop" 2>/dev/null; }
bench_on_exit stop_updaters

# --- three releases: b changes five files of a and adds one, c changes five more and adds one ---
random_file() { mkdir -p "$(dirname "$1")" && head -c $((kb * 1024)) /dev/urandom >"$1"; }
make_tree "$work/trees/a"
cp -r "$work/trees/a" "$work/trees/b"
for i in 0 1 2 3 4; do random_file "$work/trees/b/Data/$(printf 'f%04d.bin' "$i")"; done
random_file "$work/trees/b/Data/b-new.bin"
cp -r "$work/trees/b" "$work/trees/c"
for i in 5 6 7 8 9; do random_file "$work/trees/c/Data/$(printf 'f%04d.bin' "$i")"; done
random_file "$work/trees/c/$bad_file"
declare -A release_of
for t in a b c; do release_of[$(card_digest "$work/trees/$t")]=$t; done
for i in $(seq 1 "$devices"); do printf 'r%05d,pw-%05d\n' "$i" "$i"; done >"$work/devices.csv"

# --- PostgreSQL, the repository, two instances and the front ---
bench_pg_start rollout
admin() {
  local command=$1
  shift
  "$server_bin" "$command" --root "$work/repo" --database "$pg_url" "$@"
}
admin import-devices "$work/devices.csv" >"$work/import.log" 2>&1 || { echo "import-devices failed"; cat "$work/import.log"; exit 1; }
admin publish "$work/trees/a" >"$work/publish-a.log" 2>&1 || { echo "publish failed"; cat "$work/publish-a.log"; exit 1; }

ports=()
for i in 0 1; do
  ports+=("$("$fleet" free-port)")
  bench_start_server "instance $i" "$work/instance-$i.out" "$work/instance-$i.log" "$server_bin" serve \
    --root "$work/repo" --database "$pg_url" --listen "127.0.0.1:${ports[$i]}" --front-address 127.0.0.1 --instance "i$i"
done
bench_start_nginx "$root/server/nginx-front.conf" front "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}"
front_port=$nginx_port
echo "== $devices devices on release a; PostgreSQL on $pg_port, instances on ${ports[*]}, front on $front_port ($(elapsed))"

# --- the fleet: every updater checks in, pauses, and checks in again until told to stop ---
# Each run leaves "START END STATUS" in cardN.runs and its output in cardN.out.
for i in $(seq 1 "$devices"); do
  card=$work/cards/card$i
  mkdir -p "$card"
  cp -r "$work/trees/a/." "$card/"
  printf 'serial=r%05d\npass=pw-%05d\n' "$i" "$i" >"$card/pass.ini"
done
fleet_pids=()
start_fleet() {
  local i card
  rm -f "$work/stop"
  fleet_pids=()
  for i in $(seq 1 "$devices"); do
    card=$work/cards/card$i
    (
      cd "$card"
      # Spread over the first pause, so the fleet does not log in as one.
      sleep "$(awk -v i="$i" -v n="$devices" -v p="$pause_s" 'BEGIN { printf "%.3f", (i - 1) * p / n }')"
      while [ ! -e "$work/stop" ]; do
        t=$(now)
        rc=0
        LD_PRELOAD=$shim QRV_SOURCE_ADDRESS=127.0.0.$((10 + i)) QRV_UPDATE_SERVER=http://127.0.0.1:$front_port \
          timeout 120 "$updater" b </dev/null >>"$card.out" 2>&1 || rc=$?
        echo "$t $(now) $rc" >>"$card.runs"
        sleep "$pause_s"
      done
    ) &
    fleet_pids+=("$!")
  done
  pids+=("${fleet_pids[@]}")
}
stop_fleet() {
  local pid
  touch "$work/stop"
  for pid in "${fleet_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  forget "${fleet_pids[@]}"
}
# Waits (bounded) until every updater has begun a run after time T and ended it.
wait_runs_after() {
  local t=$1 limit=$(($(date +%s) + 120)) behind
  while :; do
    behind=0
    for i in $(seq 1 "$devices"); do
      awk -v t="$t" '$1 > t { found = 1 } END { exit !found }' "$work/cards/card$i.runs" 2>/dev/null ||
        behind=$((behind + 1))
    done
    [ "$behind" -eq 0 ] && return 0
    if [ "$(date +%s)" -ge "$limit" ]; then
      echo "   $behind updaters ran no whole run after that within 120 s"
      return 1
    fi
    sleep 1
  done
}

# "STATE W1 W2 ... | WHY" from `rollout status --format json`, each wave as
# devices/listed/complete/failed/unfinished; the last rollout when several are shown.
rollout_line() {
  admin rollout status --format json 2>/dev/null | python3 -c '
import json, sys
try:
    d = json.load(sys.stdin)
except ValueError:
    print("unreadable |"); sys.exit()
if isinstance(d, dict) and isinstance(d.get("rollouts"), list):
    d = d["rollouts"]
if isinstance(d, list):
    d = d[-1] if d else {}
waves = " ".join("/".join(str(w.get(k, "?")) for k in ("devices", "listed", "complete", "failed", "unfinished"))
                 for w in d.get("waves", []))
why = d.get("reason") or d.get("halt_reason") or d.get("why") or ""
print(d.get("state", "?"), waves, "|", why)'
}
# Prints the counts whenever they change, until the state is one of STATES or the bound passes;
# sets `ended_at`, `ended_s` and `final`.
watch_rollout() {
  local states=$1 t0=$2 line last="" state
  while :; do
    line=$(rollout_line)
    if [ "$line" != "$last" ]; then
      printf '   %6s s  %s\n' "$(since "$t0")" "$line"
      last=$line
    fi
    state=${line%% *}
    if [[ " $states " == *" $state "* ]]; then
      ended_at=$(now)
      ended_s=$(since "$t0")
      final=$line
      return 0
    fi
    if [ "$(since "$t0" | cut -d. -f1)" -ge "$bound_s" ]; then
      ended_at=$(now)
      ended_s="over $bound_s"
      final=$line
      return 1
    fi
    sleep 0.5
  done
}
# "ON_A ON_B ON_C MIXED" over the cards.
card_releases() {
  local i digest a=0 b=0 c=0 mixed=0
  for i in $(seq 1 "$devices"); do
    digest=$(card_digest "$work/cards/card$i")
    case "${release_of[$digest]:-}" in
      a) a=$((a + 1)) ;;
      b) b=$((b + 1)) ;;
      c) c=$((c + 1)) ;;
      *) mixed=$((mixed + 1)) ;;
    esac
  done
  echo "$a $b $c $mixed"
}

# Every updater logs in once on release a, so the server knows what each card had.
start_fleet
t0=$(now)
wait_runs_after 0 || true
echo "== every updater checked in on release a ($(since "$t0") s)"

# --- (a) the good release ---
release_b=$(admin publish --stage "$work/trees/b" 2>"$work/publish-b.log" | tail -n1) ||
  { echo "publish --stage failed"; tail -n 20 "$work/publish-b.log"; exit 1; }
echo "== (a) release b ($release_b) staged; rollout with waves 5,25,100 ($(elapsed))"
echo "   time     state  waves: devices/listed/complete/failed/unfinished | why"
t0=$(now)
admin rollout start "$release_b" --waves 5,25,100 >"$work/rollout-b.log" 2>&1 ||
  { echo "rollout start failed"; cat "$work/rollout-b.log"; exit 1; }
reached=0
watch_rollout "done complete completed finished halted aborted" "$t0" && reached=1
echo "   the rollout ended as \"${final%% *}\" $ended_s s after its start"
wait_runs_after "$ended_at" || true
stop_fleet
read -r on_a on_b on_c mixed <<<"$(card_releases)"
echo "   cards: $on_b of $devices on release b, $on_a still on a, $mixed on no one release"
[ "$reached" -eq 1 ] || echo "   the rollout did not end within $bound_s s"
echo "   target: all $devices on b, by itself"

# --- (b) the bad release ---
blocked=0
for i in $(seq 5 5 "$devices"); do
  mkdir -p "$work/cards/card$i/$bad_file"
  blocked=$((blocked + 1))
done
for i in $(seq 1 "$devices"); do : >"$work/cards/card$i.runs"; : >"$work/cards/card$i.out"; done
release_c=$(admin publish --stage "$work/trees/c" 2>"$work/publish-c.log" | tail -n1) ||
  { echo "publish --stage failed"; tail -n 20 "$work/publish-c.log"; exit 1; }
echo "== (b) release c ($release_c) staged; a folder stands in the way of its new file on $blocked cards"
echo "   rollout with waves 5,25,100, advancing only when its whole wave completed ($(elapsed))"
echo "   time     state  waves: devices/listed/complete/failed/unfinished | why"
start_fleet
t0=$(now)
admin rollout start "$release_c" --waves 5,25,100 --advance-percent 100 --max-failed-percent 5 --min-reports 5 \
  >"$work/rollout-c.log" 2>&1 || { echo "rollout start failed"; cat "$work/rollout-c.log"; exit 1; }
halted=0
watch_rollout "halted done complete completed finished aborted" "$t0" && [ "${final%% *}" = halted ] && halted=1
echo "   the rollout ended as \"${final%% *}\" $ended_s s after its start"
# The devices of the halted wave that failed are listed b again at their next login.
wait_runs_after "$ended_at" || true
stop_fleet
final=$(rollout_line)
echo "   after every updater checked in again: $final"
read -r first_wave_devices _ <<<"$(awk '{ print $2 }' <<<"$final" | tr '/' ' ')"
listed_later=$(awk '{ n = 0; for (i = 3; i <= NF && $i != "|"; i++) { split($i, w, "/"); n += w[2] } print n }' <<<"$final")
ever_c=0 failed_cards=0 failed_back=0 cannot_create=0 took_part_exact=0 took_part=0
for i in $(seq 1 "$devices"); do
  card=$work/cards/card$i
  digest=$(card_digest "$card")
  on=${release_of[$digest]:-mixed}
  # A device listed c asks for the new file at its turn, whether it gets it or not.
  if grep -q 'Downloading file: Data\\c-new.bin' "$card.out"; then
    ever_c=$((ever_c + 1))
    took_part=$((took_part + 1))
    { [ "$on" = b ] || [ "$on" = c ]; } && took_part_exact=$((took_part_exact + 1))
  fi
  if awk '$3 != 0 { bad = 1 } END { exit !bad }' "$card.runs"; then
    failed_cards=$((failed_cards + 1))
    [ "$on" = b ] && failed_back=$((failed_back + 1))
    grep -q 'Cannot create file' "$card.out" && cannot_create=$((cannot_create + 1))
  fi
done
read -r on_a on_b on_c mixed <<<"$(card_releases)"
echo "   devices ever listed c: $ever_c by the updaters' logs (first wave: ${first_wave_devices:-?} devices; listed in later waves: $listed_later)"
echo "   cards that took part: $took_part, on exactly one release: $took_part_exact"
echo "   cards whose run failed: $failed_cards ($cannot_create with \"Cannot create file\"), back on b: $failed_back"
echo "   cards: $on_c on c, $on_b on b, $on_a on a, $mixed on no one release"
[ "$halted" -eq 1 ] || echo "   the rollout did not halt"
echo "   target: halted in wave 1, listed only there, every card on one release, the failed ones on b"
echo "== done in $(elapsed); the cards and logs are in $work"
