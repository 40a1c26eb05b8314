/*
 * Checks that a path names an existing file and, for an official CLI candidate, that it is not the
 * Shim itself. Both paths are reduced to one comparable spelling first; a successful check returns
 * the canonical path, not that comparison text.
 */
#include "shim/cli_path.h"

#include <algorithm>

#include "platform/text.h"

namespace brinkmoor::shim {
namespace {

std::string path_text(const Path& path) { return narrow(path.native()); }

PlatformError not_a_file(const Path& path) {
  return PlatformError::not_found("executable path '" + path_text(path) + "' does not exist or is not a file");
}

}  // namespace

PlatformResult<Path> canonical_cli_file(const Path& candidate) {
  if (!is_existing_file(candidate)) return std::unexpected(not_a_file(candidate));
  return canonicalize(candidate);
}

PlatformResult<Path> check_official_cli_path(const Path& shim, const Path& candidate) {
  auto a = normalize_path_for_compare(shim);
  if (!a) return std::unexpected(a.error());
  auto b = normalize_path_for_compare(candidate);
  if (!b) return std::unexpected(b.error());
  // Starting the Shim as its own official CLI would make it launch itself again and again.
  if (*a == *b) {
    return std::unexpected(
        PlatformError::invalid("official Vexal CLI resolves to the Shim itself: " + path_text(candidate)));
  }
  return canonical_cli_file(candidate);
}

PlatformResult<std::string> normalize_path_for_compare(const Path& path) {
  if (!is_existing_file(path)) return std::unexpected(not_a_file(path));
  auto canonical = canonicalize(path);
  if (!canonical) return std::unexpected(canonical.error());
  // Lower case and backslashes make C:/Tools/A.exe and c:\tools\a.exe equal. The result is meant
  // for comparison only.
  std::string text = narrow(to_lower(canonical->native()));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace brinkmoor::shim
