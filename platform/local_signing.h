#pragma once

// The Windows forms of the macOS-only local code-signing operations.

#include <optional>
#include <string>

namespace brinkmoor {

struct MacosSigningStatus {
  bool supported = false;
  bool enabled = false;
  bool certificatePresent = false;
  bool appSignedWithLocalCert = false;
  std::optional<std::string> appPath;
  std::string certificateName;
  std::optional<std::string> certificateSha1;
};

inline constexpr const char* kLocalSigningUnsupported = "macOS local signing is only supported on macOS";

// Always fails on Windows with kLocalSigningUnsupported.
std::string setup_local_signing();

MacosSigningStatus local_signing_status();

}  // namespace brinkmoor
