/*
 * Carries out one action on a remote Mac or Linux computer through the local ssh.exe. A JSON
 * request from standard input becomes a plan: the action and ssh's arguments, the last of which
 * holds a shell script assembled from the fragments below. The script answers through numbered
 * exit codes, which are turned into messages here, and through marker lines on its output for the
 * final state or a restart error. The fragments share shell variables and functions, so their
 * order matters. A separate thread drains ssh's output while the main one waits for the exit under
 * a time limit.
 */
#include "updater/remote_ssh.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;

// The shell fragments spell these markers out as literal text, so a change here needs the same
// change there.
constexpr std::string_view kInstalledMarker = "__BRINKMOOR_SSH_STATE__=installed";
constexpr std::string_view kNotInstalledMarker = "__BRINKMOOR_SSH_STATE__=not-installed";
constexpr std::string_view kRestartErrorMarker = "__BRINKMOOR_SSH_RESTART_ERROR__=";
constexpr size_t kRestartDetailMaxChars = 1024;

// Makes the action script's commands run with the user's login environment.
constexpr std::string_view kLoginWrapper = R"sh(BRINKMOOR_SSH_SCRIPT=$1
export BRINKMOOR_SSH_SCRIPT
brinkmoor_shell=${SHELL:-/bin/sh}
case "${brinkmoor_shell##*/}" in
  csh|tcsh)
    exec "$brinkmoor_shell" -i -c 'set loginsh; if ( -r /etc/csh.login ) source /etc/csh.login; if ( -r ~/.login ) source ~/.login; exec /bin/sh -c "$BRINKMOOR_SSH_SCRIPT"' ;;
  nu)
    exec "$brinkmoor_shell" -l -i -c '^/bin/sh -c $env.BRINKMOOR_SSH_SCRIPT' ;;
  *)
    exec "$brinkmoor_shell" -l -i -c 'exec /bin/sh -c "$BRINKMOOR_SSH_SCRIPT"' ;;
esac
)sh";

// Exit 45 means that no node was found, 55 that its version is unsuitable. Major 24 and up passes,
// and 22 from minor 19: `22.19.0` is accepted, `22.18.0` and `23.5.0` are not. `set -e` stands
// last, so from the next fragment on a failing command that is not handled ends the script.
constexpr std::string_view kNodeCheck = R"sh(if [ -n "${BRINKMOOR_HOST_NODE_PATH:-}" ] && [ -f "$BRINKMOOR_HOST_NODE_PATH" ] && [ -x "$BRINKMOOR_HOST_NODE_PATH" ]; then
  PATH=$(dirname "$BRINKMOOR_HOST_NODE_PATH"):$PATH
  export PATH
fi
command -v node >/dev/null 2>&1 || exit 45
brinkmoor_node_version=$(node -p 'process.versions.node' 2>/dev/null) || exit 55
brinkmoor_node_major=${brinkmoor_node_version%%.*}
brinkmoor_node_rest=${brinkmoor_node_version#*.}
brinkmoor_node_minor=${brinkmoor_node_rest%%.*}
case "$brinkmoor_node_major" in ''|*[!0-9]*) exit 55 ;; esac
case "$brinkmoor_node_minor" in ''|*[!0-9]*) exit 55 ;; esac
if [ "$brinkmoor_node_major" -ge 24 ]; then :
elif [ "$brinkmoor_node_major" -eq 22 ] && [ "$brinkmoor_node_minor" -ge 19 ]; then :
else exit 55
fi
set -e
)sh";

