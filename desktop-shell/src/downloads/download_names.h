#pragma once

// The rules that turn page or server text into download file names, the temporary ".part"
// file, the non-clashing final name, the download folder and the token of the Web URL.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/handle.h"

namespace brinkmoor::shell {

using Path = std::filesystem::path;

// One ordinary file name, cleaned of control characters and trimmed; none when it holds a path
// separator or a colon, is `.`/`..`, or is a name Windows cannot hold as an ordinary file (a
// device name such as CON or LPT1, also with an extension; a trailing dot or space; <>"|?*).
std::optional<std::string> sanitize_download_name(std::string_view text);
// %XX sequences decoded to bytes; none for a bad escape, invalid UTF-8 or an empty result.
std::optional<std::string> percent_decode_name(std::string_view text);
// The suggested name, else the path's last component, else "download".
std::string fallback_download_name(const std::optional<std::string>& suggested, std::string_view path);
// The value of the first non-empty `token` pair of the URL's query.
std::optional<std::string> find_query_token(std::string_view url);

// The Downloads folder when it exists or can be created, else the home folder.
Path resolve_download_folder(const Path& home, const std::optional<Path>& downloads);
// The user's profile folder and Downloads folder, as the known-folder API reports them.
std::expected<Path, std::string> known_home_folder();
std::optional<Path> known_downloads_folder();

// ".brinkmoor-{id part}.part" (then "-1", "-2", ...) created new, with delete sharing.
struct PartFile {
  Path path;
  UniqueHandle file;
};
std::expected<PartFile, IoError> create_download_part_file(const Path& folder, std::string_view id);
// "name", then "stem (n).ext"; none when the result is not absolute.
std::optional<Path> unique_download_path(const Path& folder, std::string_view name, uint32_t n);
// Moves the finished temporary file to the first free candidate (hard link, else copy),
// holding `commit_lock`; an existing file is never replaced.
std::expected<Path, IoError> commit_download_file(std::mutex& commit_lock, const Path& folder, const Path& part,
                                                 std::string_view name);

// Whether one component is a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), with or
// without an extension.
bool is_reserved_device_name(std::string_view name);

}  // namespace brinkmoor::shell
