#!/usr/bin/env bash
# Every test of both builds: the Linux suites under ctest, the Windows suites cross-built and run
# under Wine, and the end-to-end scripts that drive qrv-i.exe under Wine + Xvfb.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/setup.sh || exit 1

passed=0
failed=0
failures=()

# Adds the counts of one ctest run ("N% tests passed, F tests failed out of T") to the totals.
count_ctest() {
  local log=$1 name=$2 line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    failures+=("$name (no result)")
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  [ "$fails" -gt 0 ] && failures+=("$name: $fails")
}

echo "== Linux build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON >/dev/null || exit 1
cmake --build build -j2 || exit 1
ctest --test-dir build --output-on-failure -j2 2>&1 | tee build/ctest.log
count_ctest build/ctest.log "Linux suites"

echo "== Windows build"
# Wine's Schannel accepts any server certificate unless the program names a CA, so the test build
# carries a throw-away CA made here; the https tests sign their servers' certificates with it.
if bash tests/support/make_test_certs.sh build-win/test-tls &&
  bash tools/build-windows.sh build-win -DQRV_SERVER_FROM_ENVIRONMENT=ON \
    -DQRV_SERVER_CA_FILE="$root/build-win/test-tls/ca.pem"; then
  # shellcheck source=tools/wine-env.sh
  source tools/wine-env.sh build-win
  wine_env_start
  ctest --test-dir build-win --output-on-failure 2>&1 | tee build-win/ctest.log
  count_ctest build-win/ctest.log "Windows suites under Wine"
  for script in tests/e2e/*.sh; do
    [ -f "$script" ] || continue
    name=$(basename "$script" .sh)
    echo "== end to end: $name"
    if bash "$script" "$root/build" "$root/build-win"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      failures+=("e2e $name")
    fi
  done
  wine_env_stop
else
  failed=$((failed + 1))
  failures+=("Windows build")
fi

echo
for f in "${failures[@]}"; do echo "failed: $f"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
