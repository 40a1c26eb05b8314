#pragma once

// A prepared update as the outside preparer leaves it, in a per-user state folder of the test's
// own: `updates/update-1` with its status, its request and the updater stand-in as its updater
// copy, and `active-update-v1.lock`.

#include <windows.h>

#include <filesystem>
#include <string>

#include "launcher/update_state.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"

namespace brinkmoor::launcher::testing_support {

class UpdateOperation {
 public:
  // `local` plays LOCALAPPDATA.
  explicit UpdateOperation(Path local) : state_(std::move(local) / L"brinkmoor" / L"updates") {}

  // A prepared update that waits for the launcher `wait_pid` running `wait_executable`.
  void prepare(uint32_t wait_pid, const Path& wait_executable, const json::Value& extra = json::Value::object(),
               std::string_view phase = "prepared") {
    std::filesystem::create_directories(operation());
    write_status_text(R"({"schemaVersion":1,"phase":")" + std::string(phase) + R"(","updatedAt":1700000000})"
                      "\n");
    json::Value request = json::Value::object();
    request["schema_version"] = 1;
    request["wait_pid"] = wait_pid;
    request["wait_executable"] = narrow(wait_executable.native());
    request["status_path"] = narrow(status().native());
    request["restart_target"] = "desktop";
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    testing::write_file(request_path(), json::dump_compact(request) + "\n");
    if (!is_existing_file(updater())) testing::copy_test_file(testing::fixture_path(L"updater_standin"), updater());
    // Atomically, as running supervisors read it at any moment.
    (void)write_file_atomic(lock(), serialize_active_update_lock({4242, status()}));
  }

  void write_status_text(std::string_view text) const { testing::write_file(status(), text); }
  [[nodiscard]] std::string status_text() const { return testing::read_file(status()); }
  [[nodiscard]] std::string lock_text() const { return testing::read_file(lock()); }
  [[nodiscard]] std::string log_text() const { return testing::read_file(operation() / L"updater.log"); }
  [[nodiscard]] json::Value request() const {
    return json::parse_strict(testing::read_file(request_path())).value_or(json::Value());
  }

  [[nodiscard]] Path state() const { return state_; }
  [[nodiscard]] Path operation() const { return state_ / L"update-1"; }
  [[nodiscard]] Path status() const { return operation() / L"status-v1.json"; }
  [[nodiscard]] Path request_path() const { return operation() / L"request-v1.json"; }
  [[nodiscard]] Path updater() const { return operation() / L"brinkmoor-updater.exe"; }
  [[nodiscard]] Path lock() const { return state_ / L"active-update-v1.lock"; }

  // The updater copy of this operation, wherever it still runs.
  void end_updater() const { (void)testing::end_processes_running_from(operation()); }

 private:
  Path state_;
};

}  // namespace brinkmoor::launcher::testing_support
