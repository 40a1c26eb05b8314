# Sourced by the test and run scripts: a private Wine prefix in the build folder, one
# persistent wineserver for the whole run and a virtual display, all stopped on exit.

: "${build:?build folder not set}"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

brinkmoor_xvfb_pid=
brinkmoor_stop_session() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$brinkmoor_xvfb_pid" ]; then kill "$brinkmoor_xvfb_pid" >/dev/null 2>&1 || true; fi
}
trap brinkmoor_stop_session EXIT

# A free display number for Xvfb, unless the caller keeps its own display
# (BRINKMOOR_KEEP_DISPLAY=1 with DISPLAY set).
[ "${BRINKMOOR_KEEP_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ] && brinkmoor_display_kept=1 || brinkmoor_display_kept=
for n in $(seq 90 140); do
  [ -n "$brinkmoor_display_kept" ] && break
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    brinkmoor_xvfb_pid=$!
    export DISPLAY=":$n"
    break
  fi
done

if [ ! -f "$WINEPREFIX/.brinkmoor-ready" ]; then
  echo "wine: preparing a private prefix in $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  WINEARCH=win64 wineboot --init </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.brinkmoor-ready"
fi

# One persistent wineserver for the run, its output kept away from the caller's pipes.
for attempt in 1 2 3 4 5; do
  wineserver -p </dev/null >/dev/null 2>&1 && break
  sleep 1
done
# Bring Wine's own services up now, with no pipes of ours: otherwise the first test would start
# them holding the test runner's output pipe open.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
