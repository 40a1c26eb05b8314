# Sourced by the test, bench and shell scripts after wine-session.sh: starts the browser relay
# (tests/browser/relay.mjs: one fresh Debian chromium per connection, headed, with the shell's
# own command line, all ended with the relay) and exports BRINKMOOR_SHELL_TEST_RELAY.
# With BRINKMOOR_RELAY_WM=1 the browsers get a virtual display of their own with a window
# manager (openbox), as a desktop has one: their windows minimize and restore there, while
# Wine's windows keep a display without one. Otherwise they show on $DISPLAY.
# The caller's EXIT trap calls brinkmoor_stop_relay, which fails when one of them did not end on
# SIGTERM.

: "${root:?repository root not set}" "${build:?build folder not set}"
brinkmoor_relay_port_file=$(mktemp)
# The browsers' temporary folder (TMPDIR), one folder for each, gone with the relay.
brinkmoor_relay_temp=$(mktemp -d -t brinkmoor-browsers.XXXXXX)
brinkmoor_relay_display=$DISPLAY brinkmoor_relay_xvfb= brinkmoor_relay_wm=
if [ "${BRINKMOOR_RELAY_WM:-}" = 1 ] && command -v openbox >/dev/null && brinkmoor_start_xvfb; then
  brinkmoor_relay_display=$brinkmoor_started_display
  brinkmoor_relay_xvfb=$brinkmoor_started_xvfb
  DISPLAY=$brinkmoor_relay_display openbox </dev/null >/dev/null 2>&1 &
  brinkmoor_relay_wm=$(brinkmoor_process_stamp "$!") || true
fi
DISPLAY=$brinkmoor_relay_display node "$root/tests/browser/relay.mjs" --port-file "$brinkmoor_relay_port_file" \
  --temp-dir "$brinkmoor_relay_temp" </dev/null >/dev/null 2>"$build/browser-relay.log" &
brinkmoor_relay=$(brinkmoor_process_stamp "$!") || true
# The relay ends its browsers (each within its own bound) before it ends itself.
brinkmoor_stop_relay() {
  local status=0
  brinkmoor_end_stamped "browser relay" 20 ${brinkmoor_relay:+"$brinkmoor_relay"} || status=1
  brinkmoor_end_stamped openbox 5 ${brinkmoor_relay_wm:+"$brinkmoor_relay_wm"} || status=1
  brinkmoor_end_stamped Xvfb 5 ${brinkmoor_relay_xvfb:+"$brinkmoor_relay_xvfb"} || status=1
  brinkmoor_relay= brinkmoor_relay_wm= brinkmoor_relay_xvfb=
  rm -rf "$brinkmoor_relay_port_file" "$brinkmoor_relay_temp"
  return "$status"
}
for _ in $(seq 100); do [ -s "$brinkmoor_relay_port_file" ] && break; sleep 0.1; done
if [ -s "$brinkmoor_relay_port_file" ]; then
  export BRINKMOOR_SHELL_TEST_RELAY="127.0.0.1:$(cat "$brinkmoor_relay_port_file")"
else
  unset BRINKMOOR_SHELL_TEST_RELAY
  echo "the browser relay did not start (see $build/browser-relay.log)" >&2
fi
