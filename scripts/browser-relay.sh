# Sourced by the test, bench and shell scripts after wine-session.sh: starts the browser relay
# (tests/browser/relay.mjs: one fresh Debian chromium per connection, headed, with the shell's
# own command line, all ended with the relay) and exports BRINKMOOR_SHELL_TEST_RELAY.
# With BRINKMOOR_RELAY_WM=1 the browsers get a virtual display of their own with a window
# manager (openbox), as a desktop has one: their windows minimize and restore there, while
# Wine's windows keep a display without one. Otherwise they show on $DISPLAY.
# The caller's EXIT trap calls brinkmoor_stop_relay.

: "${root:?repository root not set}" "${build:?build folder not set}"
brinkmoor_relay_port_file=$(mktemp)
brinkmoor_relay_display=$DISPLAY brinkmoor_relay_xvfb= brinkmoor_relay_wm=
if [ "${BRINKMOOR_RELAY_WM:-}" = 1 ] && command -v openbox >/dev/null && brinkmoor_start_xvfb; then
  brinkmoor_relay_display=$brinkmoor_started_display
  brinkmoor_relay_xvfb=$brinkmoor_started_xvfb
  DISPLAY=$brinkmoor_relay_display openbox </dev/null >/dev/null 2>&1 &
  brinkmoor_relay_wm=$!
fi
DISPLAY=$brinkmoor_relay_display node "$root/tests/browser/relay.mjs" --port-file "$brinkmoor_relay_port_file" \
  </dev/null >/dev/null 2>"$build/browser-relay.log" &
brinkmoor_relay_pid=$!
brinkmoor_stop_relay() {
  kill "$brinkmoor_relay_pid" 2>/dev/null
  wait "$brinkmoor_relay_pid" 2>/dev/null
  for pid in $brinkmoor_relay_wm $brinkmoor_relay_xvfb; do kill "$pid" 2>/dev/null; done
  rm -f "$brinkmoor_relay_port_file"
}
for _ in $(seq 100); do [ -s "$brinkmoor_relay_port_file" ] && break; sleep 0.1; done
if [ -s "$brinkmoor_relay_port_file" ]; then
  export BRINKMOOR_SHELL_TEST_RELAY="127.0.0.1:$(cat "$brinkmoor_relay_port_file")"
else
  unset BRINKMOOR_SHELL_TEST_RELAY
  echo "the browser relay did not start (see $build/browser-relay.log)" >&2
fi
