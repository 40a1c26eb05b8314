/*
 * Locates the launcher program, runs it with given arguments and turns a failed run into one short
 * message. launcher_command builds the common command; run_launcher_capture waits for the child
 * and its pipes to end, while launch_desktop_app waits only for a readiness line and lets the
 * launcher go on. The link's run_lock keeps updates, desktop launches and run_launcher calls other
 * than `stop` from overlapping. Its shutting_down flag ends waits early, again except for `stop`.
 * Detached reader threads hold their state through shared pointers, so it outlives a caller that
 * has stopped waiting.
 */
#include "desktop-shell/src/core/launcher.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "desktop-shell/src/core/text_filters.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_output.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shell {

namespace {

using namespace std::chrono_literals;

// For messages only: arguments are joined by spaces without quoting, so the result is not a usable
// command line.
std::string joined(const LauncherArgs& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += narrow(a);
  }
  return out;
}

// The shell's own executable is refused, since running it as the launcher would start another
// shell instead.
bool passes(const Path& candidate, const Path& shell_executable) {
  return is_absolute_windows_path(candidate.native()) && is_existing_file(candidate) &&
         !same_file_path(candidate, shell_executable);
}

bool components_equal(const Path& a, const Path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::string lossy(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

// Codes with the top bit set, the usual form of Windows crash statuses, are shown in hex:
// 3221225477 gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
std::string exit_status_text(uint32_t code) {
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", code);
  return std::string("exit code: ") + hex;
}

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// Replaces the value after each "token=" up to a terminator: "?token=abc&x=1" becomes
// "?token=[redacted]&x=1". An empty value gets the marker too.
std::string redact_tokens(std::string text) {
  static constexpr std::string_view kKey = "token=";
  size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string::npos) {
    const size_t value = pos + kKey.size();
    size_t end = value;
    // Only ASCII terminators count; multi-byte characters stay part of the value.
    while (end < text.size() && std::string_view(" \t\n\r\f\v\"#&')").find(text[end]) == std::string_view::npos) ++end;
    text.replace(value, end - value, "[redacted]");
    // 10 is the length of "[redacted]", so the search resumes behind the marker and must change
    // with it.
    pos = value + 10;
  }
  return text;
}

// State shared by the `launch` readers and the waiting caller.
struct LaunchTracking {
  // Guards ready, stderr_done and stderr_tail. capture is atomic because the stderr reader checks
  // it without the lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool stderr_done = false;
  std::string stderr_tail;
  std::atomic<bool> capture{true};
};

void read_launch_stdout(UniqueHandle pipe, std::shared_ptr<LaunchTracking> tracking) {
  std::string pending;
  char buffer[8192];
  DWORD got = 0;
  bool signalled = false;
  while (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    // Reading goes on after the signal and discards the data; a launcher that keeps writing would
    // otherwise block on a full pipe.
    if (signalled) continue;
    pending.append(buffer, got);
    size_t lf;
    // A read may end in the middle of a line, so the unfinished part stays in pending: "rea"
    // followed by "dy\n" is still recognised.
    while (!signalled && (lf = pending.find('\n')) != std::string::npos) {
      if (is_readiness_line(std::string_view(pending).substr(0, lf + 1))) {
        std::lock_guard lock(tracking->mutex);
        tracking->ready = true;
        tracking->changed.notify_all();
        signalled = true;
      }
      pending.erase(0, lf + 1);
    }
    if (signalled) pending.clear();
  }
}

// What a launcher child's readers collected: each pipe's bytes once that pipe has ended.
struct CapturedOutput {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> out;
  std::optional<std::string> err;
};

// The member pointer selects which half of the output this thread fills, so one function serves
// both pipes.
void capture_pipe(UniqueHandle pipe, std::shared_ptr<CapturedOutput> output, std::optional<std::string> CapturedOutput::*text) {
  // A failed read counts as empty text. The field must be filled either way, because
  // run_launcher_capture waits until both are.
  std::string bytes = read_pipe_to_end(pipe.get()).value_or(std::string());
  std::lock_guard lock(output->mutex);
  (*output).*text = std::move(bytes);
  output->ended.notify_all();
}

// `stop` has to work while the shell shuts down and while another run is in progress, so it is
// exempt from the shutting_down checks and from run_lock.
bool is_stop(const LauncherArgs& args) { return args.size() == 1 && args[0] == L"stop"; }

void read_launch_stderr(UniqueHandle pipe, std::shared_ptr<LaunchTracking> tracking) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (!tracking->capture.load()) {
      // Once nobody needs the text, the pipe is only drained, so the launcher can go on writing
      // without blocking.
      while (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      }
      break;
    }
    std::lock_guard lock(tracking->mutex);
    tracking->stderr_tail.append(buffer, got);
    // Keeps the newest 16384 bytes: 16000 held plus 4096 read makes 20096, so the first 3712 go.
    // The end matters most, as launcher_failure_message favours later lines.
    if (tracking->stderr_tail.size() > 16384) tracking->stderr_tail.erase(0, tracking->stderr_tail.size() - 16384);
  }
  std::lock_guard lock(tracking->mutex);
  tracking->stderr_done = true;
  tracking->changed.notify_all();
}

}  // namespace

