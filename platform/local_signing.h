/*
 * Gives callers a setup call that returns only refusal text, and a status record that describes
 * its own JSON form through a compile-time table.
 */
#pragma once

// The Windows forms of the macOS-only local code-signing operations.

#include <optional>
#include <string>
#include <tuple>

#include "platform/json_record.h"

namespace brinkmoor {

// The defaults already mean "unsupported, nothing found"; local_signing_status changes only
// certificateName.
struct MacosSigningStatus {
  bool supported = false;
  bool enabled = false;
  bool certificatePresent = false;
  bool appSignedWithLocalCert = false;
  std::optional<std::string> appPath;
  std::string certificateName;
  std::optional<std::string> certificateSha1;

  // Pairs each JSON key with a member pointer, so a new member stays out of this table until it
  // gets its own entry.
  static constexpr auto json_fields() {
    return std::tuple{json::field("supported", &MacosSigningStatus::supported),
                      json::field("enabled", &MacosSigningStatus::enabled),
                      json::field("certificatePresent", &MacosSigningStatus::certificatePresent),
                      json::field("appSignedWithLocalCert", &MacosSigningStatus::appSignedWithLocalCert),
                      json::field("appPath", &MacosSigningStatus::appPath, json::kWriteNull),
                      json::field("certificateName", &MacosSigningStatus::certificateName),
                      json::field("certificateSha1", &MacosSigningStatus::certificateSha1, json::kWriteNull)};
  }
};

// Comes back as an ordinary string, so callers must read it as failure text, not as a result.
inline constexpr const char* kLocalSigningUnsupported = "macOS local signing is only supported on macOS";

// Always fails on Windows with kLocalSigningUnsupported.
std::string setup_local_signing();

MacosSigningStatus local_signing_status();

}  // namespace brinkmoor
