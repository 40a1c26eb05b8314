#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs brinkmoor under Wine with the given
# arguments (by default --version).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"

[ $# -gt 0 ] || set -- --version
wine "$build/stage/bin/brinkmoor.exe" "$@"
