#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs brinkmoor under Wine with the given
# arguments. Without arguments it runs the supervised launch against the stand-in installation:
# `brinkmoor launch --custom-install <stand-in Vexal Desktop>`, whose stand-in desktop app runs
# for BRINKMOOR_RUN_DESKTOP_MS (20 s by default) and then exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"

default_launch=
if [ $# -eq 0 ]; then
  default_launch=1
  desktop="$build/standin-desktop"
  printf 'run-ms=%s\n' "${BRINKMOOR_RUN_DESKTOP_MS:-20000}" >"$desktop/parlune-scenario.txt"
  # The stand-in official CLI at the end of the Host chain keeps running while the desktop app does.
  export VEXAL_STANDIN_SLEEP_MS=600000
  set -- launch --custom-install "$(winepath -w "$desktop" 2>/dev/null)"
fi

# Node.js runs under Wine only on Windows pipes or files: the launcher's standard error, which
# the Desktop Controller inherits, goes to a log that is shown afterwards.
log="$build/run-stderr.log"
status=0
wine "$build/stage/bin/brinkmoor.exe" "$@" 2>"$log" || status=$?
cat "$log" >&2
if [ -n "$default_launch" ]; then
  # The Web service and the tray that came along with the launch, then their stop.
  wine "$build/stage/bin/brinkmoor.exe" status 2>>"$log" || true
  wine "$build/stage/bin/brinkmoor.exe" stop 2>>"$log" || true
fi
exit "$status"