// `mkdir` tests for the lock and takes it in one step; a script that finds it held exits with 49.
// A lock folder older than 15 minutes counts as left behind and is replaced. The EXIT trap is set
// only once the lock is held, so a script that was turned away does not remove another's lock. The
// signal traps call `exit` so that the EXIT trap runs for them too.
constexpr std::string_view kSetupLock = R"sh(mkdir -p "$HOME/.brinkmoor"
brinkmoor_lock="$HOME/.brinkmoor/ssh-setup.lock"
if ! mkdir "$brinkmoor_lock" 2>/dev/null; then
  if [ -n "$(find "$brinkmoor_lock" -maxdepth 0 -mmin +15 2>/dev/null)" ]; then
    rm -rf "$brinkmoor_lock"
    mkdir "$brinkmoor_lock" 2>/dev/null || exit 49
  else
    exit 49
  fi
fi
trap 'rmdir "$brinkmoor_lock" 2>/dev/null' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
)sh";

// The stop and start functions end the whole script on failure, with 50 and 48. A failed stop is
// accepted if the status shows the `stock-vexal` protocol. A failed start is not repeated: the
// status is checked after 20 and again after 40 seconds, in case the service came up late. The
// package test goes by message wording, and the status test by exact spacing in the JSON, so both
// depend on the text the CLI prints.
constexpr std::string_view kHelpers = R"sh(brinkmoor_manifest="$HOME/.brinkmoor/remote/manifest.json"
brinkmoor_status_has() {
  brinkmoor remote status 2>/dev/null | grep -F -q "\"protocol\": \"$1\""
}
brinkmoor_broken_package() {
  case "$1" in
    *"missing optional platform package"*|*"cannot read platform package metadata"*|*"platform package version mismatch"*|*"missing launcher:"*) return 0 ;;
  esac
  return 1
}
brinkmoor_stop_with_fallback() {
  if brinkmoor remote stop >/dev/null 2>&1; then return 0; fi
  if brinkmoor_status_has stock-vexal; then return 0; fi
  exit 50
}
brinkmoor_start_with_retries() {
  if brinkmoor remote start >/dev/null 2>&1; then return 0; fi
  sleep 20
  if brinkmoor_status_has brinkmoor; then return 0; fi
  sleep 20
  if brinkmoor_status_has brinkmoor; then return 0; fi
  exit 48
}
)sh";

// Needs `brinkmoor_version` set beforehand and leaves the two package names for the npm install
// command. Adding both packages to npm's cache shows whether the release can be had before
// anything is stopped or replaced. Exit 62 means a missing package or version, 63 a timeout and 53
// another failure. Without npm's own retries, a registry that does not answer is reported well
// within the action's time limit.
constexpr std::string_view kReleaseCheck = R"sh(brinkmoor_platform=$(node -p 'process.platform + "-" + process.arch' 2>/dev/null) || exit 44
case "$brinkmoor_platform" in darwin-arm64|darwin-x64|linux-arm64|linux-x64) ;; *) exit 44 ;; esac
brinkmoor_cli_package="@brinkmoor/cli@$brinkmoor_version"
brinkmoor_platform_package="@brinkmoor/cli-$brinkmoor_platform@$brinkmoor_version"
for brinkmoor_package in "$brinkmoor_cli_package" "$brinkmoor_platform_package"; do
  if ! brinkmoor_out=$(npm cache add "$brinkmoor_package" --fetch-retries=0 --fetch-timeout=30000 2>&1); then
    case "$brinkmoor_out" in
      *E404*|*ETARGET*) exit 62 ;;
      *ETIMEDOUT*|*ESOCKETTIMEDOUT*|*ERR_SOCKET_TIMEOUT*|*"network timeout"*|*"Network timeout"*) exit 63 ;;
      *) exit 53 ;;
    esac
  fi
done
)sh";

// The shared native host is requested only if `VEXAL_HOME` is unset, empty or exactly
// `$HOME/.vexal`.
constexpr std::string_view kRemoteInstallCommand = R"sh(case "${VEXAL_HOME:-}" in
  ""|"$HOME/.vexal") brinkmoor remote install --native-host shared >/dev/null 2>&1 || exit 47 ;;
  *) brinkmoor remote install >/dev/null 2>&1 || exit 47 ;;
esac
)sh";

