# Sourced by the end-to-end scripts: their arguments, the files they need, the Wine display, a
# scratch folder, background processes stopped on the way out, the checks they count and the
# reference server they start.
#   e2e_begin <name> "$@"        root, linux_build and win_build from "<linux-build> <windows-build>"
#   e2e_begin_windows <name> "$@"  the same for "[linux-build] <windows-build>" (Windows build only)
#   e2e_need <file>...           stops with "<name>: no <file>" when one is missing
#   e2e_wine <wine-build>        the prefix of that build, on tools/test.sh's display or one of its own
#   e2e_work                     work: a scratch folder, removed on exit
#   e2e_spawn <command>...       runs it in the background (sets e2e_pid); stopped on exit
#   e2e_stop <pid>               stops one of those before the end
#   e2e_free_port                a loopback port nothing answered on a moment ago
#   e2e_start_on_free_port <name> <command>...  a server on such a port, tried again on another when
#                                the port was taken meanwhile (sets port; see the function)
#   e2e_listening <name>         the address a server started with its output in $work/<name>.out
#                                prints there as "listening on ADDRESS"; stops the script with
#                                "<name> did not start" and $work/<name>.err when none comes
#   e2e_serve <repo> <name> [flag...]  the reference server on a free port (sets address); its
#                                answers' log is $work/<name>.err
#   e2e_on_exit <function>       one more step of the cleanup (it runs first)
#   e2e_batch_status <card> <server>  "q:\qrv-i.exe b" from the card mapped to q: against the server,
#                                each message box acknowledged as it comes; prints the exit status
#   check <what> <command>...    "ok" or "FAILED", counted in failures
#   e2e_end                      fails the script when a check failed, else says it passed

e2e_name=e2e
e2e_pids=()
e2e_exit_hooks=()
e2e_wine_entered=0
failures=0
work=""

_e2e_cleanup() {
  local hook pid
  for hook in "${e2e_exit_hooks[@]}"; do
    "$hook" || true
  done
  for pid in "${e2e_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$e2e_wine_entered" -eq 1 ]; then
    # The card may have been mapped to drive Q: of the prefix.
    rm -f "$WINEPREFIX/dosdevices/q:"
    wine_env_leave
  fi
  [ -n "$work" ] && rm -rf "$work"
  return 0
}

e2e_begin() {
  e2e_name=$1
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  linux_build=$(cd "${1:-$root/build}" && pwd)
  win_build=$(cd "${2:-$root/build-win}" && pwd)
  trap _e2e_cleanup EXIT
}

e2e_begin_windows() {
  e2e_name=$1
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  case $# in
    0) win_build="$root/build-win" ;;
    1) win_build=$1 ;;
    *) win_build=$2 ;;
  esac
  win_build=$(cd "$win_build" && pwd)
  trap _e2e_cleanup EXIT
}

e2e_need() {
  local need
  for need in "$@"; do
    if [ ! -f "$need" ]; then
      echo "$e2e_name: no $need (build both first)" >&2
      exit 1
    fi
  done
}

e2e_wine() {
  # shellcheck source=tools/wine-env.sh
  source "$root/tools/wine-env.sh" "$1"
  wine_env_enter
  e2e_wine_entered=1
}

e2e_work() {
  work=$(mktemp -d)
}

e2e_spawn() {
  "$@" &
  e2e_pid=$!
  e2e_pids+=("$e2e_pid")
}

e2e_stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local pid left=()
  for pid in "${e2e_pids[@]}"; do
    [ "$pid" = "$1" ] || left+=("$pid")
  done
  e2e_pids=("${left[@]}")
}

e2e_on_exit() {
  e2e_exit_hooks+=("$1")
}

e2e_listening() {
  local found
  for _ in $(seq 1 100); do
    found=$(sed -n 's/^listening on //p' "$work/$1.out" | head -n1)
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    sleep 0.1
  done
  echo "$e2e_name: $1 did not start" >&2
  cat "$work/$1.err" >&2 || true
  exit 1
}

e2e_serve() {
  local repo=$1 name=$2
  shift 2
  e2e_spawn "$linux_build/server/qrv-update-server" serve --root "$repo" --listen 127.0.0.1:0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  address=$(e2e_listening "$name") || exit 1
}

e2e_batch_status() {
  local card=$1 server=$2 pid box status
  (cd "$card" && QRV_UPDATE_SERVER="$server" timeout 120 wine 'q:\qrv-i.exe' b >/dev/null 2>&1) &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    box=$(xdotool search --onlyvisible --name '^qrv-i$' 2>/dev/null | head -n1 || true)
    if [ -n "$box" ]; then
      xdotool windowfocus "$box" 2>/dev/null || true
      xdotool key --clearmodifiers Return 2>/dev/null || true
    fi
    sleep 0.2
  done
  status=0
  wait "$pid" || status=$?
  echo "$status"
}

check() {
  local what=$1
  shift
  if "$@"; then
    echo "$e2e_name: ok - $what"
  else
    echo "$e2e_name: FAILED - $what" >&2
    failures=$((failures + 1))
  fi
}

e2e_end() {
  if [ "$failures" -ne 0 ]; then
    echo "$e2e_name: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$e2e_name: passed"
}

# e2e_free_port: a loopback port nothing answers on a moment ago.
e2e_free_port() {
  local candidate
  for candidate in $(shuf -i 20000-60000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# e2e_start_on_free_port NAME COMMAND...: $work/NAME/NAME.conf from $work/NAME/template with @PORT@
# filled in, then COMMAND, until NAME_ready says it listens. A port free a moment ago may be taken
# by the time the server binds it, so it gets five. Sets `port`.
e2e_start_on_free_port() {
  local name=$1
  shift
  for _ in 1 2 3 4 5; do
    port=$(e2e_free_port)
    sed "s/@PORT@/$port/" "$work/$name/template" >"$work/$name/$name.conf"
    e2e_spawn "$@" 2>>"$work/$name/stderr"
    for _ in $(seq 1 100); do
      "${name}_ready" && return 0
      kill -0 "$e2e_pid" 2>/dev/null || break
      sleep 0.1
    done
    e2e_stop "$e2e_pid"
  done
  echo "$e2e_name: $name did not start" >&2
  cat "$work/$name/stderr" "$work/$name/"*.log >&2 2>/dev/null || true
  exit 1
}
