#pragma once

// Path comparison keys, canonical executable paths, PATH lookup and removing trees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brinkmoor {

using Path = std::filesystem::path;

// Drops the verbatim prefix (\\?\C:\x -> C:\x, \\?\UNC\h\s -> \\h\s); other forms unchanged.
std::wstring simplify_verbatim_path(std::wstring_view path);

// The key under which two paths of processes and installations are compared.
std::string path_comparison_key(const Path& path);

// The canonical (verbatim) path of an existing regular file, or NotFound.
PlatformResult<Path> resolve_existing_executable(const Path& path);

// The final path of an open file as the file system reports it, in verbatim form.
PlatformResult<Path> final_path_of_handle(void* handle);

// The canonical path of an existing file or folder, in verbatim form.
PlatformResult<Path> canonicalize(const Path& path);

// Whether a path names an existing regular file (following links).
bool is_existing_file(const Path& path);
bool is_existing_directory(const Path& path);

// Whether a path is absolute by the Windows rules: a drive with a root, a UNC server and share,
// or a verbatim (\\?\) or device (\\.\) path, which the standard library counts as relative.
bool is_absolute_windows_path(std::wstring_view path);

// Splits a PATH-style value at ';' outside double quotes, removing the quotes.
std::vector<std::wstring> split_path_list(std::wstring_view value);

// Looks a program name (with its extension) up in the folders of PATH.
std::optional<Path> find_in_path(const Path& name);

// The running executable's path as the system reports it (not canonicalised).
PlatformResult<Path> current_executable_path();

// Lifts a file's or folder's read-only attribute (given as `attributes`), which keeps it from
// being deleted.
void clear_read_only(const Path& path, unsigned long attributes);

// Removes a file, or a folder with all it holds, without following links inside it: a link is
// removed, not what it points to. The first Windows error, or 0.
unsigned long remove_tree(const Path& path);
}  // namespace brinkmoor