// The leading line feed puts the marker on a line of its own even if a login script printed text
// without ending its line.
constexpr std::string_view kInstalled = "printf '\\n__BRINKMOOR_SSH_STATE__=installed\\n'\n";
constexpr std::string_view kNotInstalled = "printf '\\n__BRINKMOOR_SSH_STATE__=not-installed\\n'\n";

// The manifest decides which action fits: an installation refuses to run over an existing one with
// 43, while an update or restart ends with 52 when there is none.
constexpr std::string_view kInstallSteps = R"sh(if [ -e "$brinkmoor_manifest" ]; then exit 43; fi
case "$(uname -s)" in Darwin|Linux) ;; *) exit 44 ;; esac
command -v npm >/dev/null 2>&1 || exit 56
command -v vexal >/dev/null 2>&1 || exit 57
)sh";

// Has no line feed or failure branch, because the install and update scripts each append their
// own.
constexpr std::string_view kInstallPackages =
    "npm install -g --prefer-offline \"$brinkmoor_cli_package\" \"$brinkmoor_platform_package\" >/dev/null 2>&1";

constexpr std::string_view kUpdateSteps = R"sh(if [ ! -e "$brinkmoor_manifest" ]; then exit 52; fi
command -v npm >/dev/null 2>&1 || exit 56
)sh";

// The options are read before `remote uninstall` takes the manifest away, and are then given to
// the new `remote install`. A missing manifest yields three empty lines, so the repair goes on
// without options; an unreadable one or an unexpected value exits with 47 before anything is
// stopped. Each option is printed on its own line, which is why the shared folder may not contain
// line breaks. Collecting them with `set --` keeps a folder with spaces as one argument.
constexpr std::string_view kRepairSteps = R"sh(brinkmoor_options=$(node -e '
const fs = require("fs");
let text;
try { text = fs.readFileSync(process.argv[1], "utf8"); } catch (e) {
  if (e.code === "ENOENT") { process.stdout.write("\n\n\n"); process.exit(0); }
  process.exit(3);
}
let m;
try { m = JSON.parse(text); } catch { process.exit(3); }
if (!m || typeof m !== "object" || Array.isArray(m)) process.exit(3);
const s = m.executionSession, d = m.sharedDataDirectory, n = m.nativeHost;
if (s !== undefined && s !== "ssh" && s !== "desktop") process.exit(3);
if (d !== undefined && (typeof d !== "string" || !d.startsWith("/") || /[\0\r\n]/.test(d))) process.exit(3);
if (n !== undefined && n !== "shared") process.exit(3);
process.stdout.write((s || "") + "\n" + (d || "") + "\n" + (n || "") + "\n");
' "$brinkmoor_manifest") || exit 47
brinkmoor_session=$(printf '%s\n' "$brinkmoor_options" | sed -n 1p)
brinkmoor_shared=$(printf '%s\n' "$brinkmoor_options" | sed -n 2p)
brinkmoor_native=$(printf '%s\n' "$brinkmoor_options" | sed -n 3p)
if ! brinkmoor_out=$(brinkmoor remote stop 2>&1); then
  if brinkmoor_broken_package "$brinkmoor_out"; then exit 61; fi
fi
if ! brinkmoor_out=$(brinkmoor remote uninstall 2>&1); then
  if brinkmoor_broken_package "$brinkmoor_out"; then exit 61; fi
  exit 51
fi
set --
if [ "$brinkmoor_session" = desktop ]; then set -- "$@" --session desktop; fi
if [ -n "$brinkmoor_shared" ]; then set -- "$@" --shared-data "$brinkmoor_shared"; fi
if [ "$brinkmoor_native" = shared ]; then set -- "$@" --native-host shared; fi
brinkmoor remote install "$@" >/dev/null 2>&1 || exit 47
brinkmoor_stop_with_fallback
brinkmoor_start_with_retries
)sh";

