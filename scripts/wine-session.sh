# Sourced by the test and run scripts: a private Wine prefix in the build folder, one
# persistent wineserver for the whole run and a virtual display, all stopped on exit.

: "${build:?build folder not set}"
# shellcheck source=scripts/linux-processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/linux-processes.sh"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

brinkmoor_session_began=$(brinkmoor_ticks_now)
brinkmoor_xvfb=
# Ends the session: its wineserver and with it every Wine process of the prefix, the display,
# then what is left on the Linux side of the prefix that started with the session (a child that
# Wine left hung in its own start outlives its wineserver). Fails when something of the session
# could not be ended, or did not end on SIGTERM.
brinkmoor_stop_session() {
  local status=0
  # Gone before the next session starts, which would otherwise find it still running.
  if wineserver -k >/dev/null 2>&1; then wineserver -w >/dev/null 2>&1 || true; fi
  brinkmoor_end_stamped Xvfb 5 ${brinkmoor_xvfb:+"$brinkmoor_xvfb"} || status=1
  brinkmoor_xvfb=
  brinkmoor_end_prefix_processes "$WINEPREFIX" "$brinkmoor_session_began" || status=1
  return "$status"
}

# The EXIT trap of a script with a session: runs its arguments, the script's stops, in turn. A
# stop that fails makes a script that would have succeeded fail.
brinkmoor_end_run() {
  local status=$? stop failed=
  for stop; do "$stop" || failed=1; done
  if [ -n "$failed" ] && [ "$status" -eq 0 ]; then
    echo "the run could not end all it started (above)" >&2
    status=1
  fi
  exit "$status"
}
trap 'brinkmoor_end_run brinkmoor_stop_session' EXIT

# Starts Xvfb on a free display number: sets brinkmoor_started_display (":N") and
# brinkmoor_started_xvfb (its stamp).
brinkmoor_start_xvfb() {
  brinkmoor_started_display= brinkmoor_started_xvfb=
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
      brinkmoor_started_xvfb=$(brinkmoor_process_stamp "$!") || true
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
    brinkmoor_xvfb=$brinkmoor_started_xvfb
    export DISPLAY=$brinkmoor_started_display
  fi
fi

# A wineserver still running for the prefix (from a program started outside a session, or a
# session cut short) keeps its desktop on a display that may be gone: the tray and windows of
# this session would fail. It is ended first.
if wineserver -k >/dev/null 2>&1; then
  echo "wine: ended the wineserver still running for $WINEPREFIX"
  wineserver -w >/dev/null 2>&1 || true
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
brinkmoor_server_started=
for attempt in 1 2 3 4 5; do
  if wineserver -p </dev/null >/dev/null 2>&1; then brinkmoor_server_started=1; break; fi
  sleep 1
done
if [ -z "$brinkmoor_server_started" ]; then
  echo "wine: could not start a wineserver for $WINEPREFIX" >&2
  exit 1
fi
# Bring Wine's own services up now, with no pipes of ours: otherwise the first test would start
# them holding the test runner's output pipe open.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
