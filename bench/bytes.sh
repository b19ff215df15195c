#!/usr/bin/env bash
# The bytes a card update moves over the mobile-like link of bench/wan.sh (150 ms round trip,
# 10 Mbit/s through qrv-wan-relay), all on 127.0.0.1. Two releases of untuned content
# (bench/bytes_content.sh); a card holding release 1, as the updater left it, is brought to
# release 2 by:
#   today's updater    the server started with --no-forms: the list names resume alone, so the
#                      updater offers nothing and every changed file comes whole and plain
#   compression only   a server where release 2 was published alone: zstd forms, no earlier
#                      release to make deltas from
#   compression+deltas the server where release 1 and then 2 were published
#   rsync              a copy of the same card folder from an rsync daemon serving release 2
#   curl               the changed files whole, one curl process on one connection
# qrv-i.exe under Wine does the updater's three runs again (QRV_BYTES_WINE=0 leaves them out). The
# bytes are those the relay carried to the card's side; each run is stopped after QRV_BYTES_LIMIT
# seconds (300). It prints and never fails on a figure.
#   QRV_BENCH_BUILD  build folder (default build)    QRV_BENCH_DIR  work folder (BUILD/bytes-bench)
#   QRV_BENCH_WIN_BUILD  the Windows build folder (build-win)    QRV_BYTES_DB_MB  the data base (60)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_BENCH_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work=${QRV_BENCH_DIR:-$build/bytes-bench}
limit=${QRV_BYTES_LIMIT:-300}
rtt=150
rate=10
serial=12345
password=bench

echo "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-i qrv-update-server qrv-wan-relay >/dev/null
qrvi=$build/src/qrv-i
server_bin=$build/server/qrv-update-server
relay_bin=$build/bench/qrv-wan-relay
command -v rsync >/dev/null || { echo "rsync is not installed (bash tools/setup.sh installs it)"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
# shellcheck source=bench/wan_lib.sh
source "$root/bench/wan_lib.sh"
wan_wine_prepare "${QRV_BYTES_WINE:-1}"

# shellcheck source=bench/bytes_content.sh
source "$root/bench/bytes_content.sh"
content=$work/content
echo "== making the two releases in $content"
bytes_content_make "$content"
bytes_content_report "$content"
bytes_content_changed "$content" >"$work/changed"
changed_bytes=$(while read -r name; do stat -c %s "$content/r2/$name"; done <"$work/changed" | awk '{ s += $1 } END { print s }')
changed_files=$(wc -l <"$work/changed")

# elapsed START: seconds since START (a date +%s.%N).
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# publish REPO TREE: prints the seconds it took; its report goes to REPO.publish.
publish() {
  local start
  start=$(date +%s.%N)
  "$server_bin" publish --root "$1" "$2" >>"$1.publish" 2>&1
  elapsed "$start"
}

# serve REPO NAME [FLAG]: a server on a free port, its JSON log in $work/NAME.log; prints the port.
serve() {
  "$server_bin" serve --root "$1" --listen 127.0.0.1:0 --log-format json ${3:+"$3"} >"$work/$2.out" \
    2>"$work/$2.log" &
  pids+=($!)
  first_address "$work/$2.out" | sed 's/.*://'
}

make_repo() {
  mkdir -p "$1"
  printf '%s\n' "$password" | "$server_bin" add-device --root "$1" "$serial" >/dev/null 2>&1
}

# Repository A: release 1, a card brought to it over loopback, then release 2 with its deltas.
# Repository B: release 2 alone, so its forms are the compressed answers only.
repo_a=$work/repo-a
repo_b=$work/repo-b
make_repo "$repo_a"
make_repo "$repo_b"
echo "== publishing"
publish_a1=$(publish "$repo_a" "$content/r1")
card1=$work/card-r1
mkdir -p "$card1"
printf 'serial=%s\npass=%s\n' "$serial" "$password" >"$card1/pass.ini"
port=$(serve "$repo_a" prepare)
(cd "$card1" && QRV_UPDATE_SERVER="http://127.0.0.1:$port" timeout "$limit" "$qrvi" b >/dev/null 2>&1) || true
stop_all
publish "$repo_b" "$content/r2" >"$work/publish-b.seconds" &
publish_b_pid=$!
publish_a2=$(publish "$repo_a" "$content/r2")
wait "$publish_b_pid" || true
printf '   A, release 1: %s s; A, release 2 (compressed forms and deltas): %s s; B, release 2 alone: %s s\n' \
  "$publish_a1" "$publish_a2" "$(cat "$work/publish-b.seconds")"
grep -h 'is current' "$repo_a.publish" "$repo_b.publish" | sed 's/^/   /'

port_plain=$(serve "$repo_a" plain --no-forms)
port_a=$(serve "$repo_a" forms)
port_b=$(serve "$repo_b" compressed)

# The list's order, in which file indexes go: names with \ separators, sorted byte-wise.
(cd "$content/r2" && find . -type f | sed -e 's|^\./||' -e 's|/|\\|g' | sort) >"$work/list"

# The kind of a listed index, for the per-kind bytes of the server's log.
kind_of() {
  awk -v i="$1" 'NR == i + 1 {
    if ($0 ~ /^Data\\/) print "data"; else if ($0 ~ /^Firmware\\/) print "firmware";
    else if ($0 ~ /^Manual\\/) print "manual"; else print "texts" }' "$work/list"
}