// Compares the real path of the global package's launcher with that of the `brinkmoor` found on
// PATH. If they differ, the script exits with 59 before anything is removed, as npm would
// uninstall a package other than the active one. `brinkmoor_root` is used again when the package
// is removed.
constexpr std::string_view kUninstallPackageCheck = R"sh(command -v npm >/dev/null 2>&1 || exit 56
brinkmoor_root=$(npm root --global 2>/dev/null) || exit 59
brinkmoor_bin=$(command -v brinkmoor 2>/dev/null) || exit 58
brinkmoor_realpath='try { console.log(require("fs").realpathSync(process.argv[1])); } catch { process.exit(1); }'
brinkmoor_a=$(node -e "$brinkmoor_realpath" "$brinkmoor_root/@brinkmoor/cli/bin/brinkmoor.js") || exit 59
brinkmoor_b=$(node -e "$brinkmoor_realpath" "$brinkmoor_bin") || exit 59
[ "$brinkmoor_a" = "$brinkmoor_b" ] || exit 59
)sh";

// Without a manifest the stop is skipped, but the uninstall still runs. The last test catches an
// uninstall that reports success and leaves the manifest behind.
constexpr std::string_view kUninstallSteps = R"sh(if [ -e "$brinkmoor_manifest" ]; then
  if ! brinkmoor_out=$(brinkmoor remote stop 2>&1); then
    if brinkmoor_broken_package "$brinkmoor_out"; then exit 61; fi
    brinkmoor_status_has stock-vexal || exit 50
  fi
fi
if ! brinkmoor_out=$(brinkmoor remote uninstall 2>&1); then
  if brinkmoor_broken_package "$brinkmoor_out"; then exit 61; fi
  exit 51
fi
if [ -e "$brinkmoor_manifest" ]; then exit 51; fi
)sh";

// Looks for `package.json` afterwards, so npm's exit code alone does not count as proof of
// removal.
constexpr std::string_view kUninstallPackage = R"sh(npm uninstall --global @brinkmoor/cli >/dev/null 2>&1 || exit 60
if [ -e "$brinkmoor_root/@brinkmoor/cli/package.json" ]; then exit 60; fi
)sh";

// An exit code cannot say why a restart failed, so the last line of the command's output is sent
// back behind a marker. Dropping CR and cutting the length keep it a single short line.
constexpr std::string_view kRestartSteps = R"sh(if [ ! -e "$brinkmoor_manifest" ]; then exit 52; fi
command -v brinkmoor >/dev/null 2>&1 || exit 58
if ! brinkmoor_out=$(brinkmoor remote restart 2>&1); then
  brinkmoor_last=$(printf '%s\n' "$brinkmoor_out" | tr -d '\r' | tail -n 1 | cut -c 1-1024)
  printf '\n__BRINKMOOR_SSH_RESTART_ERROR__=%s\n' "$brinkmoor_last"
  exit 64
fi
)sh";

// A plain file test, so it runs without the Node.js check, the lock and the login wrapper that the
// other actions use.
constexpr std::string_view kInspect = R"sh(if [ -e "$HOME/.brinkmoor/remote/manifest.json" ]; then
  printf '\n__BRINKMOOR_SSH_STATE__=installed\n'
else
  printf '\n__BRINKMOOR_SSH_STATE__=not-installed\n'
fi
)sh";

constexpr std::string_view kBrinkmoorOr58 = "command -v brinkmoor >/dev/null 2>&1 || exit 58\n";

std::optional<SshAction> parse_action(std::string_view name) {
  static constexpr std::pair<std::string_view, SshAction> kActions[] = {
      {"install", SshAction::Install},     {"update", SshAction::Update},   {"repair", SshAction::Repair},
      {"uninstall", SshAction::Uninstall}, {"restart", SshAction::Restart}, {"inspect", SshAction::Inspect}};
  for (const auto& [text, action] : kActions) {
    if (text == name) return action;
  }
  return std::nullopt;
}

