/*
 * Parses the product version into the package information and recognises the built-in page origin.
 * parse_semantic_version peels the optional parts off the end of the text and then requires
 * exactly three numbers in what is left. Its error string passes unchanged through
 * shell_package_info to the caller.
 */
#include "desktop-shell/src/context/identity.h"

#include <charconv>

#include "product_version.h"

namespace brinkmoor::shell::context {

namespace {

// Accepts "0" and "10" but not "", "01" or "1x". A value too large for 64 bits fails too, because
// from_chars then reports an error.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Checks dot-separated parts of ASCII letters, digits and hyphens. An empty part fails, so "a..b",
// ".a" and "a." are all refused.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
  SemanticVersion version;
  std::string_view core = text;
  // The build part has to come off first, since it may contain a hyphen: in "1.2.3+a-b" the build
  // is "a-b" and there is no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build)) return invalid();
    core = core.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return invalid();
    core = core.substr(0, dash);
  }
  const size_t first = core.find('.');
  const size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) return invalid();
  if (!parse_number(core.substr(0, first), version.major) ||
      !parse_number(core.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(core.substr(second + 1), version.patch)) {
    return invalid();
  }
  return version;
}

std::expected<PackageInfo, std::string> shell_package_info() {
  auto version = parse_semantic_version(product_version);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{std::string(kProductName), std::move(*version), "", "", std::string(kPackageName)};
}

bool is_builtin_page_origin(const Url& url) {
  return url.scheme == "http" && url.username.empty() && url.password.empty() && url.host &&
         url.host->kind == UrlHost::Kind::Domain && url.host->text == kBuiltinPageHost && !url.port;
}

}  // namespace brinkmoor::shell::context