# link TARGET_PORT NAME: a relay on the mobile-like link to TARGET_PORT, its control on fd 3;
# sets url.
link() {
  rm -f "$work/$2.ctl"
  mkfifo "$work/$2.ctl"
  "$relay_bin" "$1" "$rtt" "$rate" <"$work/$2.ctl" >"$work/$2.relay" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  exec 3>"$work/$2.ctl"
  url="http://$(first_address "$work/$2.relay")"
}

# unlink NAME: prints the bytes the relay carried to the card's side, and stops it.
unlink_bytes() {
  echo count >&3
  for _ in $(seq 100); do
    grep -q '^delivered' "$work/$1.relay" && break
    sleep 0.05
  done
  exec 3>&-
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  sed -n 's/^delivered //p' "$work/$1.relay" | tail -n1
}

# per_kind LOG FROM: the bytes of the file answers logged after line FROM, by kind.
per_kind() {
  local index bytes
  declare -A sum=()
  while IFS=' ' read -r index bytes; do
    local kind
    kind=$(kind_of "$index")
    sum[$kind]=$((${sum[$kind]:-0} + bytes))
  done < <(tail -n +"$(($2 + 1))" "$1" | sed -n 's/.*"path":"\/script\/get.php","status":2[0-9][0-9],"bytes":\([0-9]*\).*"file":\([0-9]*\).*/\2 \1/p')
  echo "data=${sum[data]:-0} texts=${sum[texts]:-0} firmware=${sum[firmware]:-0} manual=${sum[manual]:-0}"
}

rows=()
# row LABEL BYTES SECONDS MATCHES [PER-KIND]
row() { rows+=("$1|$2|$3|$4|${5:-}"); }

echo "== updating the card of release 1 to release 2 on the mobile-like link ($rtt ms, $rate Mbit/s)"
# timed COMMAND...: runs it (at most $limit s) and leaves its seconds, or "stopped", in
# $work/took (it may run in a subshell).
timed() {
  local start code=0
  start=$(date +%s.%N)
  timeout "$limit" "$@" >/dev/null 2>&1 || code=$?
  if [ "$code" = 124 ]; then echo stopped >"$work/took"; else elapsed "$start" >"$work/took"; fi
}
# updater RUN PORT LOG PROGRAM LABEL: a copy of the card of release 1 brought to release 2
# through the link by PROGRAM (native or wine), from the server on PORT logging to $work/LOG.log.
updater() {
  local name=$1 port=$2 log=$3 program=$4 card=$work/card-$1 from bytes
  rm -rf "$card"
  cp -a "$card1" "$card"
  from=$(wc -l <"$work/$log.log")
  link "$port" "$name"
  if [ "$program" = wine ]; then
    wine_bench_card "$card"
    (cd "$card" && export QRV_UPDATE_SERVER=$url && timed wine 'q:\qrv-i.exe' b)
    rm -f "$card/qrv-i.exe"
  else
    (cd "$card" && export QRV_UPDATE_SERVER=$url && timed "$qrvi" b)
  fi
  bytes=$(unlink_bytes "$name")
  row "$5" "$bytes" "$(cat "$work/took")" "$(card_matches "$content/r2" "$card")" "$(per_kind "$work/$log.log" "$from")"
}

updater today "$port_plain" plain native "qrv-i, today's (server --no-forms)"
updater compressed "$port_b" compressed native "qrv-i, compression only"
updater deltas "$port_a" forms native "qrv-i, compression and deltas"
if [ "$wine_on" = 1 ]; then
  updater wine-today "$port_plain" plain wine "qrv-i.exe (Wine), today's"
  updater wine-compressed "$port_b" compressed wine "qrv-i.exe (Wine), compression only"
  updater wine-deltas "$port_a" forms wine "qrv-i.exe (Wine), compression and deltas"
fi

