#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