// Compares the spelling first, then the resolved paths. If either path cannot be resolved, it
// falls back to equal parents and file names that match ignoring ASCII case.
bool same_file_path(const Path& a, const Path& b) {
  if (components_equal(a, b)) return true;
  auto ca = canonicalize(a);
  auto cb = canonicalize(b);
  // When both paths resolve, this answer is final and the name comparison below is not consulted.
  if (ca && cb) return components_equal(*ca, *cb);
  const bool pa = a.has_parent_path() && !a.parent_path().empty();
  const bool pb = b.has_parent_path() && !b.parent_path().empty();
  if (pa != pb) return false;
  if (pa && !components_equal(a.parent_path(), b.parent_path())) return false;
  if (!a.has_filename() || !b.has_filename()) return false;
  return ascii_iequals(narrow(a.filename().native()), narrow(b.filename().native()));
}

// Climbs skip levels from start, then searches up to take directories, trying both subfolders in
// each before moving up. The first acceptable file wins.
std::optional<Path> find_launcher_in_ancestors(const Path& start, std::wstring_view file_name, size_t skip, size_t take,
                                               const Path& shell_executable) {
  Path dir = start;
  for (size_t i = 0; i < skip && !dir.empty(); ++i) {
    const Path parent = dir.parent_path();
    // A root is its own parent, so this is where climbing ends; without the check the same folder
    // would be visited again.
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
  for (size_t i = 0; i < take && !dir.empty(); ++i) {
    for (const wchar_t* sub : {L"bin", L"MacOS"}) {
      const Path candidate = dir / sub / file_name;
      if (passes(candidate, shell_executable)) return candidate;
    }
    const Path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

// Tries the environment variable, then the shell's own folder, then the folders above it. An
// unsuitable variable is passed over without an error. The link is returned even when nothing is
// found, and launcher_command reports that later.
std::shared_ptr<LauncherLink> resolve_launcher_executable(const Path& shell_executable, const Path& data_directory,
                                                          bool pass_data_directory) {
  auto link = std::make_shared<LauncherLink>();
  link->data_directory = data_directory;
  link->pass_data_directory = pass_data_directory;
  if (auto value = get_env(L"BRINKMOOR_LAUNCHER_EXECUTABLE")) {
    if (Path candidate(*value); passes(candidate, shell_executable)) {
      link->launcher_path = candidate;
      return link;
    }
  }
  const Path folder = shell_executable.parent_path();
  if (folder.empty()) return link;
  if (Path beside = folder / kLauncherFileName; passes(beside, shell_executable)) {
    link->launcher_path = beside;
    return link;
  }
  // Starts one level up, since the subfolders tried differ from the folder checked above. From
  // C:\a\b\c it searches C:\a\b, C:\a and C:\, then stops at the root before using up its four
  // levels.
  link->launcher_path = find_launcher_in_ancestors(folder, kLauncherFileName, 1, 4, shell_executable);
  return link;
}

std::expected<PreparedCommand, std::string> launcher_command(const LauncherLink& link, const LauncherArgs& args) {
  if (link.shutting_down.load() && !is_stop(args)) return std::unexpected(std::string(kShuttingDown));
  if (!link.launcher_path) {
    return std::unexpected(
        std::string("Brinkmoor launcher not found. Reinstall Brinkmoor or set BRINKMOOR_LAUNCHER_EXECUTABLE."));
  }
  PreparedCommand command(*link.launcher_path);
  command.args = args;
  if (link.pass_data_directory) command.env.set(L"BRINKMOOR_DATA_DIR", link.data_directory.native());
  // All three streams start out as null; callers that need output replace the ones they read with
  // pipes.
  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::null();
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

// Runs the launcher to its end and returns its stdout, which is empty when not captured. stderr is
// collected in either case, since a nonzero exit code is explained from it.
std::expected<std::string, std::string> run_launcher_capture(const LauncherLink& link, const LauncherArgs& args,
                                                             bool capture_stdout) {
  auto command = launcher_command(link, args);
  if (!command) return std::unexpected(command.error());
  command->std_out = capture_stdout ? Stdio::pipe() : Stdio::null();
  command->std_err = Stdio::pipe();
  const auto cannot_run = [&](const PlatformError& e) {
    return std::unexpected("Cannot run `brinkmoor " + joined(args) + "`: " + e.to_string());
  };
  auto started = start_process(*command);
  if (!started) return cannot_run(started.error());
  // The readers own their pipes: a wait that stops for the shell's end leaves them to the child.
  auto output = std::make_shared<CapturedOutput>();
  // No reader will fill this half, so it is set now; the wait below needs both halves present.
  if (!capture_stdout) output->out = std::string();
  std::thread(capture_pipe, std::move(started->std_err), output, &CapturedOutput::err).detach();
  if (capture_stdout) std::thread(capture_pipe, std::move(started->std_out), output, &CapturedOutput::out).detach();

  // The child's end and then its pipes' ends, 25 ms at a time; once the shell is going, every
  // run but `stop` stops waiting and the child goes on alone.
  const auto going = [&] { return !is_stop(args) && link.shutting_down.load(); };
  bool exited = false;
  std::optional<std::string> out, err;
  (void)poll_until(Clock::duration::zero(), Clock::time_point::max(), [&] {
    if (going()) return true;
    if (!exited) {
      // Anything but a timeout ends this phase, a failed wait included; wait_exit_code below then
      // yields the code or the error.
      exited = ::WaitForSingleObject(started->process.get(), 25) != WAIT_TIMEOUT;
      return false;
    }
    std::unique_lock lock(output->mutex);
    // The pipes can stay open after the child's exit if a process it started inherited them, so
    // their end is awaited separately and in short steps that still notice a shutdown.
    if (!output->ended.wait_for(lock, 25ms, [&] { return output->out && output->err; })) return false;
    out = output->out;
    err = output->err;
    return true;
  });
  // Both halves are copied together at the end of a full wait, so a gap here means that the wait
  // was cut short by the shutdown.
  if (!out || !err) return std::unexpected(std::string(kShuttingDown));
  auto code = wait_exit_code(started->process.get());
  if (!code) return cannot_run(code.error());
  if (auto message = launcher_failure_message(args, *code, *err)) return std::unexpected(*message);
  return std::move(*out);
}

LauncherResult run_launcher(LauncherLink& link, const LauncherArgs& args) {
  // The lock is deferred so that `stop` can skip it and need not queue behind a long run.
  std::unique_lock lock(link.run_lock, std::defer_lock);
  if (!is_stop(args)) lock.lock();
  auto r = run_launcher_capture(link, args, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> run_launcher_update(LauncherLink& link) {
  std::lock_guard lock(link.run_lock);
  auto out = run_launcher_capture(link, {L"update"}, true);
  if (!out) return out;
  return trim_unicode_whitespace(lossy(*out));
}

// Takes no run_lock, so it can overlap another launcher run. A missing or non-boolean field is an
// error, never read as "not installed".
std::expected<bool, std::string> query_launch_preferences(const LauncherLink& link) {
  auto out = run_launcher_capture(link, {L"launch-prefs", L"get", L"--json"}, true);
  if (!out) return std::unexpected(out.error());
  auto value = json::parse_strict(*out);
  if (!value) return std::unexpected("Cannot read Brinkmoor launch preferences: " + value.error());
  if (!value->is_object()) return std::unexpected(std::string("Cannot read Brinkmoor launch preferences: expected an object"));
  auto it = value->find("vexalDesktopInstalled");
  if (it == value->end()) {
    return std::unexpected(std::string("Cannot read Brinkmoor launch preferences: missing field `vexalDesktopInstalled`"));
  }
  if (!it->is_boolean()) {
    return std::unexpected("Cannot read Brinkmoor launch preferences: expected a boolean for `vexalDesktopInstalled`, found " +
                           json::detail::type_name(*it));
  }
  return it->get<bool>();
}

// The line ending is part of the match, so "ready" without a line feed, or with other text on the
// line, does not count.
bool is_readiness_line(std::string_view line) { return line == "ready\n" || line == "ready\r\n"; }

LauncherResult launch_desktop_app(LauncherLink& link) { return launch_desktop_app(link, 150s); }

// Ends on the first of four events: the readiness line, the shell's shutdown, the launcher's exit
// or the deadline. Except after an observed exit, the launcher is left running and handed off.
// run_lock is held for the whole wait.
LauncherResult launch_desktop_app(LauncherLink& link, std::chrono::steady_clock::duration deadline) {
  std::lock_guard run(link.run_lock);
  const LauncherArgs args = {L"launch"};
  auto command = launcher_command(link, args);
  if (!command) return std::unexpected(command.error());
  command->std_out = Stdio::pipe();
  command->std_err = Stdio::pipe();
  if (auto r = configure_detached_spawn(*command); !r) {
    return std::unexpected("Cannot detach `brinkmoor launch`: " + r.error().to_string());
  }
  auto started = start_process(*command);
  if (!started) return std::unexpected("Cannot run `brinkmoor launch`: " + started.error().to_string());

  auto tracking = std::make_shared<LaunchTracking>();
  std::thread(read_launch_stdout, std::move(started->std_out), tracking).detach();
  std::thread(read_launch_stderr, std::move(started->std_err), tracking).detach();

  // The launcher goes on supervising after this call; a third thread waits for its exit.
  const auto hand_off = [&] {
    // Turns stderr collection off while both readers keep draining their pipes for as long as the
    // launcher runs.
    tracking->capture.store(false);
    std::thread([process = std::move(started->process), thread = std::move(started->thread)] {
      ::WaitForSingleObject(process.get(), INFINITE);
    }).detach();
  };

  std::optional<LauncherResult> result;
  const auto outcome = poll_until(25ms, std::chrono::steady_clock::now() + deadline, [&] {
    {
      // Readiness is tested before the exit code, so a launcher that reports ready and then exits
      // still counts as a success. The inner scope releases the mutex, which the exit handling
      // below locks again.
      std::lock_guard lock(tracking->mutex);
      if (tracking->ready) {
        result = LauncherResult{};
        return true;
      }
    }
    // The shell is going: the launcher goes on without this wait.
    if (link.shutting_down.load()) {
      result = std::unexpected(std::string(kShuttingDown));
      return true;
    }
    auto code = try_exit_code(started->process.get());
    if (!code) {
      result = std::unexpected("Cannot wait for `brinkmoor launch`: " + code.error().to_string());
      return true;
    }
    if (!*code) return false;
    // The process can be gone before the reader has taken its last output, so a failure waits up
    // to 250 ms for the explanation. Exit code 0 needs no text.
    if (**code != 0) {
      std::unique_lock lock(tracking->mutex);
      tracking->changed.wait_for(lock, 250ms, [&] { return tracking->stderr_done; });
    }
    tracking->capture.store(false);
    std::string tail;
    {
      std::lock_guard lock(tracking->mutex);
      tail = tracking->stderr_tail;
    }
    // No message means exit code 0, which counts as success even without a readiness line.
    if (auto message = launcher_failure_message(args, **code, tail)) result = std::unexpected(*message);
    else result = LauncherResult{};
    // Clearing the handles tells the check after the poll that the launcher has ended and needs no
    // hand-off.
    started->process.reset();
    started->thread.reset();
    return true;
  });
  if (outcome == PollOutcome::TimedOut) {
    result = std::unexpected(std::string(
        "Timed out waiting for Vexal Desktop readiness. Startup may still be in progress; see Brinkmoor diagnostics."));
  }
  if (started->process) hand_off();
  return *result;
}

// Picks one line to show. Ordinary lines set both preferred and last, while generic failure lines
// set only last, so a specific line wins even when a generic one follows it.
std::optional<std::string> launcher_failure_message(const LauncherArgs& args, uint32_t exit_code,
                                                    std::string_view stderr_bytes) {
  if (exit_code == 0) return std::nullopt;
  const std::string text = lossy(stderr_bytes);
  std::optional<std::string> preferred, last, remembered;
  size_t pos = 0;
  // The <= lets text without a final line feed, and empty text, pass through one last round; an
  // empty line is skipped there.
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = trim_unicode_whitespace(std::string_view(text).substr(pos, lf - pos));
    pos = lf + 1;
    if (line.empty() || starts_with_any(line, {"(node:", "(Use `node --trace-warnings",
                                               "brinkmoor console: http://127.0.0.1:", "brinkmoor web:"})) {
      continue;
    }
    if (line == "brinkmoor launcher: brinkmoor console could not be started" ||
        line == "brinkmoor launcher: brinkmoor console returned no address" ||
        line == "brinkmoor launcher: brinkmoor open failed") {
      last = line;
    } else if (line.starts_with("Node.js v")) {
      last = line;
      // Node prints its version after a stack trace, whose frames have replaced preferred by then.
      // After "TypeError: x" and "at main (a.js:1)", this line brings "TypeError: x" back.
      if (remembered) {
        preferred = remembered;
        remembered.reset();
      }
    } else {
      preferred = line;
      last = line;
      const size_t colon = line.find(':');
      // "Error" has five letters, so an earlier colon cannot follow it. "TypeError: x" matches by
      // its ending, and "TypeError [ERR_X]: y" by the bracketed code.
      if (colon != std::string::npos && colon >= 5) {
        const std::string_view before = std::string_view(line).substr(0, colon);
        if (before.ends_with("Error") || before.find("Error [ERR_") != std::string_view::npos) remembered = line;
      }
    }
  }
  const std::optional<std::string>& chosen = preferred ? preferred : last;
  if (!chosen) {
    return "`brinkmoor " + joined(args) + "` failed (" + exit_status_text(exit_code) +
           "). See Brinkmoor diagnostics for details.";
  }
  std::string message = *chosen;
  for (std::string_view prefix : {"brinkmoor launcher:", "brinkmoor console:", "brinkmoor:"}) {
    if (message.starts_with(prefix)) {
      std::string rest = trim_unicode_whitespace(std::string_view(message).substr(prefix.size()));
      // A line that consists of the prefix alone is kept, so the message does not become empty.
      if (!rest.empty()) message = std::move(rest);
      break;
    }
  }
  // Redaction comes before the cut because the marker can be longer than the value it replaces,
  // and the limit should apply to the final text.
  message = redact_tokens(std::move(message));
  // Counts characters, not bytes, so a multi-byte character is not split. A longer message becomes
  // 240 characters plus an ellipsis.
  if (char_count(message) > 240) message = collect_prefix_chars(message, 240) + "\xE2\x80\xA6";
  return message;
}

LauncherResult require_vexal_desktop(LauncherLink& link) {
  auto installed = query_launch_preferences(link);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return std::unexpected(std::string(kVexalDesktopNotInstalled));
  return {};
}

// The preference query has finished before launch_desktop_app takes run_lock, so another run may
// come in between the two steps.
LauncherResult open_vexal_desktop_now(LauncherLink& link) {
  if (auto installed = require_vexal_desktop(link); !installed) return installed;
  return launch_desktop_app(link);
}

}  // namespace brinkmoor::shell
