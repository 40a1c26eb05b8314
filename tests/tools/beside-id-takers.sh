#!/usr/bin/env bash
# Runs the tests (scripts/test.sh with these arguments) beside Windows processes of no test's,
# which take the process ids that ended processes leave free (id-takers.mjs, started in the
# run's Wine session once it is up), then counts those that something else ended: a test that
# ends a process by an id it only read ends one of them.
#   tests/tools/beside-id-takers.sh [arguments of scripts/test.sh]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}
work=$build/id-takers
rm -rf "$work"
mkdir -p "$work"
windows() { printf 'Z:%s' "$1" | tr '/' '\\'; }

"$root/scripts/test.sh" "$@" &
tests=$!
# The session is up once its desktop keeper runs.
until pgrep -f 'desktop_keeper.exe' >/dev/null || ! kill -0 "$tests" 2>/dev/null; do sleep 0.5; done
WINEPREFIX=$build/wineprefix WINEDEBUG=-all wine "$build/stage/runtime/node.exe" \
  "$(windows "$root/tests/tools/id-takers.mjs")" "$(windows "$build/tests/fixtures/sleeper.exe")" \
  "$(windows "$work/reports")" "$(windows "$work/ends.jsonl")" </dev/null >"$work/takers.log" 2>&1 &
wait "$tests"
status=$?
python3 - "$work/ends.jsonl" <<'PY'
import json, sys
ends = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
ran = [e for e in ends if e["reported"]]
ended = [e for e in ran if e["code"] != e["expected"]]
print(f"id takers: {len(ends)} ended, {len(ran)} of them ran their code, {len(ended)} of those ended by something else")
for e in ended:
    print(f"  ended by something else: pid {e['pid']} with exit code {e['code']} (its own: {e['expected']})")
PY
exit "$status"
