/*
 * Reads an installation's distribution record and checks it against what the caller expects. Every
 * query goes through read_distribution_metadata, which rejects a malformed record before any
 * version or distribution is compared. Nothing is cached, so a check made after an install or a
 * restore sees the record then on disk.
 */
#include "updater/distribution.h"

#include "platform/state_files.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

Path distribution_record_path(const Path& installation_root) {
  return installation_root / L"app" / L"brinkmoor-distribution.json";
}

Result<DistributionMetadata> read_distribution_metadata(const Path& record_path) {
  auto bytes = read_bounded_file(record_path, {.max_bytes = kDistributionRecordMaxBytes});
  if (!bytes) return std::unexpected(Error(bytes.error().error));
  auto record = json::read<DistributionMetadata>(*bytes);
  if (!record) return std::unexpected(Error(record.error()));
  // A default-constructed record has schema version 0 and so fails here. The distribution is left
  // to the callers, which know the one they expect.
  if (record->schemaVersion != 1 || record->target.empty()) {
    return std::unexpected(Error("installed distribution metadata is invalid"));
  }
  if (auto error = check_semantic_version(record->version)) return std::unexpected(Error(*error));
  return std::move(*record);
}

// A failure to read the record is passed on unchanged, while a readable record of another
// distribution gets its own error.
Result<std::string> read_installed_version(const Path& installation_root, std::string_view expected_distribution) {
  auto record = read_distribution_metadata(distribution_record_path(installation_root));
  if (!record) return std::unexpected(record.error());
  if (record->distribution != expected_distribution) {
    return std::unexpected(Error("installed distribution is not " + std::string(expected_distribution)));
  }
  return std::move(record->version);
}

Result<void> verify_installed_distribution(const Path& record_path, std::string_view expected_version,
                                           std::string_view expected_distribution) {
  auto record = read_distribution_metadata(record_path);
  if (!record) return std::unexpected(record.error());
  // Both comparisons are exact text matches with no version ordering: a newer release than
  // expected fails just like an older one.
  if (record->version != expected_version || record->distribution != expected_distribution) {
    return std::unexpected(Error("installed distribution metadata does not match " +
                                 std::string(expected_distribution) + " " + std::string(expected_version)));
  }
  return {};
}

Result<void> verify_installed_distribution_at_root(const Path& installation_root, std::string_view expected_version,
                                                   std::string_view expected_distribution) {
  return verify_installed_distribution(distribution_record_path(installation_root), expected_version,
                                       expected_distribution);
}

}  // namespace brinkmoor::updater
