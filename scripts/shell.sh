#!/usr/bin/env bash
# Shows the desktop shell without Windows: its test build (the shell over the browser relay)
# under Wine with the staged launcher and its stand-in Web server, in Debian's chromium, on a
# data directory of its own (build/shell-run).
#   scripts/shell.sh [shell options]
#       headed on the current display; runs until the tray's Quit or Ctrl+C
#   scripts/shell.sh --screenshot [shell options]
#       on a private virtual display: a screenshot of the whole display (brinkmoor-screenshot)
#       for each page the main window shows, up to the Web UI (the launch chooser with
#       --onboarding), the last one as build/shell-screenshot.png, and the display's windows
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

screenshot=
if [ "${1:-}" = --screenshot ]; then
  screenshot=1
  shift
elif [ -z "${DISPLAY:-}" ]; then
  echo "shell: no display; --screenshot runs on a private one" >&2
  exit 2
else
  export BRINKMOOR_KEEP_DISPLAY=1
fi
want='^shown: http://127\.0\.0\.1:'
case " $* " in *" --onboarding "*) want='^shown: .*/onboarding\.html' ;; esac

if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh"
else
  cmake --build "$build" --parallel 6 --target brinkmoor_shell_test brinkmoor_programs >/dev/null
fi
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"
# shellcheck source=scripts/browser-relay.sh
. "$root/scripts/browser-relay.sh"
trap 'brinkmoor_end_run brinkmoor_stop_relay brinkmoor_stop_session' EXIT
[ -n "${BRINKMOOR_SHELL_TEST_RELAY:-}" ] || exit 1

run=$build/shell-run
rm -rf "$run"
mkdir -p "$run/data"
for name in BRINKMOOR_NPM_NODE_PATH BRINKMOOR_WEB_SERVICE BRINKMOOR_INSTALL_ROOT BRINKMOOR_DESKTOP_SHELL_PATH BRINKMOOR_STARTUP_TRACE; do
  unset "$name"
done
BRINKMOOR_DATA_DIR=$(winepath -w "$run/data" 2>/dev/null)
BRINKMOOR_LAUNCHER_EXECUTABLE=$(winepath -w "$build/stage/bin/brinkmoor.exe" 2>/dev/null)
export BRINKMOOR_DATA_DIR BRINKMOOR_LAUNCHER_EXECUTABLE BRINKMOOR_CONSOLE=0 SHELL_TEST_PROBE=show

wine "$build/tests/brinkmoor-shell-test.exe" "$@" </dev/null >"$run/shell.log" 2>&1 &
shell_pid=$!
shell=$(brinkmoor_process_stamp "$shell_pid") || true
# The services the shell started end with it.
stop_shell() {
  local status=0
  brinkmoor_end_stamped shell 10 ${shell:+"$shell"} || status=1
  wine "$build/stage/bin/brinkmoor.exe" stop </dev/null >/dev/null 2>&1 || true
  return "$status"
}
trap 'brinkmoor_end_run stop_shell brinkmoor_stop_relay brinkmoor_stop_session' EXIT

if [ -z "$screenshot" ]; then
  echo "shell: on display $DISPLAY, data in $run/data; quit from its tray icon or press Ctrl+C"
  tail -n +1 -f --pid "$shell_pid" "$run/shell.log" || true
  exit 0
fi

shots=0
seen=0
for _ in $(seq 900); do
  lines=$(grep -c '^shown: ' "$run/shell.log" || true)
  if [ "$lines" -gt "$seen" ]; then
    seen=$lines
    shots=$((shots + 1))
    sleep 0.5  # the page paints
    # The suite's own screenshot helper captures the display through Wine, the browser's
    # windows included.
    wine "$build/stage/libexec/brinkmoor-screenshot.exe" </dev/null >"$build/shell-screenshot-$shots.png" 2>/dev/null || true
    echo "shell: $(grep '^shown: ' "$run/shell.log" | tail -n 1 | cut -c1-100) -> build/shell-screenshot-$shots.png"
    grep -q "$want" "$run/shell.log" && break
  fi
  [ -n "$(brinkmoor_running_stamps "$shell")" ] || break
  sleep 0.1
done
if ! grep -q "$want" "$run/shell.log"; then
  echo "shell: the page did not show; the shell's output:" >&2
  cat "$run/shell.log" >&2
  exit 1
fi
cp "$build/shell-screenshot-$shots.png" "$build/shell-screenshot.png"
xwininfo -root -tree | grep -E '^ +0x[0-9a-f]+ "' | grep -v '"Wine' | sed 's/^ */shell: window /' | head -n 20 || true
echo "shell: build/shell-screenshot.png"
