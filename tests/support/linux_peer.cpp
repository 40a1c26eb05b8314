/*
 * Starts a Node.js script on the Linux side of Wine and drives it over a loopback control
 * connection carrying one JSON text a line. command numbers each order and waits for the "done"
 * event with the same id; script, run, spawn and stop are built on it. All reading goes through
 * wait_for, which queues request reports in requests_ as it meets them, and next_request takes
 * them from there. The helpers before the class convert paths, quoting and reports between the two
 * sides.
 */
#include "support/linux_peer.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <functional>

#include "platform/prepared_command.h"
#include "platform/text.h"
#include "support/loopback_ports.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string unix_path(const Path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  // Wine's kernel32 exports this function and Windows' own does not, so it is looked up at run
  // time; without it the result is empty.
  static const auto to_unix = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* name = to_unix(path.c_str());
  if (name == nullptr) return {};
  // Wine allocates the name on the process heap, so it is copied here and then released with
  // HeapFree.
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::map<std::string, std::string> lnkinfo_fields(const std::string& report) {
  std::map<std::string, std::string> fields;
  for (size_t start = 0; start < report.size();) {
    const size_t end = std::min(report.find('\n', start), report.size());
    const std::string_view line = std::string_view(report).substr(start, end - start);
    start = end + 1;
    // The split is at the first ": ", so "Path: C:\a" gives "Path" and "C:\a"; a colon without a
    // space after it does not split.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    fields.emplace(std::string(trim_ascii_whitespace(line.substr(0, colon))),
                   std::string(trim_ascii_whitespace(line.substr(colon + 2))));
  }
  return fields;
}

bool linux_program_exists(const std::string& unix_file) {
  std::wstring dos = L"Z:" + widen(unix_file);
  std::ranges::replace(dos, L'/', L'\\');
  std::error_code ec;
  return std::filesystem::is_regular_file(dos, ec);
}

namespace {

bool readable_within(const UniqueSocket& socket, Clock::duration timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket.get(), &set);
  // A timeout already past is clamped to zero, which makes select a plain check instead of passing
  // it a negative time.
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 0);
  timeval wait{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
  return ::select(0, &set, nullptr, nullptr, &wait) > 0;
}

std::string from_hex(std::string_view hex) {
  // Setting bit 0x20 folds upper case to lower, so "4F" and "4f" both give 4 * 16 + 15 = 79. The
  // loop below leaves out an odd last digit.
  const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return bytes;
}

json::Value env_object(const std::map<std::string, std::string>& env) {
  json::Value object = json::Value::object();
  for (const auto& [name, value] : env) object[name] = value;
  return object;
}

}  // namespace

std::optional<LinuxPeer> LinuxPeer::start(std::string& why) {
  if (!linux_program_exists("/usr/bin/node")) {
    why = "the Linux Node.js (/usr/bin/node) is not installed; scripts/setup.sh installs it";
    return std::nullopt;
  }
  uint16_t control_port = 0;
  // Listening starts before the peer does, because the port is one of its arguments and its
  // connection can then queue until accept.
  const UniqueSocket listener = listen_on_loopback(control_port, 1);
  if (!listener) {
    why = "no control listener for the Linux peer";
    return std::nullopt;
  }

  PreparedCommand command(Path(L"Z:\\usr\\bin\\node"));
  command.arg(widen(unix_path(source_path(L"tests\\launcher\\scripts\\loopback-peer.mjs"))));
  command.arg(std::to_wstring(control_port));
  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::null();
  if (auto started = start_process(command); !started) {
    why = "the Linux peer did not start: " + started.error().to_string();
    return std::nullopt;
  }
  // accept would block without limit if the peer never connected, so the wait is bounded here
  // first.
  if (!readable_within(listener, 20s)) {
    why = "the Linux peer did not connect back";
    return std::nullopt;
  }
  LinuxPeer peer;
  peer.control_ = UniqueSocket(::accept(listener.get(), nullptr, nullptr));
  const auto listening = peer.wait_for([](const json::Value& m) { return m.value("event", "") == "listening"; }, 20s);
  if (!peer.control_ || !listening) {
    why = "the Linux peer did not report its port";
    return std::nullopt;
  }
  peer.port_ = (*listening)["port"].get<uint16_t>();
  peer.port6_ = (*listening)["port6"].get<uint16_t>();
  return peer;
}

