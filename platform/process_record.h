#pragma once

// A process named in a record file by its id, creation time and executable, as the records of
// the suite's services and registrations name one.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json_record.h"

namespace brinkmoor {

struct ProcessRecord {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  std::string executable;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &ProcessRecord::pid),
                      json::field("started_at_micros", &ProcessRecord::started_at_micros),
                      json::field("executable", &ProcessRecord::executable)};
  }
};

}  // namespace brinkmoor
