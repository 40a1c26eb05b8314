/*
 * Loads a link file into the shell's link object and copies its fields out one by one. A field
 * whose getter fails keeps its default, so a result does not prove that every field was read.
 */
#include "support/saved_link.h"

#include <windows.h>
#include <objidl.h>
#include <shlobj.h>

#include "platform/com_apartment.h"
#include "platform/handle.h"

namespace brinkmoor::testing {

std::optional<SavedLink> load_link(const Path& file) {
  // Declared before the interface pointers, so that it is destroyed after they have been released.
  auto apartment = enter_sta_apartment("load link");
  if (!apartment) return std::nullopt;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> persist;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IShellLinkW), link.put_void())) ||
      FAILED(link->QueryInterface(__uuidof(IPersistFile), persist.put_void())) ||
      FAILED(persist->Load(file.c_str(), STGM_READ))) {
    return std::nullopt;
  }
  SavedLink saved;
  wchar_t buffer[2048] = {};
  if (SUCCEEDED(link->GetPath(buffer, 2048, nullptr, SLGP_RAWPATH))) saved.path = buffer;
  // The buffer is shared, so it is emptied before each getter to keep one field's text out of the
  // next.
  buffer[0] = 0;
  if (SUCCEEDED(link->GetArguments(buffer, 2048))) saved.arguments = buffer;
  buffer[0] = 0;
  if (SUCCEEDED(link->GetWorkingDirectory(buffer, 2048))) saved.working_directory = buffer;
  buffer[0] = 0;
  if (SUCCEEDED(link->GetIconLocation(buffer, 2048, &saved.icon_index))) saved.icon = buffer;
  buffer[0] = 0;
  if (SUCCEEDED(link->GetDescription(buffer, 2048))) saved.description = buffer;
  return saved;
}

}  // namespace brinkmoor::testing
