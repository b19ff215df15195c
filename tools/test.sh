#!/usr/bin/env bash
# Every test of both builds: the Linux suites under ctest, the Windows suites cross-built and run
# under Wine, and the end-to-end scripts that drive qrv-i.exe under Wine + Xvfb.
#   tools/test.sh           everything (what CI runs)
#   tools/test.sh --linux   the Linux build and its suites only: the quick loop while developing
# One line per step; the commands' own output goes to build/logs/test.log.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

linux_only=0
case "${1:-}" in
  "") ;;
  --linux) linux_only=1 ;;
  *)
    echo "usage: $0 [--linux]" >&2
    exit 2
    ;;
esac

# shellcheck source=tools/steps.sh
source tools/steps.sh
steps_log "$root/build/logs/test.log"

step "installing what is missing (apt-get)" bash tools/setup.sh || exit 1

passed=0
failed=0
failures=()

# The GoogleTest cases a verbose log shows skipped, one line each with the reason the case gave
# ("Suite.Case: reason"); ctest -V puts "N: " before each line of test N's output.
skip_reasons() {
  awk '
    { n = ""; line = $0 }
    match(line, /^[0-9]+: /) { n = substr(line, 1, RLENGTH - 2); line = substr(line, RLENGTH + 1) }
    line ~ /: Skipped$/ { open[n] = 1; why[n] = ""; next }
    open[n] && match(line, /^\[  SKIPPED \] [^ ]+ \(/) {
      print substr(line, 14, RLENGTH - 15) ": " (why[n] == "" ? "no reason given" : why[n])
      open[n] = 0
      next
    }
    open[n] { why[n] = why[n] (why[n] == "" ? "" : " ") line }
  ' "$1"
}

# Adds the counts of one ctest run ("N% tests passed, F tests failed out of T") to the totals. The
# tests ctest lists as not run are named with their reason; a skipped one is in ctest's total but
# is no pass (a disabled one is in neither).
count_ctest() {
  local log=$1 name=$2 line total fails not_run skipped reasons="" reason
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    failures+=("$name (no result)")
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  not_run=$(sed -n '/^The following tests did not run:/,/^$/p' "$log")
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' <<<"$not_run" || true)
  passed=$((passed + total - fails - skipped))
  failed=$((failed + fails))
  [ "$fails" -gt 0 ] && failures+=("$name: $fails")
  echo "    $((total - fails - skipped)) passed, $fails failed, $skipped skipped"
  [ -n "$not_run" ] && reasons=$(skip_reasons "$log")
  sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \((.*)\)$/\1 \2/p' <<<"$not_run" |
    while read -r test kind; do
      reason=$(grep -F "$test: " <<<"$reasons" | head -n1 | sed 's/^[^:]*: //')
      echo "    not run: $test ($kind${reason:+: $reason})"
    done
}

# Adds the cases of a GoogleTest runner that ctest ran as one test (the Windows suites under
# Wine), from the runner's own summary in the verbose log; without one, the ctest counts.
count_gtest() {
  local log=$1 name=$2 ran ok bad
  ran=$(sed -nE 's/^([0-9]+: )?\[==========\] ([0-9]+) tests? from .* ran\..*/\2/p' "$log" | tail -n1)
  if [ -z "$ran" ]; then
    count_ctest "$log" "$name"
    return
  fi
  ok=$(sed -nE 's/^([0-9]+: )?\[  PASSED  \] ([0-9]+) tests?\..*/\2/p' "$log" | tail -n1)
  bad=$(sed -nE 's/^([0-9]+: )?\[  FAILED  \] ([0-9]+) tests?, listed below.*/\2/p' "$log" | tail -n1)
  ok=${ok:-0}
  bad=${bad:-0}
  # A runner that failed after its summary (a crash on the way out) counts once more.
  if [ "$bad" -eq 0 ] && ! grep -qE '100% tests passed' "$log"; then
    bad=1
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  [ "$bad" -gt 0 ] && failures+=("$name: $bad")
  echo "    $ok passed, $bad failed, $((ran - ok - bad > 0 ? ran - ok - bad : 0)) skipped"
  skip_reasons "$log" | sed 's/^/    skipped: /'
}

linux_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_SERVER_FROM_ENVIRONMENT=ON &&
    cmake --build build -j2
}

# ctest <build> [options]: its output in <build>/ctest.log as well, for the counts.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$dir/ctest.log"
}

step "layers: no include reaches up or across" bash tools/check_layers.sh || exit 1
# A file out of style fails the run, but the suites still run: the findings come together.
if ! step "format: the C++ as .clang-format has it" bash tools/format.sh --check; then
  failed=$((failed + 1))
  failures+=("format (tools/format.sh fixes it)")
fi
step "Linux build" linux_build || exit 1
# Verbose, so a skipped case's reason is in the log.
step "Linux suites" run_ctest build -j2 -V
count_ctest build/ctest.log "Linux suites"

if [ "$linux_only" -eq 0 ]; then
  # Wine's Schannel accepts any server certificate unless the program names a CA, so the test build
  # carries a throw-away CA made here; the https tests sign their servers' certificates with it.
  if step "test certificates" bash tests/support/make_test_certs.sh build-win/test-tls &&
    step "libcurl for Windows (the first time takes minutes)" bash tools/build-win-curl.sh build-win/curl &&
    step "Windows build" bash tools/build-windows.sh build-win -DQRV_SERVER_FROM_ENVIRONMENT=ON \
      -DQRV_SERVER_CA_FILE="$root/build-win/test-tls/ca.pem"; then
    # shellcheck source=tools/wine-env.sh
    source tools/wine-env.sh build-win
    # Not a step: it exports the display the later steps share.
    echo "== starting Xvfb and the Wine prefix" >>"$QRV_STEPS_LOG"
    wine_env_start >>"$QRV_STEPS_LOG" 2>&1
    # Verbose, so the log holds the runner's own count of its cases.
    step "Windows suites under Wine" run_ctest build-win -V
    count_gtest build-win/ctest.log "Windows suites under Wine"
    for script in tests/e2e/*.sh; do
      name=$(basename "$script" .sh)
      # lib.sh is the scripts' shared prologue, not a test.
      [ "$name" = lib ] && continue
      if step "end to end: $name" bash "$script" "$root/build" "$root/build-win"; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
        failures+=("e2e $name")
      fi
    done
    wine_env_stop >>"$QRV_STEPS_LOG" 2>&1
  else
    failed=$((failed + 1))
    failures+=("Windows build")
  fi
fi

echo
for f in "${failures[@]}"; do echo "failed: $f"; done
[ "$failed" -gt 0 ] && echo "the commands' output: $QRV_STEPS_LOG"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
