#pragma once

// The shell's "Open with" applications for a file, with their icons, and opening a file with one.

#include <windows.h>
#include <shobjidl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor {

struct FileApplicationEntry {
  std::string id;    // the handler's name; names the application to open_file_with_application
  std::string name;  // its display name, or the id
  bool is_default = false;
  std::optional<std::string> icon;  // a PNG data URL

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &FileApplicationEntry::id), json::field("name", &FileApplicationEntry::name),
                      json::field("default", &FileApplicationEntry::is_default),
                      json::field("icon", &FileApplicationEntry::icon, json::kWriteNull)};
  }

  friend bool operator==(const FileApplicationEntry&, const FileApplicationEntry&) = default;
};

// The applications that can open the file, in the shell's order, each id once (case-insensitively).
PlatformResult<std::vector<FileApplicationEntry>> list_file_applications(const Path& file);

// Opens the file with the application whose handler name is `id` (ASCII case-insensitively).
PlatformResult<void> open_file_with_application(const Path& file, std::string_view id);

// ".ext" of the file name, or none (no dot, only a leading dot, not valid Unicode).
std::optional<std::wstring> file_extension_for_handlers(const Path& file);

// Replaces each %NAME% whose variable is set; other references stay as they are.
std::wstring expand_environment_references(std::wstring_view text);

// The icon at `location` as a PNG data URL: a PNG file of up to 256 KiB as it is, otherwise the
// 32-pixel icon extracted from the file at `index`. None when no icon can be made.
std::optional<std::string> handler_icon_png(std::wstring_view location, int index);

// Where the handlers of an extension come from: the shell's SHAssocEnumHandlers unless replaced.
// Wine only stubs that enumeration, so tests put their own enumerator in its place.
using FileHandlerEnumerator = std::function<HRESULT(const std::wstring& extension, IEnumAssocHandlers** out)>;

// Replaces the handler enumeration for the life of the object (process-wide), then restores it.
class ScopedFileHandlerEnumerator {
 public:
  explicit ScopedFileHandlerEnumerator(FileHandlerEnumerator enumerator);
  ~ScopedFileHandlerEnumerator();
  ScopedFileHandlerEnumerator(const ScopedFileHandlerEnumerator&) = delete;
  ScopedFileHandlerEnumerator& operator=(const ScopedFileHandlerEnumerator&) = delete;

 private:
  FileHandlerEnumerator previous_;
};

}  // namespace brinkmoor