// All listed characters fit in one UTF-16 unit, so testing unit by unit finds each of them.
bool is_unicode_white_space(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A leading `-` is refused because ssh could read such a name as an option. Forms such as
// `user@host` pass; whether the name resolves is left to ssh.
bool is_valid_hostname(std::string_view hostname) {
  if (hostname.empty() || hostname.starts_with('-')) return false;
  for (const wchar_t c : widen(hostname)) {
    // A control character (a NUL cuts the command line short) is refused as white space is.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || is_unicode_white_space(c)) return false;
  }
  return true;
}

// Exactly three groups of digits: `1.20.3` passes, while `1.2`, `1..3` and `1.2.3-beta` do not.
// The version goes into the shell script without quotes, so the scripts rely on this check.
bool is_stable_version(std::string_view version) {
  int groups = 0;
  while (true) {
    const size_t dot = version.find('.');
    const std::string_view group = version.substr(0, dot);
    if (group.empty()) return false;
    for (const char c : group) {
      if (c < '0' || c > '9') return false;
    }
    ++groups;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return groups == 3;
}

// The limit covers the whole ssh run, connecting included; the longer one leaves time for npm and
// the waits between status checks.
std::chrono::seconds action_limit(SshAction action) { return action == SshAction::Inspect ? 20s : 300s; }

Result<std::string> read_stdin_bounded() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string bytes;
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  // Reading stops at the limit without an error, so a longer request reaches the parser cut off.
  // Each read asks for no more than what is left.
  while (bytes.size() < kSshRequestMaxBytes) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, kSshRequestMaxBytes - bytes.size()));
    if (!::ReadFile(input, buffer, want, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      // A closed pipe is the normal end of the input, not a failure.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return std::unexpected(Error(PlatformError::os_error(error)));
    }
    if (read == 0) break;
    bytes.append(buffer, read);
  }
  return bytes;
}

// Drains ssh's output, keeping the last kSshOutputMaxBytes bytes.
struct OutputReader {
  // Both fields are written by the reader thread and may be read only after it has been joined.
  std::string kept;
  std::optional<Error> error;

  void run(HANDLE pipe) {
    char buffer[4096];
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_BROKEN_PIPE) error = Error(PlatformError::os_error(code));
        return;
      }
      if (read == 0) return;
      kept.append(buffer, read);
      // The end is what matters, since the state marker is on the last line; dropping the front
      // bounds memory however much the remote prints.
      if (kept.size() > kSshOutputMaxBytes) kept.erase(0, kept.size() - kSshOutputMaxBytes);
    }
  }
};

}  // namespace

// A quote inside the text closes the string, adds an escaped quote and opens it again: `it's`
// becomes `'it'\''s'`. Nothing else is special to sh between single quotes.
std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return quoted;
}

std::string_view ssh_login_wrapper() { return kLoginWrapper; }

