/*
 * Picks the folder and file name for a download, holds its bytes in a temporary file and moves
 * that file to its final name. Text from a page or server is decoded and filtered down to a single
 * ordinary Windows file name, and a refused name gives way to the next source. The temporary file
 * and the final file are both found by trying numbered names until one can be created new, so a
 * taken name is skipped, never overwritten. Nothing is stored between calls; the commit step is
 * serialized by a mutex its caller passes in.
 */
#include "desktop-shell/src/downloads/download_names.h"

#include <shlobj.h>
#include <knownfolders.h>

#include <array>
#include <system_error>

#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/text_filters.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

// Gives -1 for a non-hex character, which the caller can tell apart from the valid digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Path> known_folder(REFKNOWNFOLDERID id, std::string* error = nullptr) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The shell wants this buffer freed whether or not the call succeeded, so ownership is taken
  // before the result is checked.
  UniqueCoTaskMem<wchar_t> owned(raw);
  if (FAILED(hr) || raw == nullptr) {
    if (error) *error = describe_hresult(hr);
    return std::nullopt;
  }
  return Path(raw);
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // The cut is at the first dot, not the last: "con.tar.gz" is judged as "con".
  const std::string_view base = name.substr(0, name.find('.'));
  // Spaces before the dot do not hide a device name: "nul .txt" becomes "nul". For a base of
  // nothing but spaces, find_last_not_of gives npos, and adding 1 wraps to 0, an empty name.
  const std::string_view trimmed = base.substr(0, base.find_last_not_of(' ') + 1);
  const std::string lower = ascii_lower(trimmed);
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const auto word : kPlain)
    if (lower == word) return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9')
    return true;
  // COM and LPT also take the superscript digits 1, 2 and 3.
  if (lower.size() == 5 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] == '\xC2' &&
      (lower[4] == '\xB9' || lower[4] == '\xB2' || lower[4] == '\xB3'))
    return true;
  return false;
}

// Refuses a bad name instead of repairing it, so that callers can move on to another source.
// Cleaning and trimming come first because the checks must judge the text that is returned.
std::optional<std::string> sanitize_download_name(std::string_view text) {
  const std::string name = trim_unicode_whitespace(collect_printable(text));
  // This also guards back() below, which needs at least one character.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of("/\\:<>\"|?*") != std::string::npos) return std::nullopt;
  // Windows drops a trailing dot or space when it creates a file, so the file on disk would not
  // carry the name reported.
  if (name.back() == '.' || name.back() == ' ') return std::nullopt;
  if (is_reserved_device_name(name)) return std::nullopt;
  return name;
}

std::optional<std::string> percent_decode_name(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "a%4" has i = 1 and size 3, so 3 >= 3 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2E", hi is 2 and lo is 14, giving 46, a dot. The skip by 2 below plus the loop's own
    // step moves past all three characters.
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // UTF-8 is checked only once all bytes are joined, since one character may span several escapes.
  if (bytes.empty() || !widen_strict(bytes)) return std::nullopt;
  return bytes;
}

std::string fallback_download_name(const std::optional<std::string>& suggested, std::string_view path) {
  if (suggested)
    if (auto name = sanitize_download_name(*suggested)) return *name;
  // Backslashes count as separators too, so "docs\a.txt" yields "a.txt". A path ending in a
  // separator has an empty last part and falls through to the fixed name.
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const size_t slash = slashed.rfind('/');
  const std::string last = slash == std::string::npos ? slashed : slashed.substr(slash + 1);
  if (auto name = sanitize_download_name(last)) return *name;
  return "download";
}

std::optional<std::string> find_query_token(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->query) return std::nullopt;
  for (const auto& [name, value] : query_pairs(*parsed->query))
    if (name == "token" && !value.empty()) return narrow(widen(value));
  return std::nullopt;
}

Path resolve_download_folder(const Path& home, const std::optional<Path>& downloads) {
  if (!downloads) return home;
  std::error_code ec;
  if (std::filesystem::is_directory(*downloads, ec)) return *downloads;
  // The error_code overloads report failure without throwing. If a plain file occupies the path,
  // the directory test after this fails and the home folder is used.
  std::filesystem::create_directories(*downloads, ec);
  if (!ec && std::filesystem::is_directory(*downloads, ec)) return *downloads;
  return home;
}

std::expected<Path, std::string> known_home_folder() {
  std::string error;
  if (auto path = known_folder(FOLDERID_Profile, &error)) return *path;
  return std::unexpected(error);
}

std::optional<Path> known_downloads_folder() { return known_folder(FOLDERID_Downloads); }

