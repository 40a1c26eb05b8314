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

# Starts Xvfb on a free display number: sets brinkmoor_started_display (":N") and
# brinkmoor_started_xvfb (its pid).
brinkmoor_start_xvfb() {
  brinkmoor_started_display= brinkmoor_started_xvfb=
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
      brinkmoor_started_xvfb=$!
      brinkmoor_started_display=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      return 0
    fi
  done
  return 1
}

# A virtual display of its own, unless the caller keeps its display (BRINKMOOR_KEEP_DISPLAY=1
# with DISPLAY set).
if [ "${BRINKMOOR_KEEP_DISPLAY:-}" != 1 ] || [ -z "${DISPLAY:-}" ]; then
  if brinkmoor_start_xvfb; then
    brinkmoor_xvfb_pid=$brinkmoor_started_xvfb
    export DISPLAY=$brinkmoor_started_display
  fi
fi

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
