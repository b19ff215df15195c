# Sourced by the benches on qrv-wan-relay's links (wan.sh, bytes.sh) once root and work are set
# and work is made: the processes they add to `pids` are stopped on the way out (stop_all stops
# them sooner), and the Windows build is prepared for their Wine runs.
#   wan_wine_prepare <on>        with on=1, the Windows build under Wine (bench/wine_bench.sh, build
#                                folder QRV_BENCH_WIN_BUILD, default build-win), left on exit; sets
#                                wine_on to 1 when it is ready, else 0
#   first_address <file>         the address a program printed there as "listening on ADDRESS"
#   card_matches <tree> <card>   "yes" when the card holds every file of the tree as it is, else "NO"
# shellcheck shell=bash disable=SC2034,SC2154

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT

wan_wine_prepare() {
  wine_on=$1
  [ "$wine_on" = 1 ] || return 0
  win=${QRV_BENCH_WIN_BUILD:-$root/build-win}
  case "$win" in /*) ;; *) win="$root/$win" ;; esac
  # shellcheck source=bench/wine_bench.sh
  source "$root/bench/wine_bench.sh" "$root" "$win" "$work"
  echo "== building qrv-i.exe and curl.exe in $win"
  if wine_bench_prepare; then
    trap 'stop_all; wine_bench_leave' EXIT
  else
    wine_on=0
  fi
}

first_address() {
  local found=
  for _ in $(seq 600); do
    found=$(sed -n 's/^listening on //p' "$1" | head -n1)
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || { echo "no address in $1" >&2; exit 1; }
  echo "$found"
}

card_matches() {
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$work/expected.md5"
  if (cd "$2" && md5sum -c --quiet "$work/expected.md5" >/dev/null 2>&1); then echo yes; else echo NO; fi
}
