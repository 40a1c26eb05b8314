/*
 * Sits between the shell and its browser's DevTools connection, passing messages both ways while
 * adding commands of its own. The shell's messages go out unchanged; on the way back receive_bytes
 * splits the bytes into messages and rewrite drops, changes or keeps each one. A reply to the
 * probe's own command lands in mine_ and wakes the thread waiting in command, so another thread
 * must be reading through receive_bytes meanwhile. mutex_ guards the ids and replies that both
 * sides share.
 */
#include "tests/browser/probe_transport.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "desktop-shell/src/fw/browser_backend.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace brinkmoor::shell::testing {

namespace {

// SHELL_TEST_TRACE=<file>: every DevTools message both ways, with the milliseconds since start,
// for finding out what the browser was told and when.
void trace(const char* direction, const std::string& message) {
  // Opened once, on the first call; without the variable, or when the file can't be opened, it
  // stays null and tracing does nothing.
  static FILE* file = [] {
    const auto path = get_env(L"SHELL_TEST_TRACE");
    return path ? _wfopen(path->c_str(), L"w") : nullptr;
  }();
  if (!file) return;
  static const auto start = std::chrono::steady_clock::now();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(file, "%6lld %s %.600s\n", static_cast<long long>(ms), direction, message.c_str());
  std::fflush(file);
}

// One of Wine's path mappings, by its kernel32 export; none outside Wine.
template <typename To, typename From>
std::optional<std::basic_string<To>> wine_mapped(const char* name, const From* path) {
  using Map = To*(CDECL*)(const From*);
  const auto map = reinterpret_cast<Map>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
  if (!map) return std::nullopt;
  To* text = map(path);
  // Null from Wine becomes an empty string, not nullopt: callers fall back to plain text
  // conversion only where the export does not exist.
  if (!text) return std::basic_string<To>();
  std::basic_string<To> out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

}  // namespace

std::string unix_path_of(const std::wstring& windows_path) {
  return wine_mapped<char>("wine_get_unix_file_name", windows_path.c_str()).value_or(narrow(windows_path));
}

std::wstring windows_path_of(const std::string& unix_path) {
  return wine_mapped<WCHAR>("wine_get_dos_file_name", unix_path.c_str()).value_or(widen(unix_path));
}

fw::Result<void> ProbeTransport::send(const std::string& message) {
  const fw::Json parsed = fw::Json::parse(message, nullptr, false);
  if (parsed.is_object() && parsed.value("method", "") == "DOM.getFileInfo") {
    // Noted before the command goes out, so the reply cannot arrive ahead of its id.
    std::lock_guard lock(mutex_);
    file_info_.insert(parsed.value("id", 0LL));
  }
  trace(">", message);
  return inner_->send(message);
}

std::string ProbeTransport::rewrite(const std::string& message) {
  fw::Json parsed = fw::Json::parse(message, nullptr, false);
  if (!parsed.is_object()) return message;
  std::lock_guard lock(mutex_);
  // Events carry no id and read as 0, which is never in mine_, whose ids start at 2000000000.
  const long long id = parsed.value("id", 0LL);
  if (auto it = mine_.find(id); it != mine_.end()) {
    it->second = std::move(parsed);
    replied_.notify_all();
    return {};
  }
  // The id is used up even by an error reply, which then passes unchanged. In a result, a path
  // such as /tmp/a.txt can become Z:\tmp\a.txt under Wine.
  if (file_info_.erase(id) && parsed.contains("result") && parsed["result"].is_object()) {
    fw::Json& result = parsed["result"];
    const std::string path = result.value("path", "");
    if (path.starts_with("/")) result["path"] = narrow(windows_path_of(path));
    return parsed.dump();
  }
  return message;
}

fw::Result<std::string> ProbeTransport::receive_bytes() {
  for (;;) {
    auto bytes = inner_->receive_bytes();
    if (!bytes) return bytes;
    std::string out;
    splitter_.feed(*bytes, [&](const std::string& message) {
      trace("<", message);
      std::string kept = rewrite(message);
      if (kept.empty()) return;
      out += kept;
      // The caller gets a byte stream again, so each kept message needs its terminating zero byte
      // back.
      out.push_back('\0');
    });
    // A read may hold only part of a message, or only replies to the probe; the loop then reads on
    // instead of returning nothing.
    if (!out.empty()) return out;
  }
}

fw::Result<fw::Json> ProbeTransport::command(const std::string& method, fw::Json params, const std::string& session_id) {
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    mine_[id] = std::nullopt;
  }
  fw::Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  if (auto sent = inner_->send(message.dump()); !sent) return std::unexpected(sent.error());
  std::unique_lock lock(mutex_);
  // On a timeout the entry stays in mine_, so a late reply is still kept from the shell.
  if (!replied_.wait_for(lock, std::chrono::seconds(10), [&] { return mine_[id].has_value(); }))
    return std::unexpected(method + " was not answered");
  fw::Json reply = std::move(*mine_[id]);
  mine_.erase(id);
  if (reply.contains("error")) return std::unexpected(reply["error"].dump());
  return reply.value("result", fw::Json::object());
}

fw::Result<std::string> ProbeTransport::session_of_page(const std::string& prefix) {
  auto targets = command("Target.getTargets", fw::Json::object());
  if (!targets) return std::unexpected(targets.error());
  for (const fw::Json& info : targets->value("targetInfos", fw::Json::array())) {
    if (info.value("type", "") != "page" || !info.value("url", "").starts_with(prefix)) continue;
    // Flattened, the session shares this connection, and its commands are told apart by the
    // sessionId that command adds.
    auto attached = command("Target.attachToTarget", {{"targetId", info.value("targetId", "")}, {"flatten", true}});
    if (!attached) return std::unexpected(attached.error());
    return attached->value("sessionId", "");
  }
  return std::unexpected("no page at " + prefix + " among " + targets->dump());
}

std::string relay_command_line(const std::filesystem::path& profile) {
  fw::Json arguments = fw::Json::array({"--remote-debugging-pipe"});
  const std::wstring profile_flag = L"--user-data-dir=";
  // The profile flag is split at its prefix: the value after --user-data-dir= goes through
  // unix_path_of, while other arguments only change their text encoding.
  for (const auto& argument : fw::browser_arguments(profile))
    arguments.push_back(argument.starts_with(profile_flag) ? narrow(profile_flag) + unix_path_of(argument.substr(profile_flag.size()))
                                                           : narrow(argument));
  return fw::Json{{"arguments", arguments}}.dump();
}

}  // namespace brinkmoor::shell::testing
