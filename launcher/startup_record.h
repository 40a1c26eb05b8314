#pragma once

// The startup diagnostics record: each launcher start that may bring up a desktop surface
// keeps its stages and outcome in memory and writes them, with up to nine earlier starts, to
// diagnostics/launcher-startup-v1.json. Nothing here ever fails a command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

enum class StartupOutcome { Starting, Ready, Attached, Failed };

struct StartupStage {
  std::string name;
  uint64_t elapsed_ms = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &StartupStage::name), json::field("elapsedMs", &StartupStage::elapsed_ms)};
  }
};

struct StartupDesktop {
  std::string version;
  std::string build;
  std::string install_root;
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &StartupDesktop::version), json::field("build", &StartupDesktop::build),
                      json::field("installRoot", &StartupDesktop::install_root)};
  }
};

struct StartupRecord {
  std::string id;
  uint32_t pid = 0;
  std::string launcher_version;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  StartupOutcome outcome = StartupOutcome::Starting;
  std::optional<std::string> error;
  std::vector<StartupStage> stages;
  std::optional<StartupDesktop> desktop;
  static constexpr auto json_fields() {
    using R = StartupRecord;
    return std::tuple{json::field("id", &R::id),
                      json::field("pid", &R::pid),
                      json::field("launcherVersion", &R::launcher_version),
                      json::field("startedAtMs", &R::started_at_ms),
                      json::field("finishedAtMs", &R::finished_at_ms, json::kWriteNull),
                      json::field("outcome", &R::outcome),
                      json::field("error", &R::error, json::kWriteNull),
                      json::field("stages", &R::stages),
                      json::field("desktop", &R::desktop, json::kWriteNull)};
  }
};

struct StartupRecordFile {
  uint8_t schema_version = 1;
  std::vector<StartupRecord> records;
  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &StartupRecordFile::schema_version),
                      json::field("records", &StartupRecordFile::records)};
  }
};

inline constexpr size_t kMaxStartupStages = 64;
inline constexpr size_t kMaxStartupRecords = 10;
inline constexpr size_t kMaxStartupErrorChars = 2000;
inline constexpr uint64_t kMaxStartupRecordFileBytes = 262144;

// Whole milliseconds since 1970-01-01T00:00:00Z; 0 for a moment before it.
uint64_t unix_millis(std::chrono::system_clock::time_point when);

// The first `max_chars` Unicode scalar values of UTF-8 text.
std::string truncate_chars(std::string_view text, size_t max_chars);

// The file's text: the 2-space indented JSON form followed by one line feed.
std::string serialize_startup_record_file(const StartupRecordFile& file);

// The earlier records of the file at `path`: empty for a missing, linked, oversized,
// unreadable or invalid file, or one of another schema version.
std::vector<StartupRecord> load_startup_records(const Path& path);

void remove_startup_record_by_id(std::vector<StartupRecord>& records, std::string_view id);

// data_directory()\diagnostics\launcher-startup-v1.json, or none without a data directory.
std::optional<Path> startup_record_path();

// One process's record. The launcher uses the process-wide one through the functions below;
// tests make their own.
class StartupRecorder {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  StartupRecorder();
  explicit StartupRecorder(WallClock wall_clock);

  void begin();
  [[nodiscard]] bool active() const;
  void push_stage(std::string_view name);
  void record_stage(std::string_view name);
  void set_desktop(std::string_view version, std::string_view build, const Path& install_root);
  void write(StartupOutcome outcome, std::optional<std::string_view> error);

  // The in-memory record as the next write would show it (tests and diagnostics).
  [[nodiscard]] std::optional<StartupRecord> snapshot(StartupOutcome outcome,
                                                      std::optional<std::string_view> error) const;

 private:
  struct Current {
    std::string id;
    uint64_t started_at_ms = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<StartupStage> stages;
    std::optional<StartupDesktop> desktop;
  };

  // Runs `body` on the record under the lock; a body that ends abnormally breaks the lock and
  // every later call does nothing.
  template <typename Body>
  void with_record(Body body) const;

  WallClock wall_clock_;
  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  mutable std::optional<Current> current_;
  std::optional<std::chrono::steady_clock::time_point> trace_start_;
};

// The process-wide record.
StartupRecorder& process_startup_recorder();

void begin_startup_record();
void push_startup_stage(std::string_view name);
void record_startup_stage(std::string_view name);
void startup_desktop_from_installation(std::string_view desktop_version, std::string_view desktop_build,
                                       const Path& install_root);
void write_startup_record(StartupOutcome outcome, std::optional<std::string_view> error = std::nullopt);

}  // namespace brinkmoor::launcher

template <>
struct brinkmoor::json::JsonEnumNames<brinkmoor::launcher::StartupOutcome> {
  static constexpr std::pair<brinkmoor::launcher::StartupOutcome, std::string_view> values[] = {
      {brinkmoor::launcher::StartupOutcome::Starting, "starting"},
      {brinkmoor::launcher::StartupOutcome::Ready, "ready"},
      {brinkmoor::launcher::StartupOutcome::Attached, "attached"},
      {brinkmoor::launcher::StartupOutcome::Failed, "failed"},
  };
};
