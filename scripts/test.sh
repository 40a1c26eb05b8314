#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"

# The desktop shell's browser tests reach Debian's chromium through this relay (one fresh
# browser per connection, all ended with the relay).
relay_port_file=$(mktemp)
node "$root/tests/browser/relay.mjs" --port-file "$relay_port_file" </dev/null >/dev/null 2>"$build/browser-relay.log" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; rm -f "$relay_port_file"; brinkmoor_stop_session' EXIT
for _ in $(seq 100); do [ -s "$relay_port_file" ] && break; sleep 0.1; done
if [ -s "$relay_port_file" ]; then
  export BRINKMOOR_SHELL_TEST_RELAY="127.0.0.1:$(cat "$relay_port_file")"
else
  echo "test: the browser relay did not start (see $build/browser-relay.log); browser tests are skipped"
fi

# Many Wine processes starting at once make process creation itself fail now and then; eight
# test processes at a time keep the run fast with little of that, and a test that fails is run
# once more before it counts as failed (the output of both runs is kept).
jobs=${BRINKMOOR_TEST_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --repeat until-pass:2 "$@"
