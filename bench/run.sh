#!/usr/bin/env bash
# Benchmark of the Linux build against the reference server on loopback. Builds the programs,
# makes a repository of 2,000 files (200 MiB, 1 KiB to 20 MiB), and prints figures side by side:
#   (a) a full update of an empty card with `qrv-i b` against one curl process fetching the same
#       files over one connection;
#   (b) an up-to-date run over the full card against md5sum of the same files;
#   (c) up-to-date runs over cards of small files all judged by the manifest, at two sizes;
#   (d) the full update's peak memory against 1.25 x the largest file + 32 MiB;
#   (e) the full update of (a) over https beside http, with a throw-away CA built in;
#   (f) the Windows program under Wine against a curl.exe built from the same curl sources, on
#       the same server: a full update of QRV_BENCH_WINE_FILES files (200, 20 MiB) and the cost per
#       file above curl.exe's (100 files of 1 KiB), each run minus a one-file run of its own.
# It prints and never fails on a figure. Settings (environment):
#   QRV_BENCH_BUILD  build folder (default build)       QRV_BENCH_DIR  work folder (default BUILD/bench-work)
#   QRV_BENCH_FILES  files in (a)/(b) (2000)            QRV_BENCH_BYTES  their total (209715200)
#   QRV_BENCH_MANIFEST_SIZES  card sizes for (c) ("5000 20000")
#   QRV_BENCH_SERVER_BIN  another qrv-update-server to measure against (default: the build's)
#   QRV_BENCH_WINE  0 leaves out (f)          QRV_BENCH_WIN_BUILD  the Windows build folder (build-win)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QRV_BENCH_BUILD:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work=${QRV_BENCH_DIR:-$build/bench-work}
files=${QRV_BENCH_FILES:-2000}
bytes=${QRV_BENCH_BYTES:-209715200}
manifest_sizes=${QRV_BENCH_MANIFEST_SIZES:-5000 20000}
smallest=1024
largest=20971520
serial=12345
password=bench

echo "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null
cmake --build "$build" -j2 --target qrv-i qrv-update-server qrv-bench >/dev/null
bench=$build/bench/qrv-bench
qrvi=$build/src/qrv-i
server_bin=${QRV_BENCH_SERVER_BIN:-$build/server/qrv-update-server}

rm -rf "$work"
mkdir -p "$work"

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT

# Serves REPO on a free loopback port, with any further `serve` options; sets `address`.
start_server() {
  local repo=$1 name=$2
  shift 2
  "$server_bin" serve --root "$repo" --listen 127.0.0.1:0 "$@" >"$work/$name-server.out" 2>"$work/$name-server.log" &
  server_pid=$!
  address=
  for _ in $(seq 600); do
    address=$(sed -n 's/^listening on //p' "$work/$name-server.out" | head -n1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "the server did not start"; cat "$work/$name-server.log"; exit 1; }
  export QRV_UPDATE_SERVER="http://$address"
}

make_repo() {
  local repo=$1
  mkdir -p "$repo/card"
  printf '%s\n' "$password" | "$server_bin" add-device --root "$repo" "$serial" >/dev/null
}

make_card() {
  mkdir -p "$1"
  printf 'serial=%s\npass=%s\n' "$serial" "$password" >"$1/pass.ini"
}

