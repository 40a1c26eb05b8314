# Sourced by the updater tests' server scripts. A pid file holds the stamp of the server it names
# (scripts/linux-processes.sh): one left by an earlier run, whose id may name any process by now,
# ends nothing.
# shellcheck source=scripts/linux-processes.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/linux-processes.sh"

# record_server NAME PID FILE: writes the stamp of the process PID into FILE; fails, saying so,
# when that process has already ended.
record_server() {
  local stamp
  if ! stamp=$(brinkmoor_process_stamp "$2"); then
    echo "$1: pid $2 ended as it started" >&2
    return 1
  fi
  printf '%s\n' "$stamp" >"$3.new" && mv -f "$3.new" "$3"
}

# end_recorded_server NAME FILE [SECONDS]: ends the server FILE names, and what runs below it,
# while the file's stamp still names it, waits until they have gone, then removes the file. Fails,
# naming each one, when SIGTERM did not end them within SECONDS (10); they are ended with SIGKILL.
end_recorded_server() {
  local stamp="" status=0
  [ -f "$2" ] || return 0
  read -r stamp <"$2" || true
  if [ -n "$stamp" ]; then brinkmoor_end_tree "$1" "${3:-10}" "$stamp" || status=1; fi
  rm -f "$2"
  return "$status"
}