# rsync: a daemon on loopback serving release 2, the same card folder as the destination.
rsync_port=$(
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
)
cat >"$work/rsyncd.conf" <<EOF
use chroot = no
pid file = $work/rsyncd.pid
[card]
  path = $content/r2
  read only = yes
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" \
  >"$work/rsyncd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$rsync_port") 2>/dev/null && break; sleep 0.1; done
rm -rf "$work/card-rsync"
cp -a "$card1" "$work/card-rsync"
link "$rsync_port" rsync
timed rsync -a "rsync://${url#http://}/card/" "$work/card-rsync/"
row "rsync -a from a daemon" "$(unlink_bytes rsync)" "$(cat "$work/took")" "$(card_matches "$content/r2" "$work/card-rsync")"

# curl: the login and the changed files' requests in one process, on one connection.
mkdir -p "$work/curl"
link "$port_a" curl
{
  echo "url = \"$url/script/update.php\""
  echo "data = \"serial=$serial&pwd=$password&clientversion=340\""
  echo "cookie = \"$work/no-such-jar\""
  echo "output = \"$work/curl/list\""
  while read -r name; do
    index=$(grep -nxF "${name//\//\\}" "$work/list" | cut -d: -f1)
    echo "next"
    echo "url = \"$url/script/get.php\""
    echo "data = \"f=$((index - 1))\""
    echo "cookie = \"$work/no-such-jar\""
    echo "output = \"$work/curl/$((index - 1))\""
  done <"$work/changed"
} >"$work/curl.config"
timed curl -s --config "$work/curl.config"
curl_ok=yes
while read -r name; do
  index=$(grep -nxF "${name//\//\\}" "$work/list" | cut -d: -f1)
  if ! cmp -s <(printf 'BF'; cat "$content/r2/$name") "$work/curl/$((index - 1))"; then curl_ok=NO; fi
done <"$work/changed"
row "curl, the changed files whole" "$(unlink_bytes curl)" "$(cat "$work/took")" "$curl_ok (the changed files)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.3f", a / b; else print "n/a" }'; }
echo
echo "== $changed_files changed files, $changed_bytes bytes whole"
printf '   %-40s %12s %8s %9s %6s  %s\n' "" "bytes" "x whole" "seconds" "card" "file answers by kind (server's log)"
for r in "${rows[@]}"; do
  IFS='|' read -r label bytes secs matches kinds <<<"$r"
  printf '   %-40s %12s %8s %9s %6s  %s\n' "$label" "$bytes" "$(ratio "$bytes" "$changed_bytes")" "$secs" \
    "${matches%% *}" "$kinds"
done

# The targets, against rsync's figures, for each build's run with deltas and compression alone.
field() {
  local r
  for r in "${rows[@]}"; do
    IFS='|' read -r label bytes secs matches kinds <<<"$r"
    [ "$label" = "$1" ] || continue
    case "$2" in bytes) echo "$bytes" ;; secs) echo "$secs" ;; kinds) echo "$kinds" ;; esac
  done
}
rsync_bytes=$(field "rsync -a from a daemon" bytes)
rsync_secs=$(field "rsync -a from a daemon" secs)
# The data base and texts changed, whole, for compression's target on them.
data_texts_whole=$(while read -r name; do
  case "$name" in Firmware/* | Manual/*) ;; *) stat -c %s "$content/r2/$name" ;; esac
done <"$work/changed" | awk '{ s += $1 } END { print s }')
echo
echo "== against the targets"
for build_label in "qrv-i" "qrv-i.exe (Wine)"; do
  if [ "$build_label" = "qrv-i" ]; then
    deltas="qrv-i, compression and deltas" compressed="qrv-i, compression only"
  else
    [ "$wine_on" = 1 ] || continue
    deltas="qrv-i.exe (Wine), compression and deltas" compressed="qrv-i.exe (Wine), compression only"
  fi
  d_bytes=$(field "$deltas" bytes)
  d_secs=$(field "$deltas" secs)
  c_kinds=$(field "$compressed" kinds)
  c_data_texts=$(echo "$c_kinds" | sed 's/[a-z]*=//g' | awk '{ print $1 + $2 }')
  printf '   %s with deltas: %s x the changed files whole (target 0.03), %s x rsync'"'"'s bytes (0.1), %s x rsync'"'"'s time (0.3)\n' \
    "$build_label" "$(ratio "$d_bytes" "$changed_bytes")" "$(ratio "$d_bytes" "$rsync_bytes")" \
    "$(ratio "$d_secs" "$rsync_secs")"
  printf '   %s compression only, the data base and texts: %s x whole (target 0.25)\n' "$build_label" \
    "$(ratio "$c_data_texts" "$data_texts_whole")"
done
