#include "platform/windows_desktop.h"

#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>

#include "platform/com_apartment.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace brinkmoor {

PlatformResult<void> reveal_in_explorer(const Path& file) {
  auto apartment = enter_sta_apartment("cannot initialize COM to show the file");
  if (!apartment) return std::unexpected(PlatformError::io_other(std::string(apartment.error().text())));
  UniqueCoTaskMem<ITEMIDLIST> items;
  HRESULT hr = ::SHParseDisplayName(file.c_str(), nullptr, items.put(), 0, nullptr);
  if (FAILED(hr)) return std::unexpected(PlatformError::io_other(describe_hresult(hr)));
  hr = ::SHOpenFolderAndSelectItems(items.get(), 0, nullptr, 0);
  if (FAILED(hr)) return std::unexpected(PlatformError::io_other(describe_hresult(hr)));
  return {};
}

PlatformResult<void> open_with_shell(const std::wstring& target) {
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    return std::unexpected(PlatformError::io_other("ShellExecuteW failed with code " + std::to_string(result)));
  }
  return {};
}

}  // namespace brinkmoor
