/*
 * Turns paths into comparable or canonical forms, tests what they name, searches PATH and deletes
 * trees. The existence tests, canonicalisation and PATH lookup share one helper that opens a path
 * for its metadata and follows links. Path resolution then asks the same open handle for the final
 * path, so the checks and the answer concern the same file. Tree removal works from attributes
 * instead, so that links are not followed.
 */
#include "platform/path_utils.h"

#include <windows.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace brinkmoor {

std::wstring simplify_verbatim_path(std::wstring_view path) {
  constexpr std::wstring_view prefix = L"\\\\?\\";
  if (!path.starts_with(prefix)) return std::wstring(path);
  // Index 8 is past the four prefix characters and "UNC\"; the two leading backslashes are put
  // back.
  if (path.size() >= 8 && path.substr(4, 4) == L"UNC\\") return L"\\\\" + std::wstring(path.substr(8));
  // After the prefix a drive letter sits at index 4 and its colon at 5. Forms without it, such as
  // volume GUID paths, need the prefix and keep it.
  if (path.size() > 5 && path[5] == L':') return std::wstring(path.substr(4));
  return std::wstring(path);
}

// Works on the text alone: "C:/App/X" and "\\?\c:\app\x" both give "c:\app\x", but links and ".."
// are not resolved.
std::string path_comparison_key(const Path& path) {
  std::string key = narrow(to_lower(simplify_verbatim_path(path.native())));
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

PlatformResult<Path> final_path_of_handle(void* handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(PlatformError::last_error());
    // On success n excludes the terminating null; when the buffer is too small, n is the size
    // needed instead. The loop asks again with that size, as the path could also change between
    // calls.
    if (n < buffer.size()) {
      buffer.resize(n);
      return Path(buffer);
    }
    buffer.resize(n + 1);
  }
}

namespace {

// Keeps the handle open beside the attributes, so a later path query cannot land on a different
// file.
struct OpenedPath {
  UniqueHandle handle;
  BY_HANDLE_FILE_INFORMATION info{};
};

PlatformResult<OpenedPath> open_for_metadata(const Path& path) {
  OpenedPath opened;
  // Access 0 asks for metadata only, which works on many files that cannot be opened for reading.
  // Without FILE_FLAG_BACKUP_SEMANTICS, folders could not be opened at all.
  opened.handle.reset(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened.handle) return std::unexpected(PlatformError::last_error());
  if (!::GetFileInformationByHandle(opened.handle.get(), &opened.info)) {
    return std::unexpected(PlatformError::last_error());
  }
  return opened;
}

}  // namespace

// A failed open counts as "no", even when the file exists but access is denied.
bool is_existing_file(const Path& path) {
  auto opened = open_for_metadata(path);
  return opened && (opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_existing_directory(const Path& path) {
  auto opened = open_for_metadata(path);
  return opened && (opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

PlatformResult<Path> canonicalize(const Path& path) {
  auto opened = open_for_metadata(path);
  if (!opened) return std::unexpected(opened.error());
  return final_path_of_handle(opened->handle.get());
}

PlatformResult<Path> resolve_existing_executable(const Path& path) {
  auto opened = open_for_metadata(path);
  // Folders and failed opens give the same NotFound error, so the Windows code of the failed open
  // is not passed on.
  if (!opened || (opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(PlatformError::not_found("executable path '" + narrow(path.native()) +
                                                    "' does not exist or is not a file"));
  }
  return final_path_of_handle(opened->handle.get());
}

bool is_absolute_windows_path(std::wstring_view v) {
  const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const auto letter = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  if (v.starts_with(L"\\\\?\\") || v.starts_with(L"\\\\.\\")) return v.size() > 4;
  if (v.size() >= 2 && sep(v[0]) && sep(v[1])) {
    const std::wstring_view rest = v.substr(2);
    const size_t slash = rest.find_first_of(L"\\/");
    // Needs a server and at least one character after the next separator: "\\srv\share" passes,
    // "\\srv" and "\\srv\" do not.
    return slash != std::wstring_view::npos && slash > 0 && slash + 1 < rest.size();
  }
  // "C:\x" passes; "C:x" depends on the drive's current folder and "\x" on the current drive, so
  // neither does.
  return v.size() >= 3 && letter(v[0]) && v[1] == L':' && sep(v[2]);
}

std::vector<std::wstring> split_path_list(std::wstring_view value) {
  std::vector<std::wstring> parts;
  std::wstring current;
  bool quoted = false;
  // The value a;"b;c"; gives "a", "b;c" and an empty part. An empty value gives one empty part,
  // and an unclosed quote makes later semicolons plain text.
  for (const wchar_t c : value) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      parts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

std::optional<Path> find_in_path(const Path& name) {
  const auto path_value = get_env(L"PATH");
  if (!path_value) return std::nullopt;
  for (const std::wstring& folder : split_path_list(*path_value)) {
    // An empty PATH entry stands for the current folder, so the name is used alone and made
    // absolute below.
    const Path candidate = folder.empty() ? name : Path(folder) / name;
    if (candidate.empty()) continue;
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(candidate, ec);
    if (ec) continue;
    auto opened = open_for_metadata(absolute);
    if (!opened) continue;
    // A folder that bears the program's name does not end the search; later PATH entries are still
    // tried.
    if ((opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return absolute;
  }
  return std::nullopt;
}

PlatformResult<Path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(PlatformError::last_error());
    // A full buffer means the path was cut off. This call does not tell the size needed, hence the
    // doubling.
    if (n < buffer.size()) {
      buffer.resize(n);
      return Path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void clear_read_only(const Path& path, unsigned long attributes) {
  // The result is ignored: if the attribute stays, the deletion that follows fails and reports the
  // error.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

namespace {

// Removes one entry, by the attributes its folder's listing gave.
DWORD remove_entry(const Path& path, DWORD attributes) {
  clear_read_only(path, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError();
  // A link to a folder skips the listing, so RemoveDirectoryW below removes the link and leaves
  // its target's contents alone.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry{};
    UniqueFindHandle find(::FindFirstFileW((path / L"*").c_str(), &entry));
    if (!find) return ::GetLastError();
    do {
      const std::wstring_view name = entry.cFileName;
      // Following these would recurse into the same folder or climb to its parent. In a do-while,
      // continue still runs the FindNextFileW condition.
      if (name == L"." || name == L"..") continue;
      if (const DWORD error = remove_entry(path / entry.cFileName, entry.dwFileAttributes); error != ERROR_SUCCESS) return error;
    } while (::FindNextFileW(find.get(), &entry));
    // The loop also ends when listing fails; only ERROR_NO_MORE_FILES means that every entry was
    // seen.
    if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) return error;
  }
  return ::RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

unsigned long remove_tree(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing path therefore returns its Windows error, not 0. After a later failure, entries
  // already deleted stay deleted.
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  return remove_entry(path, attributes);
}

}  // namespace brinkmoor
