/*
 * Gives the process a current-user hive of its own by creating a key in the real one and
 * overriding the predefined handle with it; destruction undoes both. The free functions name
 * HKEY_CURRENT_USER, so they act on the redirected key while a sandbox is active and on the real
 * hive otherwise.
 */
#include "support/registry_sandbox.h"

#include "platform/crypto.h"
#include "platform/text.h"

namespace brinkmoor::testing {

CurrentUserSandbox::CurrentUserSandbox() {
  const std::string suffix = random_hex(8).value_or("fallback");
  subkey_ = L"Software\\BrinkmoorTests\\" + widen(suffix);
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  // True only when both the key and the override exist, which is what the destructor goes by.
  active_ = ::RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()) == ERROR_SUCCESS;
}

CurrentUserSandbox::~CurrentUserSandbox() {
  // The override has to go first: subkey_ is a path in the real hive and would otherwise be looked
  // up inside the sandbox key itself.
  if (active_) ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  key_.reset();
  if (subkey_.empty()) return;
  ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
  // Fails while another test's key is still there, which is fine.
  ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BrinkmoorTests");
}

bool set_registry_value(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  UniqueHKey opened;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, opened.put(),
                        nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return ::RegSetValueExW(opened.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool set_registry_string(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  // The size is in bytes and counts the terminating NUL: `ab` is stored as (2 + 1) * 2 = 6 bytes.
  return set_registry_value(key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::optional<std::wstring> registry_string(const std::wstring& key, const std::wstring& name) {
  DWORD size = 0;
  // The first call only asks for the size in bytes; a missing value or one of another type, such
  // as a REG_DWORD, ends here.
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One character more than reported, all NUL: 6 bytes give a buffer of 4 characters, cut back at
  // the first NUL below.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(value.find(L'\0'));
  return value;
}

bool delete_registry_value(const std::wstring& key, const std::wstring& name) {
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Lengths count bytes without a terminator. Flags 2, proxy `p:80` and no bypass give 12 + 4 + 4 +
// 4 + 4 + 32 = 60 bytes.
std::string proxy_connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass) {
  std::string blob;
  const auto put = [&](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
  put(0x46);
  put(1);
  put(flags);
  put(static_cast<uint32_t>(proxy.size()));
  blob += proxy;
  put(static_cast<uint32_t>(bypass.size()));
  blob += bypass;
  put(0);
  blob.append(32, '\0');
  return blob;
}

bool set_proxy_connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass) {
  const std::string blob = proxy_connection_settings(flags, proxy, bypass);
  return set_registry_value(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY, blob.data(),
                            static_cast<DWORD>(blob.size()));
}

bool set_connection_settings(uint32_t flags, const std::string& proxy, const std::string& bypass) {
  return set_proxy_connection_settings(flags, proxy, bypass);
}

}  // namespace brinkmoor::testing
