#include "tests/browser/probe_transport.h"

#include <windows.h>

#include "platform/text.h"

namespace brinkmoor::shell::testing {

std::string unix_path_of(const std::wstring& windows_path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  static const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return narrow(windows_path);
  char* text = to_unix(windows_path.c_str());
  if (!text) return {};
  std::string out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

std::wstring windows_path_of(const std::string& unix_path) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  static const auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!to_dos) return widen(unix_path);
  WCHAR* text = to_dos(unix_path.c_str());
  if (!text) return {};
  std::wstring out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

fw::Result<void> ProbeTransport::send(const std::string& message) {
  const fw::Json parsed = fw::Json::parse(message, nullptr, false);
  if (parsed.is_object() && parsed.value("method", "") == "DOM.getFileInfo") {
    std::lock_guard lock(mutex_);
    file_info_.insert(parsed.value("id", 0LL));
  }
  return inner_->send(message);
}

std::string ProbeTransport::rewrite(const std::string& message) {
  fw::Json parsed = fw::Json::parse(message, nullptr, false);
  if (!parsed.is_object()) return message;
  std::lock_guard lock(mutex_);
  const long long id = parsed.value("id", 0LL);
  if (auto it = mine_.find(id); it != mine_.end()) {
    it->second = std::move(parsed);
    replied_.notify_all();
    return {};
  }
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
      std::string kept = rewrite(message);
      if (kept.empty()) return;
      out += kept;
      out.push_back('\0');
    });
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
    auto attached = command("Target.attachToTarget", {{"targetId", info.value("targetId", "")}, {"flatten", true}});
    if (!attached) return std::unexpected(attached.error());
    return attached->value("sessionId", "");
  }
  return std::unexpected("no page at " + prefix + " among " + targets->dump());
}

}  // namespace brinkmoor::shell::testing
