/*
 * Announces the running process through a small JSON file in the user's profile and ties that
 * file's life to a C++ object. Registration captures the process identity, makes the folder,
 * writes the record and hands its path to the returned object. The object's destructor deletes the
 * file, and moving the object passes that duty on by leaving the source with an empty path.
 */
#include "platform/independent_processes.h"

#include <windows.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/process_record.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

constexpr std::wstring_view kRelativeFolder = L".brinkmoor/independent-processes";

}  // namespace

IndependentProcessRegistration::~IndependentProcessRegistration() { remove_independent_process_record(*this); }

IndependentProcessRegistration& IndependentProcessRegistration::operator=(
    IndependentProcessRegistration&& other) noexcept {
  if (this != &other) {
    // The record already held must go before its path is overwritten, or nothing would remain that
    // could delete it. The self-assignment test keeps an object from deleting its own live record.
    remove_independent_process_record(*this);
    path_ = std::exchange(other.path_, Path());
  }
  return *this;
}

PlatformResult<Path> independent_processes_directory() {
  const std::optional<std::wstring> home = get_env(L"USERPROFILE");
  if (!home || home->empty() || !is_valid_utf16(*home)) {
    return std::unexpected(PlatformError::invalid("User home is unavailable"));
  }
  std::wstring folder = *home;
  // Adds a separator only where the profile path lacks one, so both "C:\Users\a" and "C:\Users\a\"
  // lead to the same folder.
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  folder += kRelativeFolder;
  return Path(std::move(folder));
}

std::string independent_process_record_json(uint32_t pid, uint64_t started_at_micros, std::string_view executable) {
  return json::write_compact(ProcessRecord{pid, started_at_micros, std::string(executable)});
}

PlatformResult<IndependentProcessRegistration> register_independent_process() {
  auto identity = capture_process_identity(::GetCurrentProcessId());
  if (!identity) return std::unexpected(identity.error());
  auto folder = independent_processes_directory();
  if (!folder) return std::unexpected(folder.error());
  if (auto made = create_folders(*folder); !made) return std::unexpected(made.error());

  // Windows reuses process ids, so the start time is what tells two runs with the same id apart:
  // id 4120 started at 17 gives "4120-17.json".
  const std::wstring name =
      std::to_wstring(identity->pid) + L"-" + std::to_wstring(identity->started_at_micros) + L".json";
  Path file(folder->native() + L"\\" + name);

  auto executable = narrow_strict(identity->executable.native());
  if (!executable) return std::unexpected(PlatformError::invalid("path contains invalid UTF-8 characters"));
  const std::string text = independent_process_record_json(identity->pid, identity->started_at_micros, *executable);
  if (auto written = write_new_file(file, text); !written) return std::unexpected(written.error());
  return IndependentProcessRegistration(std::move(file));
}

void remove_independent_process_record(const IndependentProcessRegistration& registration) {
  // An empty path marks a moved-from registration, which has no file to delete.
  if (!registration.path().empty()) ::DeleteFileW(registration.path().c_str());
}

}  // namespace brinkmoor
