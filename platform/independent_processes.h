#pragma once

// Records by which a background process of the suite that runs on its own announces its
// identity in the user's profile, removed again when it ends.

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// The record of the calling process; destroying it removes the file.
class IndependentProcessRegistration {
 public:
  ~IndependentProcessRegistration();
  IndependentProcessRegistration(IndependentProcessRegistration&& other) noexcept
      : path_(std::exchange(other.path_, Path())) {}
  IndependentProcessRegistration& operator=(IndependentProcessRegistration&& other) noexcept;
  IndependentProcessRegistration(const IndependentProcessRegistration&) = delete;
  IndependentProcessRegistration& operator=(const IndependentProcessRegistration&) = delete;

  [[nodiscard]] const Path& path() const { return path_; }

 private:
  friend PlatformResult<IndependentProcessRegistration> register_independent_process();
  explicit IndependentProcessRegistration(Path path) : path_(std::move(path)) {}
  Path path_;
};

// The folder of the records: "%USERPROFILE%\.brinkmoor/independent-processes".
PlatformResult<Path> independent_processes_directory();

// The compact JSON text of a record.
std::string independent_process_record_json(uint32_t pid, uint64_t started_at_micros, std::string_view executable);

// Writes `<pid>-<started_at_micros>.json` for the calling process under its final name.
PlatformResult<IndependentProcessRegistration> register_independent_process();

// Deletes the record file; every failure, a missing file included, is ignored.
void remove_independent_process_record(const IndependentProcessRegistration& registration);

}  // namespace brinkmoor