// Fragments are appended in the order they depend on each other: the helpers define
// `brinkmoor_manifest` and the functions that later steps use, and the version must be set before
// the release check.
std::string ssh_action_script(SshAction action, const SshRequest& request) {
  if (action == SshAction::Inspect) return std::string(kInspect);
  std::string script(kNodeCheck);
  const auto lock = [&] { script += kSetupLock; };
  const auto version = [&] {
    // The version is validated as digits and dots before it is inserted.
    script += "brinkmoor_version=" + request.version.value_or("") + "\n";
  };
  switch (action) {
    case SshAction::Install:
      lock();
      script += kHelpers;
      script += kInstallSteps;
      version();
      script += kReleaseCheck;
      script += std::string(kInstallPackages) + " || exit 46\n";
      // npm can succeed while its global bin folder is not on PATH, so the command is looked up
      // separately.
      script += "command -v brinkmoor >/dev/null 2>&1 || exit 54\n";
      script += kRemoteInstallCommand;
      script += "brinkmoor_start_with_retries\n";
      script += kInstalled;
      break;
    case SshAction::Update:
      lock();
      script += kHelpers;
      script += kUpdateSteps;
      version();
      script += kReleaseCheck;
      // Stops the service only after the release check has passed. `|| :` lets the update go on
      // when the stop fails, which `set -e` would otherwise turn into an exit.
      script += "if command -v brinkmoor >/dev/null 2>&1; then brinkmoor remote stop >/dev/null 2>&1 || :; fi\n";
      // When npm fails, the service stopped above is started again before exit 46, so a failed
      // update need not leave it down.
      script += "if ! " + std::string(kInstallPackages) +
                "; then brinkmoor remote start >/dev/null 2>&1 || :; exit 46; fi\n";
      script += "command -v brinkmoor >/dev/null 2>&1 || exit 54\n";
      script += "brinkmoor remote install >/dev/null 2>&1 || exit 47\n";
      script += "brinkmoor_stop_with_fallback\nbrinkmoor_start_with_retries\n";
      script += kInstalled;
      break;
    case SshAction::Repair:
      script += kBrinkmoorOr58;
      lock();
      script += kHelpers;
      script += kRepairSteps;
      script += kInstalled;
      break;
    case SshAction::Uninstall:
      lock();
      script += kBrinkmoorOr58;
      script += kHelpers;
      // The check comes before the service is removed, so a mismatch changes nothing. The package
      // itself goes last, because the steps between still call `brinkmoor`.
      if (request.uninstallPackage) script += kUninstallPackageCheck;
      script += kUninstallSteps;
      if (request.uninstallPackage) script += kUninstallPackage;
      script += kNotInstalled;
      break;
    case SshAction::Restart:
      lock();
      script += kHelpers;
      script += kRestartSteps;
      script += kInstalled;
      break;
    case SshAction::Inspect:
      break;
  }
  return script;
}

Result<SshPlan> plan_ssh_request(std::string_view input) {
  auto request = json::read<SshRequest>(input);
  if (!request) return std::unexpected(Error(request.error()));
  // Port 0 is refused, while an absent port leaves the choice to ssh.
  if (!is_valid_hostname(request->hostname) || (request->port && *request->port == 0)) {
    return std::unexpected(Error("Invalid SSH address or port"));
  }
  const auto action = parse_action(request->action);
  if (!action) return std::unexpected(Error("Unknown SSH action"));
  // Only these two scripts insert the version; for the other actions a version in the request has
  // no effect.
  if (*action == SshAction::Install || *action == SshAction::Update) {
    if (!request->version) return std::unexpected(Error("A release version is required"));
    if (!is_stable_version(*request->version)) {
      return std::unexpected(Error("Install requires a published stable version"));
    }
  }
  // Nobody can answer a prompt here, so `BatchMode` makes ssh fail instead of asking for a
  // password. Strict checking refuses a host whose key is not already known. The connect timeout
  // of 10 seconds lies below the 20 seconds allowed for an inspection, so an unreachable host
  // normally ends in ssh's own failure.
  SshPlan plan{*action, {L"-o", L"BatchMode=yes", L"-o", L"ConnectTimeout=10", L"-o", L"StrictHostKeyChecking=yes"}};
  if (request->port) plan.args.insert(plan.args.end(), {L"-p", std::to_wstring(*request->port)});
  if (request->identity) plan.args.insert(plan.args.end(), {L"-i", widen(*request->identity)});
  // `--` ends ssh's options; the host and the remote command follow.
  plan.args.insert(plan.args.end(), {L"--", widen(request->hostname)});
  const std::string script = shell_single_quote(ssh_action_script(*action, *request));
  if (*action == SshAction::Inspect) {
    plan.args.push_back(widen("exec /bin/sh -c " + script));
  } else {
    // The remote shell parses this argument once, so the wrapper and the script are each quoted as
    // one word. `sh` becomes the wrapper's `$0` and the script its `$1`, which it exports as a
    // variable; the login shell therefore needs no further quoting of the script.
    plan.args.push_back(widen("exec /bin/sh -c " + shell_single_quote(kLoginWrapper) + " sh " + script));
  }
  return plan;
}

