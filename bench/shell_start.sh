#!/usr/bin/env bash
# Runs shell_start_bench headed: a private virtual display, the Wine session and the browser
# relay with headed chromium there, as scripts/test.sh sets them up; then prints its figures.
#   bench/shell_start.sh [--rounds N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh"
fi
cmake --build "$build" --parallel 6 --target shell_start_bench >/dev/null
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"
# shellcheck source=scripts/browser-relay.sh
. "$root/scripts/browser-relay.sh"
trap 'brinkmoor_end_run brinkmoor_stop_relay brinkmoor_stop_session' EXIT
[ -n "${BRINKMOOR_SHELL_TEST_RELAY:-}" ] || exit 1
"$build/wine-run" "$build/bench/shell_start_bench.exe" "$@"
