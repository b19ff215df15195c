#!/usr/bin/env bash
# The updater on emulated long links, all on 127.0.0.1: qrv-wan-relay (bench/wan_relay.cpp) sits
# between the program and the reference server and gives the link a round trip and a rate. For
# each profile it prints the full update of an empty card with `qrv-i b` beside one curl process
# fetching the same files over one connection, and beside the floor: the bytes at the link's rate
# plus the round trips no client avoids (the connection and the list), and the floor of one
# request after the other (plus a round trip per file).
#   mobile-like: 150 ms round trip, 10 Mbit/s      office: 30 ms round trip, 50 Mbit/s
# Files: QRV_WAN_SMALL of 2 KiB (400) and QRV_WAN_LARGE of 2 MiB (10). Every run is stopped after
# QRV_WAN_LIMIT seconds (600). Then the faults on the mobile-like link with one file of 5 MiB: the
# bytes fetched twice after a cut at 74 % of it, and how the run ends when the link is down for
# 60 s at 74 % of it. Each profile is run again with qrv-i.exe under Wine beside a curl.exe built
# from the sources of its libcurl (QRV_WAN_WINE=0 leaves that out). It prints and never fails on
# a figure.
#   QRV_BENCH_BUILD  build folder (default build)    QRV_BENCH_DIR  work folder (default BUILD/wan-work)
#   QRV_BENCH_WIN_BUILD  the Windows build folder (build-win)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_BENCH_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work=${QRV_BENCH_DIR:-$build/wan-work}
small=${QRV_WAN_SMALL:-400}
large=${QRV_WAN_LARGE:-10}
limit=${QRV_WAN_LIMIT:-600}
serial=12345
password=bench
profiles=("mobile-like 150 10" "office 30 50")

echo "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-i qrv-update-server qrv-wan-relay >/dev/null
qrvi=$build/src/qrv-i
server_bin=$build/server/qrv-update-server
relay_bin=$build/bench/qrv-wan-relay

rm -rf "$work"
mkdir -p "$work"
# shellcheck source=bench/wan_lib.sh
source "$root/bench/wan_lib.sh"
# The Windows program under Wine on the same links, beside a curl.exe built from its libcurl's
# sources (QRV_WAN_WINE=0 leaves it out).
wan_wine_prepare "${QRV_WAN_WINE:-1}"