// The numbers are those of the `exit` statements in the fragments, so the two must change
// together. 64 has a meaning only for a restart. Codes not listed, such as the 255 that ssh
// returns for its own errors, get the general connection message.
std::string remote_exit_message(SshAction action, uint32_t code, const std::optional<std::string>& restart_detail) {
  switch (code) {
    case 43: return "Remote service is already installed. Connect and use its update button";
    case 44: return "Only Mac and Linux remote computers are supported";
    case 45:
      return "Node.js was not detected over SSH. Install it on the remote computer or add it to the login shell PATH, "
             "then retry";
    case 46: return "npm installation failed. Check network access and global installation permissions";
    case 47: return "Remote service configuration failed. Check Vexal CLI and the remote desktop login";
    case 48: return "Remote service was installed but could not start. Check the remote service and retry connecting";
    case 49: return "Another remote installation is in progress. Wait and check again";
    case 50: return "Remote service could not stop. Check the remote service before retrying";
    case 51: return "Remote connection configuration could not be removed. Check file permissions";
    case 52: return "Remote service is not installed. Use Install and connect instead";
    case 53: return "This release is not published on npm, or the remote computer cannot reach the registry";
    case 54: return "brinkmoor was installed but is not on the remote PATH. Update this remote manually";
    case 55: return "Remote Node.js is unsupported. Select Node.js 22.19 or later, except 23.x";
    case 56:
      return "npm was not detected over SSH. Install it on the remote computer or add it to the login shell PATH, then "
             "retry";
    case 57:
      return "Vexal CLI was not detected over SSH. Install the command-line tool on the remote computer or add it to "
             "the login shell PATH, then retry. Vexal Desktop is not required";
    case 58:
      return "brinkmoor was not detected over SSH. Install it on the remote computer or add it to the login shell "
             "PATH, then retry";
    case 59:
      return "The active brinkmoor does not match the global npm installation. Uninstall only the remote service, or "
             "remove the package manually on the remote computer";
    case 60:
      return "The remote service was uninstalled, but removing the brinkmoor package failed. Check npm permissions on "
             "the remote computer and retry";
    case 61:
      return "The remote brinkmoor platform package is missing or incomplete. Reinstall @brinkmoor/cli on the remote "
             "computer, then retry";
    case 62: return "The requested release packages are not all available on npm yet; retry later";
    case 63: return "Checking or downloading the release from npm timed out; retry later";
    case 64:
      if (action == SshAction::Restart) {
        if (restart_detail) return "Remote service restart failed: " + *restart_detail;
        return "Remote service restart failed; check the remote CLI and retry";
      }
      break;
    default:
      break;
  }
  return "SSH failed. Check the address, key authentication and trusted host key";
}