bool LinuxPeer::send(json::Value command) {
  const std::string line = json::dump_compact(command) + "\n";
  // send may take only part of the line, so the rest is sent from where it stopped.
  for (size_t sent = 0; sent < line.size();) {
    const int n = ::send(control_.get(), line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<json::Value> LinuxPeer::wait_for(const std::function<bool(const json::Value&)>& match,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines already buffered are handled before the deadline is checked, so a message that arrived
    // together with an earlier one is found even with a zero timeout.
    for (size_t newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
      auto message = json::parse_strict(std::string_view(pending_).substr(0, newline));
      pending_.erase(0, newline + 1);
      if (!message) continue;
      if (message->value("event", "") == "request") {
        // Queued whether or not it matches, so a request arriving while a command waits for its
        // "done" is kept for next_request. Other events that do not match are dropped.
        requests_.push_back(from_hex((*message)["hex"].get<std::string>()));
        if (match(*message)) return std::move(*message);
        continue;
      }
      if (match(*message)) return std::move(*message);
    }
    const auto now = Clock::now();
    if (now >= deadline || !readable_within(control_, deadline - now)) return std::nullopt;
    char buffer[65536];
    const int n = ::recv(control_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<json::Value> LinuxPeer::command(json::Value command, std::chrono::milliseconds timeout) {
  // A late "done" from a command that timed out carries an older id, so it is not taken for the
  // answer to this one.
  const int id = next_id_++;
  command["id"] = id;
  if (!send(std::move(command))) return std::nullopt;
  return wait_for([id](const json::Value& m) { return m.value("event", "") == "done" && m.value("id", 0) == id; },
                  timeout);
}

bool LinuxPeer::script(const json::Value& routes) {
  return command(json::Value{{"op", "script"}, {"routes", routes}}, 10s).has_value();
}

std::optional<std::string> LinuxPeer::next_request(std::chrono::milliseconds timeout) {
  // The returned message is not needed: wait_for has put the request in requests_ by the time it
  // matches.
  if (requests_.empty()) wait_for([](const json::Value& m) { return m.value("event", "") == "request"; }, timeout);
  if (requests_.empty()) return std::nullopt;
  std::string request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

bool LinuxPeer::has_request_waiting(std::chrono::milliseconds timeout) {
  // Leaves the request in the queue, so next_request still returns it.
  if (requests_.empty()) wait_for([](const json::Value& m) { return m.value("event", "") == "request"; }, timeout);
  return !requests_.empty();
}

LinuxRun LinuxPeer::run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        std::chrono::milliseconds timeout) {
  LinuxRun result;
  // The peer gets `timeout` for the program and this side waits 10 s longer, so the peer's own
  // report of a timeout can still arrive: 60 s there is 70 s here.
  const auto done = command(json::Value{{"op", "run"}, {"argv", argv}, {"env", env_object(env)},
                                        {"timeoutMs", timeout.count()}},
                            timeout + 10s);
  if (!done) {
    result.err = "the Linux peer did not answer";
    return result;
  }
  result.code = done->value("code", -1);
  result.out = done->value("stdout", "");
  result.err = done->value("stderr", "");
  return result;
}

bool LinuxPeer::spawn(const std::string& name, const std::vector<std::string>& argv, const std::string& ready_text,
                      std::string& output, const std::map<std::string, std::string>& env) {
  const auto done = command(json::Value{{"op", "spawn"}, {"name", name}, {"argv", argv}, {"env", env_object(env)},
                                        {"readyText", ready_text}, {"timeoutMs", 20000}},
                            40s);
  if (!done) return false;
  // Filled in even when the program did not become ready, so the test can show what it printed.
  output = done->value("output", "");
  return done->value("ok", false);
}

bool LinuxPeer::stop(const std::string& name) {
  const auto done = command(json::Value{{"op", "stop"}, {"name", name}}, 20s);
  return done && done->value("stopped", false);
}

}  // namespace brinkmoor::testing
