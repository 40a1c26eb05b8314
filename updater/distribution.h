#pragma once

// The installation's distribution record (`app/brinkmoor-distribution.json`): which release
// it holds and how it was installed.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::updater {

// The largest distribution record the updater reads.
inline constexpr uint64_t kDistributionRecordMaxBytes = 64 * 1024;

struct DistributionMetadata {
  uint8_t schemaVersion = 0;
  std::string version;
  std::string distribution;
  std::string target;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &DistributionMetadata::schemaVersion),
                      json::field("version", &DistributionMetadata::version),
                      json::field("distribution", &DistributionMetadata::distribution),
                      json::field("target", &DistributionMetadata::target)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

// `app/brinkmoor-distribution.json` under an installation root.
Path distribution_record_path(const Path& installation_root);

Result<DistributionMetadata> read_distribution_metadata(const Path& record_path);

// The installed version, when the record is of the expected distribution.
Result<std::string> read_installed_version(const Path& installation_root, std::string_view expected_distribution);

// Succeeds only when the record holds exactly the expected version and distribution.
Result<void> verify_installed_distribution(const Path& record_path, std::string_view expected_version,
                                           std::string_view expected_distribution);
Result<void> verify_installed_distribution_at_root(const Path& installation_root, std::string_view expected_version,
                                                   std::string_view expected_distribution);

}  // namespace brinkmoor::updater
