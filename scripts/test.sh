#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# shellcheck source=scripts/wine-session.sh
. "$root/scripts/wine-session.sh"
# Wine ends its desktop process (explorer.exe, the tray's host) a moment after the last program
# on the desktop has gone and starts it again from the next one; started from inside a test's
# kill-on-close job it would end with that job and leave the run without a tray. A program that
# holds the desktop for the whole session keeps the first one; it ends with the session.
wine "$build/tests/fixtures/desktop_keeper.exe" </dev/null >/dev/null 2>&1 &

# The desktop shell's browser tests reach Debian's chromium through the relay, on a display
# with a window manager.
export BRINKMOOR_RELAY_WM=1
# shellcheck source=scripts/browser-relay.sh
. "$root/scripts/browser-relay.sh"
# Scratch folders the tests left (a test that cannot remove its folder fails and names it) go
# once the session is stopped, from this side.
brinkmoor_sweep_test_folders() {
  local left=("$WINEPREFIX"/drive_c/users/*/Temp/brinkmoor-test-*)
  [ -e "${left[0]}" ] || return 0
  printf 'test: removing a left test folder: %s\n' "${left[@]##*/}"
  rm -rf "${left[@]}"
  echo "test: removed ${#left[@]} left test folder(s)"
}
# Every shell the tests start registers its notification identity for the current user, as it
# does on a user's machine; the run leaves the registration as it found it.
identity_parent='HKCU\Software\Classes\AppUserModelId'
identity_key="$identity_parent\com.brinkmoor.shell"
identity_saved=$build/shell-identity.reg
rm -f "$identity_saved"
identity_parent_existed=
wine reg query "$identity_parent" </dev/null >/dev/null 2>&1 && identity_parent_existed=1
if wine reg query "$identity_key" </dev/null >/dev/null 2>&1; then
  wine reg export "$identity_key" "$(winepath -w "$identity_saved")" /y </dev/null >/dev/null 2>&1
fi
brinkmoor_restore_shell_identity() {
  wine reg delete "$identity_key" /f </dev/null >/dev/null 2>&1 || true
  [ -n "$identity_parent_existed" ] || wine reg delete "$identity_parent" /f </dev/null >/dev/null 2>&1 || true
  if [ -f "$identity_saved" ]; then
    wine reg import "$(winepath -w "$identity_saved")" </dev/null >/dev/null 2>&1 || echo "test: could not restore $identity_key" >&2
    rm -f "$identity_saved"
  fi
}
trap 'brinkmoor_end_run brinkmoor_restore_shell_identity brinkmoor_stop_relay brinkmoor_stop_session brinkmoor_sweep_test_folders' EXIT
[ -n "${BRINKMOOR_SHELL_TEST_RELAY:-}" ] || echo "test: browser tests are skipped"

# Many Wine processes starting at once make process creation itself fail now and then; eight
# test processes at a time keep the run fast with little of that, and a test that fails is run
# once more before it counts as failed (the output of both runs is kept; BRINKMOOR_TEST_TRIES=1
# counts the first failure).
jobs=${BRINKMOOR_TEST_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --repeat "until-pass:${BRINKMOOR_TEST_TRIES:-2}" "$@"
