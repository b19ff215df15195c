# Sourced by the demo and the test script: each step prints one line, and everything the step's
# commands print goes to one log file, whose path is shown when a step fails.
#   steps_log <file>            start a fresh log
#   step <title> <command...>   run the command (a program or a function) with its output in the log
# A step that runs long shows its elapsed time and the last "[n/m]" its output printed (ninja, the
# libcurl build), "n/m" of a ctest run, or the GoogleTest cases finished so far. On a terminal
# the line is rewritten every second; elsewhere (CI) a progress line is printed every 30 seconds.

steps_log() {
  QRV_STEPS_LOG=$1
  mkdir -p "$(dirname "$QRV_STEPS_LOG")"
  : >"$QRV_STEPS_LOG"
}

# The progress the output written since byte <offset> of the log shows, or nothing.
_steps_progress() {
  tail -c +"$(($1 + 1))" "$QRV_STEPS_LOG" 2>/dev/null | awk '
    { sub(/^[0-9]+: /, "") }  # ctest -V puts the test number before each line of its output
    match($0, /^\[[0-9]+\/[0-9]+\]/) { last = substr($0, 2, RLENGTH - 2) }
    match($0, /^ *[0-9]+\/[0-9]+ Test/) { s = $0; sub(/^ */, "", s); split(s, a, " "); last = a[1] }
    /^\[==========\] Running [0-9]+ tests?/ { total = $3; done = 0 }
    /^\[       OK \]|^\[  FAILED  \] [^ ]+\.[^ ]+ \(/ { done++ }
    END {
      if (last != "") print last
      else if (total != "") print done "/" total " cases"
    }'
}

step() {
  local title=$1
  shift
  local log=${QRV_STEPS_LOG:?steps_log first}
  local offset started now elapsed progress pid rc tty=0 shown=0
  [ -t 1 ] && tty=1
  offset=$(stat -c %s "$log")
  started=$(date +%s)
  printf '== %s\n' "$title" >>"$log"
  [ "$tty" -eq 1 ] && printf '%s ...' "$title"
  "$@" >>"$log" 2>&1 </dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    now=$(date +%s)
    elapsed=$((now - started))
    progress=$(_steps_progress "$offset")
    if [ "$tty" -eq 1 ]; then
      printf '\r\033[K%s ... %ss%s' "$title" "$elapsed" "${progress:+ [$progress]}"
    elif [ $((elapsed / 30)) -gt "$shown" ]; then
      shown=$((elapsed / 30))
      printf '%s ... %ss%s\n' "$title" "$elapsed" "${progress:+ [$progress]}"
    fi
  done
  wait "$pid"
  rc=$?
  elapsed=$(($(date +%s) - started))
  [ "$tty" -eq 1 ] && printf '\r\033[K'
  if [ "$rc" -eq 0 ]; then
    printf '%s: ok (%ss)\n' "$title" "$elapsed"
    return 0
  fi
  printf '%s: FAILED (exit %s); its output is in %s; the last lines:\n' "$title" "$rc" "$log"
  tail -n 15 "$log" | sed 's/^/    /'
  return "$rc"
}
