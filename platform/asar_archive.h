#pragma once

// The ASAR archive of a Vexal Desktop installation: its JSON header and the version in its
// top-level package.json.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path_utils.h"

namespace brinkmoor {

// The archive's top-level package.json entry, as its JSON header describes it.
struct AsarFileEntry {
  uint64_t size = 0;
  uint64_t offset = 0;
  bool unpacked = false;
};
std::expected<AsarFileEntry, std::string> parse_asar_header(std::string_view json);

// The version in the archive's package.json; none for anything unreadable, oversized or
// malformed.
std::optional<std::string> read_asar_package_version(const Path& asar);

}  // namespace brinkmoor
