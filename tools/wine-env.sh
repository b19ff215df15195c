# Sourced helper for running the Windows build under Wine:  source tools/wine-env.sh [builddir]
# Sets WINEPREFIX inside the build folder (created on first use, with a CJK font standing in for
# the dialog fonts so Japanese texts render) and WINEDEBUG=-all, and offers wine_env_start /
# wine_env_stop, which start and stop a private Xvfb display.

_qrv_wine_build=${1:-build-win}
case "$_qrv_wine_build" in
  /*) ;;
  *) _qrv_wine_build="$(pwd)/$_qrv_wine_build" ;;
esac
export WINEPREFIX="$_qrv_wine_build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: their install prompts would wait for a user that is not there.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Dialog texts keep Wine's Latin dialog font; Japanese glyphs come from a linked CJK font.
_qrv_cjk_link="NotoSansCJK-Regular.ttc,Noto Sans CJK JP"
_qrv_prefix_version=2

# Creates the prefix once and brings its settings up to date; later calls find it ready.
wine_env_prefix() {
  if [ -f "$WINEPREFIX/.qrv-ready-$_qrv_prefix_version" ]; then
    return 0
  fi
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || return 1
    wineserver -w
  fi
  local link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
  local subst='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
  local face
  for face in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
    wine reg add "$link" /v "$face" /t REG_MULTI_SZ /d "$_qrv_cjk_link" /f >/dev/null 2>&1 || return 1
    # An earlier prefix substituted the CJK font outright; Latin texts then came out too wide.
    if [ "$face" != "Tahoma" ]; then
      wine reg delete "$subst" /v "$face" /f >/dev/null 2>&1 || true
    fi
  done
  wine reg delete "$subst" /v "Tahoma" /f >/dev/null 2>&1 || true
  wine reg add "$subst" /v "MS Shell Dlg" /d "Tahoma" /f >/dev/null 2>&1 || return 1
  wine reg add "$subst" /v "MS Shell Dlg 2" /d "Tahoma" /f >/dev/null 2>&1 || return 1
  for face in "MS UI Gothic" "MS Gothic" "MS PGothic"; do
    wine reg add "$subst" /v "$face" /d "Noto Sans CJK JP" /f >/dev/null 2>&1 || return 1
  done
  # Without a window manager Wine must draw captions itself, so screenshots show the title.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || return 1
  wineserver -w
  touch "$WINEPREFIX/.qrv-ready-$_qrv_prefix_version"
}

# Starts Xvfb on a free display and exports DISPLAY, unless this helper already started one.
wine_env_start() {
  if [ -n "${QRV_XVFB_PID:-}" ] && kill -0 "$QRV_XVFB_PID" 2>/dev/null; then
    wine_env_prefix
    return
  fi
  local n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do
    n=$((n + 1))
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  export QRV_XVFB_PID=$!
  local tries=0
  while [ ! -e "/tmp/.X11-unix/X$n" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  export DISPLAY=":$n"
  wine_env_prefix
}

# Stops the Xvfb that wine_env_start started and the prefix's wineserver.
wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${QRV_XVFB_PID:-}" ]; then
    kill "$QRV_XVFB_PID" 2>/dev/null || true
    wait "$QRV_XVFB_PID" 2>/dev/null || true
  fi
  unset QRV_XVFB_PID
}

# Makes a glibc locale (e.g. ja_JP.UTF-8) in the build folder when the system lacks it, so that
# Wine can take the user interface language from LANG; prints the LOCPATH to run with.
wine_env_locale() {
  local name=$1
  local dir="$_qrv_wine_build/locale"
  if [ ! -d "$dir/$name" ]; then
    mkdir -p "$dir"
    localedef -i "${name%%.*}" -f "${name#*.}" "$dir/$name" >/dev/null 2>&1 || [ -d "$dir/$name" ] || return 1
  fi
  echo "$dir"
}

# For scripts that run inside tools/test.sh's display or on their own: joins the running Xvfb
# (readying this prefix) or starts one; wine_env_leave stops only what wine_env_enter started.
wine_env_enter() {
  if [ -n "${QRV_XVFB_PID:-}" ]; then
    _qrv_own_display=0
    wine_env_prefix
    return
  fi
  _qrv_own_display=1
  wine_env_start
}

wine_env_leave() {
  if [ "${_qrv_own_display:-0}" -eq 1 ]; then
    wine_env_stop
  fi
}
