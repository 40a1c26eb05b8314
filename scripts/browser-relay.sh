# Sourced by the test, bench and shell scripts after wine-session.sh: starts the browser relay
# (tests/browser/relay.mjs: one fresh Debian chromium per connection, headed on $DISPLAY with the
# shell's own command line, all ended with the relay) and exports BRINKMOOR_SHELL_TEST_RELAY.
# The caller's EXIT trap calls brinkmoor_stop_relay.

: "${root:?repository root not set}" "${build:?build folder not set}"
brinkmoor_relay_port_file=$(mktemp)
node "$root/tests/browser/relay.mjs" --port-file "$brinkmoor_relay_port_file" </dev/null >/dev/null 2>"$build/browser-relay.log" &
brinkmoor_relay_pid=$!
brinkmoor_stop_relay() {
  kill "$brinkmoor_relay_pid" 2>/dev/null
  wait "$brinkmoor_relay_pid" 2>/dev/null
  rm -f "$brinkmoor_relay_port_file"
}
for _ in $(seq 100); do [ -s "$brinkmoor_relay_port_file" ] && break; sleep 0.1; done
if [ -s "$brinkmoor_relay_port_file" ]; then
  export BRINKMOOR_SHELL_TEST_RELAY="127.0.0.1:$(cat "$brinkmoor_relay_port_file")"
else
  unset BRINKMOOR_SHELL_TEST_RELAY
  echo "the browser relay did not start (see $build/browser-relay.log)" >&2
fi
