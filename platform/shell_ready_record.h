#pragma once

// desktop-shell-ready.json: the shell writes it once it is up, the launcher reads it. All four
// keys are required; others are ignored.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json_record.h"

namespace brinkmoor {

struct ShellReadyRecord {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  std::string executable;
  std::string version;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &ShellReadyRecord::pid),
                      json::field("started_at_micros", &ShellReadyRecord::started_at_micros),
                      json::field("executable", &ShellReadyRecord::executable),
                      json::field("version", &ShellReadyRecord::version)};
  }
};

}  // namespace brinkmoor
