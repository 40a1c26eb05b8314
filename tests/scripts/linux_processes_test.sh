#!/usr/bin/env bash
# The Linux side's ends (scripts/linux-processes.sh, tests/updater/pid-file.sh): a server's stop
# ends what its pid file names, with what runs below it, only while the file's stamp still names
# it; a server that SIGTERM does not end fails the stop, named, and is ended all the same; a Wine
# session ends only what its own prefix started after it began.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=tests/updater/pid-file.sh
. "$root/tests/updater/pid-file.sh"

work=$(mktemp -d)
started=()
# Everything this test started, by the stamps taken as it started them.
finish() {
  brinkmoor_end_stamped cleanup 1 "${started[@]}" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failed=1; fi
}
runs() { [ -n "$(brinkmoor_running_stamps "$1")" ]; }
gone() { ! runs "$1"; }
contains() { grep -qF -e "$2" "$1"; }

# start VAR COMMAND...: starts COMMAND in the background, its stamp in VAR.
start() {
  local -n into=$1
  shift
  "$@" </dev/null >/dev/null 2>&1 &
  into=$(brinkmoor_process_stamp "$!")
  disown "$!"
  started+=("$into")
}
# child_of STAMP: the stamp of the one process below it, once it has started.
child_of() {
  local below
  for _ in $(seq 50); do
    below=$(brinkmoor_descendant_stamps "${1%% *}")
    [ -n "$below" ] && { started+=("$below"); printf '%s\n' "$below"; return 0; }
    sleep 0.1
  done
  return 1
}

# A server that ends on SIGTERM, with a child: both have gone when the stop returns.
start server bash -c 'sleep 300 & wait'
child=$(child_of "$server")
record_server test "${server%% *}" "$work/server.pid"
end_recorded_server test "$work/server.pid" 2>"$work/stop.err"
check "a stop of a server that ends succeeds" [ $? -eq 0 ]
check "the server has gone when its stop returns" gone "$server"
check "what ran below the server has gone too" gone "$child"
check "the pid file is removed" [ ! -e "$work/server.pid" ]
check "the stop says nothing" [ ! -s "$work/stop.err" ]

# A server, and its child, that ignore SIGTERM: the stop fails and names them, and ends them.
start stubborn bash -c 'trap "" TERM; sleep 300 & wait'
child=$(child_of "$stubborn")
record_server test "${stubborn%% *}" "$work/stubborn.pid"
end_recorded_server registry "$work/stubborn.pid" 1 2>"$work/stop.err"
check "a stop of a server that ignores SIGTERM fails" [ $? -ne 0 ]
check "the failure names the server's pid" contains "$work/stop.err" "registry: pid ${stubborn%% *} did not end"
check "the failure names what runs there" contains "$work/stop.err" "trap \"\" TERM; sleep 300"
check "the failure names the child" contains "$work/stop.err" "pid ${child%% *} did not end"
check "the server is ended all the same" gone "$stubborn"
check "its child is ended all the same" gone "$child"
check "the failing stop removes the pid file" [ ! -e "$work/stubborn.pid" ]

# The same through the registry's own stop, whose failure fails its CTest test.
start stubborn bash -c 'trap "" TERM; exec sleep 300'
record_server test "${stubborn%% *}" "$work/verdaccio.pid"
"$root/tests/updater/npm/registry.sh" stop "$work" 2>"$work/stop.err"
check "registry.sh stop of a registry that ignores SIGTERM fails" [ $? -ne 0 ]
check "its failure names the registry's pid" contains "$work/stop.err" "registry: pid ${stubborn%% *} did not end within 10 s"
check "the registry is ended all the same" gone "$stubborn"

# Pid files that name another process of the same user, as one left by an earlier run may: a
# stamp with another start time, a bare id (the earlier form), a stamp of another boot.
start other sleep 300
read -r pid start_time boot <<<"$other"
for content in "$pid $((start_time - 1)) $boot" "$pid" "$pid $start_time 00000000-0000-0000-0000-000000000000"; do
  printf '%s\n' "$content" >"$work/stale.pid"
  end_recorded_server test "$work/stale.pid" 1
  check "a stop of a pid file of '$content' succeeds" [ $? -eq 0 ]
  check "the other process still runs after a pid file of '$content'" runs "$other"
  check "the pid file of '$content' is removed" [ ! -e "$work/stale.pid" ]
done
# The same through the servers' own stop commands.
printf '%s %s %s\n' "$pid" "$((start_time - 1))" "$boot" >"$work/verdaccio.pid"
for name in sshd relay; do printf '%s\n' "$pid" >"$work/$name.pid"; done
"$root/tests/updater/npm/registry.sh" stop "$work"
check "registry.sh stop on another process's id succeeds" [ $? -eq 0 ]
"$root/tests/updater/ssh/sshd.sh" stop "$work"
check "sshd.sh stop on another process's id succeeds" [ $? -eq 0 ]
check "the other process still runs after the servers' stops" runs "$other"
check "the servers' stops remove their pid files" [ -z "$(ls "$work"/*.pid 2>/dev/null)" ]

# A pid file whose process has gone, and none at all.
sleep 300 </dev/null >/dev/null 2>&1 &
ended=$(brinkmoor_process_stamp "$!")
kill "$!"
wait "$!"
printf '%s\n' "$ended" >"$work/ended.pid"
end_recorded_server test "$work/ended.pid"
check "a stop of a server that has gone succeeds" [ $? -eq 0 ]
check "its pid file is removed" [ ! -e "$work/ended.pid" ]
end_recorded_server test "$work/none.pid"
check "a stop without a pid file succeeds" [ $? -eq 0 ]

# A session's end: only processes of its prefix that started after it began.
prefix=$work/prefix
start earlier env WINEPREFIX="$prefix" sleep 300
sleep 0.1
began=$(brinkmoor_ticks_now)
sleep 0.1
start own env WINEPREFIX="$prefix" sleep 300
start own_stubborn env WINEPREFIX="$prefix" bash -c 'trap "" TERM; exec sleep 300'
start foreign env WINEPREFIX="$work/other-prefix" sleep 300
start longer env WINEPREFIX="$prefix/more" sleep 300
brinkmoor_end_prefix_processes "$prefix" "$began" >"$work/sweep.out" 2>&1
check "the session's end succeeds" [ $? -eq 0 ]
check "the session's end ends its processes" gone "$own"
check "the session's end ends one that ignores SIGTERM" gone "$own_stubborn"
check "the session's end says how many it ended" contains "$work/sweep.out" "wine: ended 2 process(es) left of the session on $prefix"
check "a process of the prefix from before the session still runs" runs "$earlier"
check "a process of another prefix still runs" runs "$foreign"
check "a process of a prefix below the prefix still runs" runs "$longer"
brinkmoor_end_prefix_processes "$prefix" "$began" >"$work/sweep.out" 2>&1
check "a session's end with nothing left says so" contains "$work/sweep.out" "wine: ended 0 process(es)"

exit "$failed"
