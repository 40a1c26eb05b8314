/*
 * Wraps the Win32 environment calls for this process. get_env does the reading for get_env_utf8
 * and env_equals, and keeps an unset variable (none) apart from one set to empty text. Names and
 * values are copied into std::wstring first because those calls need terminated strings.
 */
#include "platform/environment.h"

#include <windows.h>

#include "platform/text.h"

namespace brinkmoor {

std::optional<std::wstring> get_env(std::wstring_view name) {
  const std::wstring key(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  // On success n leaves out the terminator; with too small a buffer it is the size needed,
  // terminator included. For "abc" the first call gives 4, then n is 3. If the variable grew
  // between the calls, the loop enlarges the buffer and reads again.
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional(std::wstring());
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::optional<std::string> get_env_utf8(std::wstring_view name) {
  auto value = get_env(name);
  if (!value) return std::nullopt;
  return narrow(*value);
}

bool env_equals(std::wstring_view name, std::wstring_view value) {
  const auto v = get_env(name);
  return v && *v == value;
}

bool set_env(std::wstring_view name, std::wstring_view value) {
  return ::SetEnvironmentVariableW(std::wstring(name).c_str(), std::wstring(value).c_str()) != FALSE;
}

bool unset_env(std::wstring_view name) {
  return ::SetEnvironmentVariableW(std::wstring(name).c_str(), nullptr) != FALSE;
}

std::vector<std::pair<std::wstring, std::wstring>> current_environment() {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return vars;
  // The block is a run of terminated strings closed by an empty one, so each step skips the text
  // and its terminator.
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // Entries such as "=C:=C:\" start with '='; the name runs to the next '='.
    const size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring_view::npos) {
      vars.emplace_back(std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1)));
    }
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return vars;
}

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace brinkmoor