# measure NAME DIR COMMAND...: runs COMMAND in DIR; sets wall, rss, code.
measure() {
  local name=$1 dir=$2
  shift 2
  local line
  line=$(cd "$dir" && "$bench" measure "$work/$name.out" "$@")
  read -r _ wall _ rss _ code <<<"$line"
  if [ "$code" != 0 ]; then
    echo "   $name exited with $code; its output:"
    tail -n 20 "$work/$name.out" | sed 's/^/     /'
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
without_pause() { awk -v a="$1" 'BEGIN { printf "%.3f", a - 0.2 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The card's files whose content must equal the repository's.
check_card() {
  local repo=$1 card=$2
  (cd "$repo/card" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$work/expected.md5"
  if (cd "$card" && md5sum -c --quiet "$work/expected.md5" >/dev/null 2>&1); then
    echo "yes"
  else
    echo "NO"
  fi
}

echo "== repository: $files files"
repo=$work/repo
make_repo "$repo"
"$bench" files "$repo/card" "$files" "$bytes" "$smallest" "$largest" 1 | sed 's/^/   /'
total_mib=$(awk -v b="$(du -sb "$repo/card" | cut -f1)" 'BEGIN { printf "%.1f", b / 1048576 }')
start_server "$repo" main
echo "   served at $QRV_UPDATE_SERVER"
# Both sides read the repository from the page cache.
find "$repo/card" -type f -print0 | xargs -0 cat >/dev/null

echo
echo "== (a) full update of an empty card ($files files, $total_mib MiB)"
# curl: the login and every file request in one process, which keeps one connection.
mkdir -p "$work/curl-out"
{
  echo "url = \"$QRV_UPDATE_SERVER/script/update.php\""
  echo "data = \"serial=$serial&pwd=$password&clientversion=340\""
  echo "cookie = \"$work/no-such-jar\""
  echo "output = \"$work/curl-out/list\""
  echo "write-out = \"%{num_connects}\\n\""
  for ((i = 0; i < files; i++)); do
    echo "next"
    echo "url = \"$QRV_UPDATE_SERVER/script/get.php\""
    echo "data = \"f=$i\""
    echo "cookie = \"$work/no-such-jar\""
    echo "output = \"$work/curl-out/$i\""
    echo "write-out = \"%{num_connects}\\n\""
  done
} >"$work/curl.config"
measure curl-full "$work" curl -s --config "$work/curl.config"
curl_wall=$wall
connections=$(awk '{ s += $1 } END { print s + 0 }' "$work/curl-full.out")
fetched=$(find "$work/curl-out" -type f ! -name list -size +0 | wc -l)
bf=$(find "$work/curl-out" -type f ! -name list -print0 | xargs -0 head -c 2 -q | grep -o BF | wc -l)
card=$work/card
make_card "$card"
measure qrvi-full "$card" "$qrvi" b
full_wall=$wall
full_rss=$rss
full_code=$code
downloads=$(grep -c "Downloading file" "$work/qrvi-full.out" || true)
printf '   %-34s %8.2f s  (exit %s, %s files fetched, card matches repository: %s)\n' \
  "qrv-i b" "$full_wall" "$full_code" "$downloads" "$(check_card "$repo" "$card")"
printf '   %-34s %8.2f s  (%s connection(s), %s answers, %s framed BF)\n' \
  "curl, one process" "$curl_wall" "$connections" "$fetched" "$bf"
printf '   %-34s %8s    (target <= 1.25)\n' "ratio qrv-i / curl" "$(ratio "$full_wall" "$curl_wall")"
# A batch run waits 200 ms after its work before the window closes; shown apart, never hidden.
printf '   %-34s %8s\n' "ratio without the 0.2 s close pause" "$(ratio "$(without_pause "$full_wall")" "$curl_wall")"
rm -rf "$work/curl-out"

echo
echo "== (b) up-to-date run over the full card"
(cd "$card" && find . -type f ! -name pass.ini ! -name ver.dat -print0 | sort -z) >"$work/card-files"
measure md5sum "$card" xargs -0 -a "$work/card-files" md5sum
md5_wall=$wall
measure qrvi-current "$card" "$qrvi" b
current_wall=$wall
refetched=$(grep -c "Downloading file" "$work/qrvi-current.out" || true)
printf '   %-34s %8.2f s  (exit %s, %s files fetched)\n' "qrv-i b" "$current_wall" "$code" "$refetched"
printf '   %-34s %8.2f s\n' "md5sum of the same files" "$md5_wall"
printf '   %-34s %8s    (target <= 1.2)\n' "ratio qrv-i / md5sum" "$(ratio "$current_wall" "$md5_wall")"
printf '   %-34s %8s\n' "ratio without the 0.2 s close pause" "$(ratio "$(without_pause "$current_wall")" "$md5_wall")"
stop_server

echo
echo "== (c) up-to-date runs, every file judged by the manifest (1 KiB files)"
previous_count=
previous_wall=
for count in $manifest_sizes; do
  mrepo=$work/repo-m$count
  make_repo "$mrepo"
  "$bench" files "$mrepo/card" "$count" $((count * 1024)) 1024 1024 2 >/dev/null
  (cd "$mrepo/card" && find . -type f | sed 's|^\./||' | sort) >"$mrepo/manifest-check.txt"
  start_server "$mrepo" "m$count"
  # The card as a full run leaves it: the repository's files and the manifest of its list (a full
  # run of that many small files would only measure the per-request cost again).
  mcard=$work/card-m$count
  make_card "$mcard"
  cp -r "$mrepo/card/." "$mcard/"
  curl -s -d "serial=$serial&pwd=$password&clientversion=340" -o "$work/list-m$count" "$QRV_UPDATE_SERVER/script/update.php"
  "$bench" ver-dat "$work/list-m$count" "$mcard/ver.dat" >/dev/null
  measure "qrvi-m$count-current" "$mcard" "$qrvi" b
  refetched=$(grep -c "Downloading file" "$work/qrvi-m$count-current.out" || true)
  per_file=$(awk -v w="$wall" -v n="$count" 'BEGIN { printf "%.1f", w * 1e6 / n }')
  printf '   %6s files: up-to-date run %8.2f s = %7s us/file  (exit %s, %s fetched)\n' \
    "$count" "$wall" "$per_file" "$code" "$refetched"
  if [ -n "$previous_count" ]; then
    printf '   %d x the files took %s x the time; each added file cost %s us (a run'"'"'s fixed cost hides in the smaller figure)\n' \
      "$((count / previous_count))" "$(ratio "$wall" "$previous_wall")" \
      "$(awk -v a="$wall" -v b="$previous_wall" -v n="$count" -v m="$previous_count" 'BEGIN { printf "%.1f", (a - b) * 1e6 / (n - m) }')"
  fi
  previous_count=$count
  previous_wall=$wall
  stop_server
done

echo
echo "== (d) peak memory of the full update"
limit_kib=$(((5 * largest / 4 + 32 * 1048576) / 1024))
printf '   %-34s %8s MiB\n' "qrv-i b, max RSS" "$(mib "$full_rss")"
printf '   %-34s %8s MiB\n' "1.25 x largest file + 32 MiB" "$(mib "$limit_kib")"
printf '   %-34s %8s    (target <= 1)\n' "ratio" "$(ratio "$full_rss" "$limit_kib")"

echo
echo "== (e) full update over https beside http (Linux, the repository of (a))"
# The client trusts the throw-away CA the way a build for an https server does: built in.
https_build=$build/bench-https
certs=$https_build/certs
bash "$root/tests/support/make_test_certs.sh" "$certs" >/dev/null
cmake -S "$root" -B "$https_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON \
  -DQRV_BUILD_TESTS=OFF -DQRV_SERVER_CA_FILE="$certs/ca.pem" >/dev/null
cmake --build "$https_build" -j2 --target qrv-i >/dev/null
stop_server
start_server "$repo" https-plain
plain_url=$QRV_UPDATE_SERVER
plain_pid=$server_pid
start_server "$repo" https-tls --tls-cert "$certs/good.pem" --tls-key "$certs/good.key"
tls_port=${address##*:}
find "$repo/card" -type f -print0 | xargs -0 cat >/dev/null
make_card "$work/https-card-plain"
QRV_UPDATE_SERVER=$plain_url measure https-plain "$work/https-card-plain" "$https_build/src/qrv-i" b
plain_wall=$wall
make_card "$work/https-card-tls"
QRV_UPDATE_SERVER="https://localhost:$tls_port" measure https-tls "$work/https-card-tls" "$https_build/src/qrv-i" b
tls_wall=$wall
printf '   %-34s %8.2f s  (card matches repository: %s)\n' "qrv-i b over http" "$plain_wall" \
  "$(check_card "$repo" "$work/https-card-plain")"
printf '   %-34s %8.2f s  (card matches repository: %s)\n' "qrv-i b over https" "$tls_wall" \
  "$(check_card "$repo" "$work/https-card-tls")"
printf '   %-34s %8s    (target <= 1.3)\n' "ratio https / http" "$(ratio "$tls_wall" "$plain_wall")"
stop_server
kill "$plain_pid" 2>/dev/null || true
wait "$plain_pid" 2>/dev/null || true

[ "${QRV_BENCH_WINE:-1}" = 0 ] && exit 0
echo
echo "== (f) the Windows program under Wine, against curl.exe from the same curl sources"
win=${QRV_BENCH_WIN_BUILD:-$root/build-win}
case "$win" in /*) ;; *) win="$root/$win" ;; esac
# shellcheck source=bench/wine_bench.sh
source "$root/bench/wine_bench.sh" "$root" "$win" "$work"
wine_bench_prepare || exit 1
leave_wine() {
  stop_server
  wine_bench_leave
}
trap leave_wine EXIT

# wine_pair NAME COUNT BYTES SMALLEST LARGEST: a repository of COUNT files; sets exe_wall and
# curl_wall, each the time of a full update of an empty card (the card a drive of its own, as on
# a PC) and of curl.exe fetching the same answers over one connection.
wine_pair() {
  local name=$1 count=$2
  local wrepo=$work/wine-$name wcard=$work/wine-$name-card
  make_repo "$wrepo"
  "$bench" files "$wrepo/card" "$count" "$3" "$4" "$5" 3 >/dev/null
  start_server "$wrepo" "wine-$name"
  make_card "$wcard"
  wine_bench_card "$wcard"
  measure "wine-$name-qrvi" "$wcard" wine 'q:\qrv-i.exe' b
  exe_wall=$wall
  mkdir -p "$work/wine-$name-curl/out"
  {
    echo "url = \"$QRV_UPDATE_SERVER/script/update.php\""
    echo "data = \"serial=$serial&pwd=$password&clientversion=340\""
    echo "cookie = \"no-such-jar\""
    echo "output = \"out/list\""
    for ((i = 0; i < count; i++)); do
      echo "next"
      echo "url = \"$QRV_UPDATE_SERVER/script/get.php\""
      echo "data = \"f=$i\""
      echo "cookie = \"no-such-jar\""
      echo "output = \"out/$i\""
    done
  } >"$work/wine-$name-curl/curl.config"
  measure "wine-$name-curl" "$work/wine-$name-curl" wine "$curl_exe" -s --config curl.config
  curl_wall=$wall
  local matched
  matched=$(check_card "$wrepo" "$wcard")
  printf '   %-34s %8.2f s  (card matches repository: %s)\n' "qrv-i.exe b, $name" "$exe_wall" "$matched"
  printf '   %-34s %8.2f s\n' "curl.exe, $name" "$curl_wall"
  stop_server
}

wine_files=${QRV_BENCH_WINE_FILES:-200}
wine_pair one 1 1024 1024 1024
one_exe=$exe_wall
one_curl=$curl_wall
wine_pair "$wine_files files" "$wine_files" 20971520 1024 1048576
full_exe=$exe_wall
full_curl=$curl_wall
wine_pair "100 x 1 KiB" 100 102400 1024 1024
small_exe=$exe_wall
small_curl=$curl_wall
# Each program's start, window and login are the one-file run's; what is left is the files' own.
net() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
per_file_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) * 1000 / 99 }'; }
echo
printf '   %-44s %10s %10s %8s %s\n' "figure" "qrv-i.exe" "curl.exe" "ratio" "target"
printf '   %-44s %9.2fs %9.2fs %8s %s\n' "full update, $wine_files files, whole runs" "$full_exe" "$full_curl" \
  "$(ratio "$full_exe" "$full_curl")" "<= 1.5"
printf '   %-44s %9ss %9ss %8s %s\n' "the same less each program's one-file run" "$(net "$full_exe" "$one_exe")" \
  "$(net "$full_curl" "$one_curl")" "$(ratio "$(net "$full_exe" "$one_exe")" "$(net "$full_curl" "$one_curl")")" "<= 1.5"
exe_per=$(per_file_ms "$small_exe" "$one_exe")
curl_per=$(per_file_ms "$small_curl" "$one_curl")
printf '   %-44s %8sms %8sms %8s %s\n' "per file, 100 x 1 KiB" "$exe_per" "$curl_per" \
  "+$(awk -v a="$exe_per" -v b="$curl_per" 'BEGIN { printf "%.1f", a - b }')ms" "<= +2 ms"

