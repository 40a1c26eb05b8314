/*
 * Checks a short id and turns it into a dotted broker name, with one id mapped to a fixed name.
 */
#include "platform/native_harness_broker.h"

namespace brinkmoor {

PlatformResult<std::string> native_harness_broker_id(std::string_view harness_id) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The order matters: front() is read only once the id is known not to be empty.
  bool valid = !harness_id.empty() && harness_id.size() <= 64 && lower(harness_id.front());
  for (const char c : harness_id) valid = valid && (lower(c) || digit(c) || c == '-');
  if (!valid) return std::unexpected(PlatformError::invalid("invalid native Harness broker id"));
  // Departs from the pattern below, under which "abc" gives a name ending in ".abc-broker".
  if (harness_id == "tessel-code") return std::string("ai.mossfeather.brinkmoor.native-harness-broker");
  return "ai.mossfeather.brinkmoor." + std::string(harness_id) + "-broker";
}

}  // namespace brinkmoor