std::optional<std::string> restart_failure_detail(std::string_view output) {
  const std::string decoded = narrow(widen(output));
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kRestartErrorMarker)) {
      std::string detail;
      for (const wchar_t c : widen(line.substr(kRestartErrorMarker.size()))) {
        // Control characters from the remote text are left out, so the error stays one line
        // without terminal control codes.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
        detail += narrow(std::wstring_view(&c, 1));
      }
      // Cut at 1,024 characters (Unicode scalar values), then trim.
      size_t scalars = 0;
      for (size_t i = 0; i < detail.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut therefore
        // falls on the first byte of character 1,025 and does not split one.
        if ((static_cast<unsigned char>(detail[i]) & 0xC0) == 0x80) continue;
        if (scalars == kRestartDetailMaxChars) {
          detail.resize(i);
          break;
        }
        ++scalars;
      }
      const std::string trimmed(trim_ascii_whitespace(detail));
      // An empty detail counts as none, which gives the caller the general restart message.
      if (trimmed.empty()) return std::nullopt;
      return trimmed;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Only the last line that is not blank counts, so a login banner before the marker does no harm,
// while other text after it makes the response an error.
Result<std::string> ssh_state_from_output(std::string_view output) {
  const std::string decoded = narrow(widen(output));
  std::string_view text = decoded;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  const size_t start = text.rfind('\n');
  const std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
  if (last == kInstalledMarker) return std::string("installed");
  if (last == kNotInstalledMarker) return std::string("not-installed");
  return std::unexpected(Error("Unexpected SSH inspection response"));
}

// The first match in PATH order wins. An unset PATH and a search without a match both give no
// result.
std::optional<Path> find_ssh_executable() {
  const auto path_value = get_env(L"PATH");
  if (!path_value) return std::nullopt;
  for (const std::wstring& folder : split_path_list(*path_value)) {
    // Only absolute folders: never the current folder, nor a relative or empty entry.
    if (!is_absolute_windows_path(folder)) continue;
    const Path candidate = Path(folder) / L"ssh.exe";
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<void> run_ssh_request() {
  auto input = read_stdin_bounded();
  if (!input) return std::unexpected(input.error());
  auto plan = plan_ssh_request(*input);
  if (!plan) return std::unexpected(plan.error());

  const auto ssh = find_ssh_executable();
  if (!ssh) return std::unexpected(Error(PlatformError::not_found("ssh.exe was not found on PATH")));
  PreparedCommand command(*ssh);
  command.args = plan->args;
  command.std_in = Stdio::null();
  command.std_out = Stdio::pipe();
  // ssh's error text is dropped, so failures have to be described from the exit code.
  command.std_err = Stdio::null();
  auto started = start_process(command);
  if (!started) return std::unexpected(Error(started.error()));

  // The reader owns the pipe and its buffer, so it may be left behind when ssh's output is not
  // waited for.
  auto reader = std::make_shared<OutputReader>();
  // Reading on another thread keeps ssh from blocking on a full pipe while this one polls for its
  // exit.
  std::thread reader_thread([reader, pipe = std::move(started->std_out)] { reader->run(pipe.get()); });
  std::optional<uint32_t> exit_code;
  std::optional<Error> failure;
  const auto outcome = poll_until(50ms, Clock::now() + action_limit(plan->action), [&] {
    auto code = try_exit_code(started->process.get());
    // An empty code means that ssh is still running and polling goes on; a failed query ends the
    // wait through `failure`.
    if (!code) {
      failure = Error(code.error());
      return true;
    }
    exit_code = *code;
    return exit_code.has_value();
  });
  // Ending the local ssh does not prove that the remote script has stopped, hence the advice to
  // check the remote computer first.
  if (failure || outcome == PollOutcome::TimedOut) {
    ::TerminateProcess(started->process.get(), 1);
    (void)wait_exit_code(started->process.get());
    reader_thread.detach();
    if (failure) return std::unexpected(*failure);
    return std::unexpected(Error("SSH operation timed out; check the remote computer before retrying"));
  }
  // A restart's 64 is the one failure that needs the output, so it goes on to the join below.
  // Other failures are reported from the code alone, without waiting for the reader.
  if (*exit_code != 0 && !(plan->action == SshAction::Restart && *exit_code == 64)) {
    reader_thread.detach();
    return std::unexpected(Error(remote_exit_message(plan->action, *exit_code, std::nullopt)));
  }
  reader_thread.join();
  if (reader->error) return std::unexpected(*reader->error);
  // Only a restart's 64 can still be non-zero here.
  if (*exit_code != 0) {
    return std::unexpected(Error(remote_exit_message(plan->action, *exit_code, restart_failure_detail(reader->kept))));
  }
  // Exit code 0 is not enough: without a state marker on the last line the run is reported as an
  // error.
  auto state = ssh_state_from_output(reader->kept);
  if (!state) return std::unexpected(state.error());
  write_stdout("{\"state\":\"" + *state + "\"}\n");
  return {};
}

}  // namespace brinkmoor::updater
