#pragma once

// Redirects this process's HKEY_CURRENT_USER to a fresh key, so tests that run side by side
// never share registry values.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/handle.h"

namespace brinkmoor::testing {

class CurrentUserSandbox {
 public:
  CurrentUserSandbox();
  ~CurrentUserSandbox();
  CurrentUserSandbox(const CurrentUserSandbox&) = delete;
  CurrentUserSandbox& operator=(const CurrentUserSandbox&) = delete;

  [[nodiscard]] bool active() const { return active_; }
  // Where the redirected values really are, under HKEY_CURRENT_USER (for other processes).
  [[nodiscard]] const std::wstring& key() const { return subkey_; }

 private:
  std::wstring subkey_;
  UniqueHKey key_;
  bool active_ = false;
};

// Raw access to a value under HKEY_CURRENT_USER, for setting up and checking cases.
bool set_registry_value(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size);
bool set_registry_string(const std::wstring& key, const std::wstring& name, const std::wstring& value);
std::optional<std::wstring> registry_string(const std::wstring& key, const std::wstring& name);
bool delete_registry_value(const std::wstring& key, const std::wstring& name);

// The per-user connection settings that WinHTTP reads the static proxy from: version, counter,
// flags (1 direct, 2 proxy, 4 script, 8 auto-detect), then counted ANSI strings for the proxy,
// the bypass list and the configuration script URL.
inline constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
std::string proxy_connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass);
// Stores them as DefaultConnectionSettings of the current user.
bool set_proxy_connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass);

}  // namespace brinkmoor::testing
