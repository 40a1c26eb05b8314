/*
 * Answers setup with a fixed refusal and status with a record whose flags all stay false.
 */
#include "platform/local_signing.h"

namespace brinkmoor {

std::string setup_local_signing() { return kLocalSigningUnsupported; }

MacosSigningStatus local_signing_status() {
  MacosSigningStatus status;
  status.certificateName = "Brinkmoor Local Signer";
  return status;
}

}  // namespace brinkmoor