repo=$work/repo
mkdir -p "$repo/card/small" "$repo/card/large"
printf '%s\n' "$password" | "$server_bin" add-device --root "$repo" "$serial" >/dev/null 2>&1
for ((i = 0; i < small; i++)); do head -c 2048 /dev/urandom >"$repo/card/small/s$i.bin"; done
for ((i = 0; i < large; i++)); do head -c 2097152 /dev/urandom >"$repo/card/large/l$i.bin"; done
files=$((small + large))
bytes=$(find "$repo/card" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
"$server_bin" serve --root "$repo" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
server_port=$(first_address "$work/server.out" | sed 's/.*://')
echo "== $small x 2 KiB + $large x 2 MiB: $files files, $bytes bytes; server on 127.0.0.1:$server_port"

# seconds COMMAND...: runs it (at most $limit s), prints its wall time, or "stopped" past the limit.
seconds() {
  local start end code=0
  start=$(date +%s.%N)
  timeout "$limit" "$@" >/dev/null 2>&1 || code=$?
  end=$(date +%s.%N)
  if [ "$code" = 124 ]; then
    echo "stopped"
    return
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

wan_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }

for profile in "${profiles[@]}"; do
  read -r name rtt rate <<<"$profile"
  "$relay_bin" "$server_port" "$rtt" "$rate" >"$work/relay-$name.out" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  url="http://$(first_address "$work/relay-$name.out")"

  card=$work/card-$name
  mkdir -p "$card"
  printf 'serial=%s\npass=%s\n' "$serial" "$password" >"$card/pass.ini"
  qrvi_s=$(cd "$card" && QRV_UPDATE_SERVER=$url seconds "$qrvi" b)

  # curl: the login and every file request in one process, which keeps one connection.
  mkdir -p "$work/curl-$name"
  {
    echo "url = \"$url/script/update.php\""
    echo "data = \"serial=$serial&pwd=$password&clientversion=340\""
    echo "cookie = \"$work/no-such-jar\""
    echo "output = \"$work/curl-$name/list\""
    for ((i = 0; i < files; i++)); do
      echo "next"
      echo "url = \"$url/script/get.php\""
      echo "data = \"f=$i\""
      echo "cookie = \"$work/no-such-jar\""
      echo "output = \"$work/curl-$name/$i\""
    done
  } >"$work/curl-$name.config"
  curl_s=$(seconds curl -s --config "$work/curl-$name.config")

  if [ "$wine_on" = 1 ]; then
    wcard=$work/wine-card-$name
    mkdir -p "$wcard"
    printf 'serial=%s\npass=%s\n' "$serial" "$password" >"$wcard/pass.ini"
    wine_bench_card "$wcard"
    exe_s=$(cd "$wcard" && QRV_UPDATE_SERVER=$url seconds wine 'q:\qrv-i.exe' b)
    # The Windows tool is given paths relative to its folder.
    mkdir -p "$work/wine-curl-$name/out"
    sed -e "s|$work/curl-$name/|out/|" -e "s|$work/no-such-jar|no-such-jar|" "$work/curl-$name.config" \
      >"$work/wine-curl-$name/curl.config"
    curl_exe_s=$(cd "$work/wine-curl-$name" && seconds wine "$curl_exe" -s --config curl.config)
  fi
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true

  # Connection and list: two round trips; one request after the other: one more per file.
  floor=$(awk -v b="$bytes" -v r="$rate" -v t="$rtt" 'BEGIN { printf "%.1f", b * 8 / (r * 1e6) + 2 * t / 1000 }')
  sequential=$(awk -v f="$floor" -v n="$files" -v t="$rtt" 'BEGIN { printf "%.1f", f + n * t / 1000 }')
  echo
  echo "== $name link: $rtt ms round trip, $rate Mbit/s"
  printf '   %-46s %8s s  (card matches the repository: %s)\n' "qrv-i b, full update" "$qrvi_s" \
    "$(card_matches "$repo/card" "$card")"
  printf '   %-46s %8s s\n' "curl, the same requests on one connection" "$curl_s"
  printf '   %-46s %8s s\n' "floor: bytes / rate + 2 round trips" "$floor"
  printf '   %-46s %8s s\n' "floor, one request after the other" "$sequential"
  printf '   %-46s %8s\n' "ratio qrv-i / curl" "$(wan_ratio "$qrvi_s" "$curl_s")"
  if [ "$wine_on" = 1 ]; then
    printf '   %-46s %8s s  (card matches the repository: %s)\n' "qrv-i.exe b under Wine, full update" "$exe_s" \
      "$(card_matches "$repo/card" "$wcard")"
    printf '   %-46s %8s s\n' "curl.exe under Wine, one connection" "$curl_exe_s"
    printf '   %-46s %8s\n' "ratio qrv-i.exe / curl.exe" "$(wan_ratio "$exe_s" "$curl_exe_s")"
  fi
done

# Faults, on the mobile-like link, with one file of 5 MiB: a cut at 74 % of it (the bytes the relay
# carried beyond those of a clean run are the bytes fetched twice), and the link down for 60 s at
# 74 % of it (every connection cut, each new one dropped at once, until the link is back).
fault_size=$((5 * 1048576))
fault_repo=$work/fault-repo
mkdir -p "$fault_repo/card"
printf '%s\n' "$password" | "$server_bin" add-device --root "$fault_repo" "$serial" >/dev/null 2>&1
head -c "$fault_size" /dev/urandom >"$fault_repo/card/five.bin"
"$server_bin" serve --root "$fault_repo" --listen 127.0.0.1:0 >"$work/fault-server.out" 2>"$work/fault-server.log" &
pids+=($!)
fault_port=$(first_address "$work/fault-server.out" | sed 's/.*://')
control=$work/relay-control
mkfifo "$control"
"$relay_bin" "$fault_port" 150 10 <"$control" >"$work/relay-faults.out" 2>&1 &
pids+=($!)
exec 3>"$control"
url="http://$(first_address "$work/relay-faults.out")"

# delivered: the bytes the relay has handed to the client so far.
delivered() {
  local before
  before=$(grep -c '^delivered' "$work/relay-faults.out" || true)
  echo count >&3
  for _ in $(seq 100); do
    [ "$(grep -c '^delivered' "$work/relay-faults.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  sed -n 's/^delivered //p' "$work/relay-faults.out" | tail -n1
}

fault_card() {
  mkdir -p "$work/$1"
  printf 'serial=%s\npass=%s\n' "$serial" "$password" >"$work/$1/pass.ini"
  echo "$work/$1"
}
five_matches() { if cmp -s "$fault_repo/card/five.bin" "$1/five.bin"; then echo yes; else echo NO; fi; }

card=$(fault_card clean)
d0=$(delivered)
(cd "$card" && QRV_UPDATE_SERVER=$url timeout "$limit" "$qrvi" b >/dev/null 2>&1) || true
clean=$(($(delivered) - d0))

card=$(fault_card cut)
d0=$(delivered)
echo "cut $((fault_size * 74 / 100))" >&3
cut_s=$(cd "$card" && QRV_UPDATE_SERVER=$url seconds "$qrvi" b)
twice=$(($(delivered) - d0 - clean))

card=$(fault_card outage)
d0=$(delivered)
start=$(date +%s.%N)
(
  cd "$card"
  code=0
  QRV_UPDATE_SERVER=$url timeout "$limit" "$qrvi" b >/dev/null 2>&1 || code=$?
  echo "$code $(date +%s.%N)" >"$work/outage.done"
) &
outage_pid=$!
while [ $(($(delivered) - d0)) -lt $((fault_size * 74 / 100)) ] && kill -0 "$outage_pid" 2>/dev/null; do sleep 0.05; done
echo down >&3
sleep 60
echo up >&3
back=$(date +%s.%N)
wait "$outage_pid" || true
read -r outage_code outage_end <"$work/outage.done"
outage=$(awk -v a="$start" -v b="$outage_end" -v u="$back" \
  'BEGIN { printf "%.1f s in all, %.1f s after the link was back", b - a, b - u }')
exec 3>&-

echo
echo "== faults: one file of 5 MiB on the mobile-like link"
printf '   %-46s %s\n' "bytes fetched twice after a cut at 74 %" \
  "$twice bytes beyond a clean run's $clean, the extra answer's HTTP head included (run ${cut_s} s, card matches: $(five_matches "$work/cut"))"
printf '   %-46s %s\n' "time to survive a 60 s outage at 74 %" \
  "exit status $outage_code, $outage (card matches: $(five_matches "$work/outage"))"
printf '   %-46s %s\n' "loss" "left out: a relay between two TCP connections cannot lose a segment"
