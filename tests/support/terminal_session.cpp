/*
 * Runs a program under Wine in a detached tmux session, and reads its screen and types into it
 * through further tmux commands run by the peer. Each session has a tmux server of its own, which
 * the destructor kills; an empty server name marks an object with nothing to end. When the program
 * ends, the shell around it prints a marker with the exit code, which wait_for_exit() looks for on
 * the screen.
 */
#include "support/terminal_session.h"

#include <windows.h>

#include <atomic>
#include <regex>

#include "platform/environment.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::testing {
namespace {

using namespace std::chrono_literals;

// Has to agree with the pattern in wait_for_exit(), or no exit is ever seen.
constexpr std::string_view kExitMarker = "[terminal session exited ";

// What Wine needs: this run's prefix (the test binaries live in the build's tests folder, the
// prefix beside it) and the virtual display.
std::map<std::string, std::string> wine_environment() {
  // The command runs under `env -i`, so apart from HOME and the caller's variables the program is
  // given only what is listed here.
  std::map<std::string, std::string> env{{"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                         {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TERM", "screen"}};
  if (auto prefix = get_env_utf8(L"WINEPREFIX")) {
    env["WINEPREFIX"] = *prefix;
  } else {
    env["WINEPREFIX"] = unix_path(test_binary_dir().parent_path() / L"wineprefix");
  }
  if (auto display = get_env_utf8(L"DISPLAY")) env["DISPLAY"] = *display;
  return env;
}

}  // namespace

bool tmux_installed() { return linux_program_exists("/usr/bin/tmux"); }

bool linux_locale_installed(LinuxPeer& peer, std::string_view name) {
  const LinuxRun locales = peer.run({"/usr/bin/locale", "-a"});
  for (size_t start = 0; start < locales.out.size();) {
    // A last line without a newline ends at the text's size, and the next start then lies past it
    // and stops the loop.
    const size_t end = std::min(locales.out.find('\n', start), locales.out.size());
    if (ascii_lower(locales.out.substr(start, end - start)) == ascii_lower(name)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<TerminalSession> TerminalSession::start(LinuxPeer& peer, const Path& program,
                                                      const std::vector<std::wstring>& args,
                                                      const std::map<std::string, std::string>& env, std::string& why) {
  // Together with the process id, the counter keeps server names apart between sessions and
  // between test processes running at once.
  static std::atomic<int> sessions{0};
  TerminalSession session(peer, "brinkmoor-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(sessions++));

  std::map<std::string, std::string> variables = wine_environment();
  for (const auto& [name, value] : env) variables[name] = value;
  // `$HOME` is left for the shell to expand, which happens before env clears the environment.
  std::string command = "env -i HOME=\"$HOME\"";
  for (const auto& [name, value] : variables) command += " " + shell_quoted(name + "=" + value);
  command += " wine " + shell_quoted(unix_path(program));
  for (const std::wstring& arg : args) command += " " + shell_quoted(narrow(arg));
  // The pane stays after the program, showing its exit code.
  command += "; echo \"" + std::string(kExitMarker) + "$?]\"; exec sleep 600";

  const LinuxRun started =
      session.tmux({"new-session", "-d", "-s", "main", "-x", "160", "-y", "50", "sh", "-c", command});
  if (started.code != 0) {
    why = "tmux did not start the session: " + started.err;
    // Keeps the destructor from trying to kill a server that did not start.
    session.server_.clear();
    return std::nullopt;
  }
  // Asked while the server runs, because the destructor needs the path after killing it.
  session.socket_ = std::string(trim_ascii_whitespace(session.tmux({"display-message", "-p", "#{socket_path}"}).out));
  return session;
}

TerminalSession::TerminalSession(TerminalSession&& other) noexcept
    : peer_(other.peer_), server_(std::move(other.server_)), socket_(std::move(other.socket_)) {
  // A moved-from string need not be empty, and a name left here would make this object's
  // destructor kill the session that was handed on.
  other.server_.clear();
}

TerminalSession::~TerminalSession() {
  if (server_.empty()) return;
  (void)tmux({"kill-server"});
  // The server leaves its socket behind.
  if (socket_.starts_with("/")) (void)peer_->run({"/bin/rm", "-f", socket_});
}

LinuxRun TerminalSession::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/tmux", "-u", "-f", "/dev/null", "-L", server_});
  return peer_->run(args, {{"LANG", "C.UTF-8"}}, 20s);
}

// Starts at the beginning of the history, so text scrolled off the 50 rows is included, and joins
// lines wrapped at 160 columns.
std::string TerminalSession::screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "main"}).out; }

// Trailing spaces are dropped from the wanted text, so `name: ` is looked for as `name:`. Text
// already shown before the call counts as well.
bool TerminalSession::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  // A screen line keeps no trailing spaces.
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return poll_until(200ms, Clock::now() + timeout, [&] { return screen().find(text) != std::string::npos; }) ==
         PollOutcome::Done;
}

bool TerminalSession::type_line(std::string_view text) {
  // `-l` sends the text literally, so a word such as `Enter` is typed and not taken as a key; the
  // real key needs its own call.
  if (!text.empty() && tmux({"send-keys", "-t", "main", "-l", std::string(text)}).code != 0) return false;
  return tmux({"send-keys", "-t", "main", "Enter"}).code == 0;
}

std::optional<int> TerminalSession::wait_for_exit(std::chrono::milliseconds timeout) {
  // `[terminal session exited 3]` gives 3. The shell's `$?` only holds 0 to 255, so a larger code
  // is not read back whole.
  static const std::regex marker(R"(\[terminal session exited (\d+)\])");
  std::optional<int> code;
  (void)poll_until(200ms, Clock::now() + timeout, [&] {
    const std::string shown = screen();
    std::smatch found;
    if (std::regex_search(shown, found, marker)) code = std::stoi(found[1].str());
    return code.has_value();
  });
  return code;
}

}  // namespace brinkmoor::testing