std::expected<PartFile, IoError> create_download_part_file(const Path& folder, std::string_view id) {
  std::string part;
  for (const char c : id) {
    // Characters outside this set are dropped, so different ids can shrink to the same text: "a/b"
    // and "ab" both give "ab". The numbered names below keep their files apart.
    if (part.size() == 48) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      part.push_back(c);
  }
  if (part.empty()) part = "item";
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::string name =
        n == 0 ? ".brinkmoor-" + part + ".part" : ".brinkmoor-" + part + "-" + std::to_string(n) + ".part";
    const Path path = folder / widen(name);
    // CREATE_NEW tests and creates in one step, so two downloads cannot end up with the same file.
    // Delete sharing lets the path be removed while this handle is still open.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return PartFile{path, std::move(file)};
    const DWORD code = ::GetLastError();
    // Only a taken name is worth another number; an error such as a denied folder would just
    // repeat, so it ends the search.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
    return std::unexpected(IoError::from_os(code));
  }
  return std::unexpected(
      IoError::composed(IoErrorKind::AlreadyExists, "could not allocate unique temporary download file"));
}

std::optional<Path> unique_download_path(const Path& folder, std::string_view name, uint32_t n) {
  std::string file(name);
  if (n > 0) {
    const size_t dot = file.rfind('.');
    // "a.tar.gz" with n = 2 becomes "a.tar (2).gz", as only the last dot counts. A leading dot
    // starts no extension: ".env" with n = 1 becomes ".env (1)".
    const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 < file.size();
    const std::string stem = dot != std::string::npos && dot != 0 ? file.substr(0, dot) : file;
    file = stem + " (" + std::to_string(n) + ")" + (has_extension ? file.substr(dot) : std::string{});
  }
  const Path candidate = folder / widen(file);
  if (!is_absolute_windows_path(candidate.native())) return std::nullopt;
  return candidate;
}

namespace {

bool is_exists_error(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// Copies from the start of `from` to the current position of `to`. The caller keeps ownership of
// `to` and removes the target after a failure.
std::expected<void, IoError> copy_file_into(const Path& from, HANDLE to) {
  UniqueHandle source(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return std::unexpected(IoError::last_os_error());
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return std::unexpected(IoError::last_os_error());
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return {};
    DWORD offset = 0;
    while (offset < got) {
      DWORD wrote = 0;
      if (!::WriteFile(to, buffer.data() + offset, got - offset, &wrote, nullptr))
        return std::unexpected(IoError::last_os_error());
      // Without this check, a write that succeeds but takes nothing would repeat forever.
      if (wrote == 0) return std::unexpected(IoError::composed(IoErrorKind::WriteZero, "failed to write whole buffer"));
      offset += wrote;
    }
  }
}

}  // namespace

std::expected<Path, IoError> commit_download_file(std::mutex& commit_lock, const Path& folder, const Path& part,
                                                 std::string_view name) {
  std::lock_guard lock(commit_lock);
  bool copying = false;
  for (uint32_t n = 0; n < 10000; ++n) {
    auto candidate = unique_download_path(folder, name, n);
    if (!candidate) return std::unexpected(IoError::composed(IoErrorKind::InvalidInput, "invalid download path"));
    if (!copying) {
      // The link fails if the name exists, so it claims the name and publishes the complete file
      // in one step. Deleting the part name afterwards leaves the data under the new one.
      if (::CreateHardLinkW(candidate->c_str(), part.c_str(), nullptr)) {
        ::DeleteFileW(part.c_str());
        return *candidate;
      }
      const DWORD code = ::GetLastError();
      if (is_exists_error(code)) continue;
      // These codes mean that links do not work here, so the same candidate is tried again as a
      // copy. Other errors end the commit and leave the part file in place.
      if (code != ERROR_NOT_SAME_DEVICE && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION &&
          code != ERROR_CALL_NOT_IMPLEMENTED)
        return std::unexpected(IoError::from_os(code));
    }
    // Share mode 0 keeps others from opening the target while it is only partly written.
    UniqueHandle target(::CreateFileW(candidate->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
    if (!target) {
      const DWORD code = ::GetLastError();
      if (is_exists_error(code)) {
        // Later candidates go straight to copying, since the link was already refused for a reason
        // that a new name does not change.
        copying = true;
        continue;
      }
      return std::unexpected(IoError::from_os(code));
    }
    if (auto copied = copy_file_into(part, target.get()); !copied) {
      // The handle must be closed first: it was opened without delete sharing, so the deletion
      // would fail.
      target.reset();
      ::DeleteFileW(candidate->c_str());
      return std::unexpected(copied.error());
    }
    target.reset();
    ::DeleteFileW(part.c_str());
    return *candidate;
  }
  return std::unexpected(
      IoError::composed(IoErrorKind::AlreadyExists, "could not allocate non-conflicting download filename"));
}

}  // namespace brinkmoor::shell
