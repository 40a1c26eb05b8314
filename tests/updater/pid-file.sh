# Sourced by the updater tests' server scripts.
# end_recorded_server PID_FILE STATE: ends the process that PID_FILE names only while its command
# line still names the STATE folder (a pid file left by an earlier run may name any process by
# now), then removes the file.
end_recorded_server() {
  local pid
  [ -f "$1" ] || return 0
  pid=$(cat "$1")
  if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$2/"; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}
