# Sourced: Linux processes named by a stamp, "PID START BOOT": the id, the process's start time in
# clock ticks since boot (field 22 of /proc/PID/stat, which the process cannot change) and the
# kernel's boot id. No later holder of the id shares the stamp, so what a stamp names is ended
# only while it still names that process; a zombie counts as gone.

# brinkmoor_process_stamp PID: prints the stamp of the process PID names; fails when none runs.
brinkmoor_process_stamp() {
  local stat boot fields
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  { read -r stat </proc/"$1"/stat && read -r boot </proc/sys/kernel/random/boot_id; } 2>/dev/null || return 1
  # The name, field 2, is in parentheses and may hold spaces or parentheses itself.
  read -r -a fields <<<"${stat##*) }"
  [ ${#fields[@]} -ge 20 ] || return 1
  case ${fields[0]} in Z | X) return 1 ;; esac
  printf '%s %s %s\n' "$1" "${fields[19]}" "$boot"
}

# brinkmoor_stamp_start STAMP: prints the start time a stamp holds.
brinkmoor_stamp_start() {
  local rest=${1#* }
  printf '%s\n' "${rest%% *}"
}

# brinkmoor_running_stamps STAMP...: prints those of the stamps whose processes still run.
brinkmoor_running_stamps() {
  local stamp
  for stamp; do
    [ "$(brinkmoor_process_stamp "${stamp%% *}")" = "$stamp" ] && printf '%s\n' "$stamp"
  done
  return 0
}

# brinkmoor_command_line PID: the process's command line, its arguments joined by spaces.
brinkmoor_command_line() {
  local line
  line=$(tr '\0' ' ' 2>/dev/null </proc/"$1"/cmdline) || true
  printf '%s\n' "${line% }"
}

# brinkmoor_wait_stamps_gone SECONDS STAMP...: waits up to SECONDS until none of the stamps'
# processes runs; fails when one still runs then.
brinkmoor_wait_stamps_gone() {
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  while [ -n "$(brinkmoor_running_stamps "$@")" ]; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# brinkmoor_descendant_stamps PID: prints the stamps of the processes below PID (its children,
# theirs, and so on), read from one listing of /proc.
brinkmoor_descendant_stamps() {
  local -A children=()
  local entry stat fields pid parent queue=("$1")
  for entry in /proc/[0-9]*; do
    { read -r stat <"$entry/stat"; } 2>/dev/null || continue
    read -r -a fields <<<"${stat##*) }"
    children[${fields[1]}]+=" ${entry#/proc/}"
  done
  while [ ${#queue[@]} -gt 0 ]; do
    parent=${queue[0]}
    queue=("${queue[@]:1}")
    for pid in ${children[$parent]:-}; do
      brinkmoor_process_stamp "$pid" || continue
      queue+=("$pid")
    done
  done
  return 0
}

# brinkmoor_end_stamped NAME SECONDS STAMP...: ends the processes the stamps still name with
# SIGTERM and waits up to SECONDS until they have gone. Each one still there then is named (as
# NAME's), ended with SIGKILL and waited for, and the call fails: with 1 when SIGKILL ended them,
# 2 when one still runs. A stamp whose process is gone, or whose id another process now holds,
# ends nothing.
brinkmoor_end_stamped() {
  local name=$1 seconds=$2 stamp pid left
  shift 2
  mapfile -t left < <(brinkmoor_running_stamps "$@")
  [ ${#left[@]} -gt 0 ] || return 0
  for stamp in "${left[@]}"; do kill -TERM "${stamp%% *}" 2>/dev/null || true; done
  brinkmoor_wait_stamps_gone "$seconds" "${left[@]}" && return 0
  mapfile -t left < <(brinkmoor_running_stamps "${left[@]}")
  for stamp in "${left[@]}"; do
    pid=${stamp%% *}
    echo "$name: pid $pid did not end within $seconds s of SIGTERM; ending it with SIGKILL: $(brinkmoor_command_line "$pid")" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
  brinkmoor_wait_stamps_gone 5 "${left[@]}" && return 1
  for pid in $(brinkmoor_running_stamps "${left[@]}" | cut -d' ' -f1); do
    echo "$name: pid $pid still runs after SIGKILL: $(brinkmoor_command_line "$pid")" >&2
  done
  return 2
}

# brinkmoor_end_tree NAME SECONDS STAMP: ends the process the stamp still names and every process
# below it, as brinkmoor_end_stamped does.
brinkmoor_end_tree() {
  local below
  # An id another process holds now: what runs below it is that process's.
  [ -n "$(brinkmoor_running_stamps "$3")" ] || return 0
  mapfile -t below < <(brinkmoor_descendant_stamps "${3%% *}")
  brinkmoor_end_stamped "$1" "$2" "$3" "${below[@]}"
}

# brinkmoor_ticks_now: the time now in the unit of a stamp's start time.
brinkmoor_ticks_now() {
  local stamp
  stamp=$(brinkmoor_process_stamp "$BASHPID") && brinkmoor_stamp_start "$stamp"
}

# brinkmoor_prefix_stamps PREFIX SINCE: prints the stamps of the processes whose environment sets
# WINEPREFIX to PREFIX and that started no earlier than SINCE (brinkmoor_ticks_now), this shell
# and the subshell that lists them aside.
brinkmoor_prefix_stamps() {
  local file files pid stamp
  # Listed in full first: grep, of this session too, has gone before the list is read.
  files=$(grep -lsxzF -e "WINEPREFIX=$1" /proc/[0-9]*/environ) || true
  while IFS= read -r file; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    if [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ]; then continue; fi
    stamp=$(brinkmoor_process_stamp "$pid") || continue
    [ "$(brinkmoor_stamp_start "$stamp")" -ge "$2" ] && printf '%s\n' "$stamp"
  done <<<"$files"
  return 0
}

# brinkmoor_end_prefix_processes PREFIX SINCE: ends what brinkmoor_prefix_stamps lists, with
# SIGKILL past a short bound, and says how many it ended; fails when one still runs.
brinkmoor_end_prefix_processes() {
  local left stamp status=0 remaining
  mapfile -t left < <(brinkmoor_prefix_stamps "$1" "$2")
  for stamp in "${left[@]}"; do
    echo "wine: ending pid ${stamp%% *}, left of the session: $(brinkmoor_command_line "${stamp%% *}")"
  done
  brinkmoor_end_stamped wine 2 "${left[@]}" || status=$?
  mapfile -t remaining < <(brinkmoor_running_stamps "${left[@]}")
  echo "wine: ended $((${#left[@]} - ${#remaining[@]})) process(es) left of the session on $1"
  [ "$status" -lt 2 ]
}
