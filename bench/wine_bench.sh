# Sourced by the benches that run the Windows program under Wine beside curl.exe:
#   source bench/wine_bench.sh ROOT WIN_BUILD WORK
# wine_bench_prepare builds qrv-i.exe (server address from the environment) and a curl.exe from
# the sources and configuration of its libcurl (cached beside it), enters the Wine environment and
# sets curl_exe and drive (q:, which wine_bench_card points at a card folder); it prints why and
# fails when a build fails. wine_bench_leave undoes it.
_wb_root=$1
_wb_win=$2
_wb_work=$3

wine_bench_prepare() {
  if ! bash "$_wb_root/tools/build-windows.sh" "$_wb_win" -DQRV_SERVER_FROM_ENVIRONMENT=ON >"$_wb_work/build-win.log" 2>&1; then
    echo "   the Windows build failed; see $_wb_work/build-win.log"
    return 1
  fi
  curl_exe=$_wb_win/curl/bin/curl.exe
  if [ ! -f "$curl_exe" ]; then
    # The library is built with UNICODE, so the tool's entry point is wmain.
    if ! make -C "$_wb_win/curl-src/build/src" LDFLAGS="-municode -all-static" >"$_wb_work/curl-exe.log" 2>&1; then
      echo "   curl.exe could not be built; see $_wb_work/curl-exe.log"
      return 1
    fi
    mkdir -p "$_wb_win/curl/bin"
    cp "$_wb_win/curl-src/build/src/curl.exe" "$curl_exe"
  fi
  # shellcheck source=tools/wine-env.sh
  source "$_wb_root/tools/wine-env.sh" "$_wb_win"
  wine_env_enter
  drive="$WINEPREFIX/dosdevices/q:"
  wine cmd /c exit >/dev/null 2>&1 || true
}

# wine_bench_card DIR: DIR becomes drive q: with the program in its root, as on a technician's PC.
wine_bench_card() {
  cp "$_wb_win/src/qrv-i.exe" "$1/"
  ln -sfn "$1" "$drive"
}

wine_bench_leave() {
  rm -f "$drive"
  wine_env_leave
}
