#!/usr/bin/env bash
# Fuzzes the parsers that take outside bytes: builds the libFuzzer harnesses of tests/fuzz with
# clang, ASan and UBSan in build-fuzz/, runs each for the given seconds (default 60) from its
# seed corpus, and prints executions, executions per second and findings per harness.
#
#   bash bench/fuzz.sh [seconds] [harness ...]
#
# FUZZ_JOBS=2 runs two harnesses at once. New corpus entries stay in build-fuzz/corpus/; crash
# inputs land in build-fuzz/findings/<harness>/ and make the script exit non-zero. Once a crash
# is fixed, copy its input into tests/fuzz/corpus/<harness>/ so the ctest replay keeps it.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
shift || true
all=(update_list credentials wifi_settings proxy_value manifest server_form server_log_names server_upload)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
jobs=${FUZZ_JOBS:-1}
[ "$jobs" -gt 2 ] && jobs=2

bash tools/setup.sh || exit 1

build="$root/build-fuzz"
# The card-reading harnesses write a file per input; memory-backed folders keep that cheap.
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQRV_FUZZ=ON >/dev/null || exit 1
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j2 --target "${targets[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local h=$1 work="$build/corpus/$1" found="$build/findings/$1" log="$build/logs/$1.log"
  mkdir -p "$work" "$found" "$build/logs"
  # The seed corpus is read only; what the run adds goes to the work folder. Paths are absolute
  # because some harnesses change the current directory to a scratch card.
  "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$found/" "$work" "$root/tests/fuzz/corpus/$h" >"$log" 2>&1
  echo $? >"$build/logs/$h.rc"
}

rm -rf "$build/findings"
running=0
for h in "${harnesses[@]}"; do
  echo "== fuzzing $h for ${seconds}s"
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
echo
printf '%-18s %14s %10s %9s %s\n' harness executions execs/s findings result
for h in "${harnesses[@]}"; do
  log="$build/logs/$h.log"
  rc=$(cat "$build/logs/$h.rc" 2>/dev/null || echo 1)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n1)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n1)
  # A run that died early prints no final figures; its last status line still counts.
  [ -z "$execs" ] && execs=$(grep -oE '^#[0-9]+' "$log" | tail -n1 | tr -d '#')
  findings=$(find "$build/findings/$h" -type f | wc -l)
  result=ok
  if [ "$rc" -ne 0 ] || [ "$findings" -gt 0 ]; then
    result="FAILED (exit $rc, see $log)"
    status=1
  fi
  printf '%-18s %14s %10s %9s %s\n' "$h" "${execs:-?}" "${rate:-?}" "$findings" "$result"
  for f in "$build/findings/$h"/*; do [ -f "$f" ] && echo "   finding: $f"; done
done
exit $status
