/*
 * Collects one start's stages in memory and merges them into a small shared history file. begin()
 * creates the record and writes it as starting; stages and desktop details are then added in
 * memory, and a later write() replaces that entry under the same id with the outcome. The
 * in-memory state is reached through with_record, which holds a mutex, while the file is guarded
 * by a separate lock file shared between processes. Calls made before begin() leave the record
 * untouched, and the free functions at the end pass their arguments to one process-wide recorder.
 */
#include "launcher/startup_record.h"

#include <windows.h>

#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/handle.h"
#include "platform/output.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

constexpr wchar_t kRecordFileName[] = L"launcher-startup-v1.json";
// The longest one write() waits for its turn at the file. It applies per write, so a start that
// writes twice can wait this long twice.
constexpr auto kRecordLockWait = std::chrono::milliseconds(1500);

// Whole milliseconds, rounded down: 1.9 ms gives 1. A negative span becomes 0, since the cast to
// unsigned would turn it into a huge number.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A symbolic link, junction or other name surrogate at the path itself, which is never
// followed; or no entry at all.
bool is_missing_or_name_surrogate(const Path& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  // Any failed lookup counts as missing, not just an absent file; the caller then treats the
  // history as empty.
  if (find == INVALID_HANDLE_VALUE) return true;
  ::FindClose(find);
  // The find data describes the entry itself, not what a link points to. dwReserved0 holds a
  // reparse tag only when the reparse attribute is set, so the attribute is tested first. Reparse
  // points that are not name surrogates pass as ordinary files.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace

uint64_t unix_millis(std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<uint64_t>(since_epoch);
}

// Cuts only in front of a byte that starts a character, so no UTF-8 sequence is split. For "aéb"
// (bytes 61 C3 A9 62) and a limit of 2, the third start byte is at index 3 and the first three
// bytes, "aé", are returned. Text with exactly max_chars characters comes back whole.
std::string truncate_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string serialize_startup_record_file(const StartupRecordFile& file) {
  return json::write_pretty(file) + "\n";
}

std::vector<StartupRecord> load_startup_records(const Path& path) {
  // Has to precede the read, which is told to follow links.
  if (is_missing_or_name_surrogate(path)) return {};
  auto text = read_bounded_file(path, {.max_bytes = kMaxStartupRecordFileBytes, .follow_links = true});
  if (!text) return {};
  auto file = json::read<StartupRecordFile>(*text);
  // An unknown schema version is treated like an unreadable file. The next write() then starts a
  // new history holding just its own record.
  if (!file || file->schema_version != 1) return {};
  return std::move(file->records);
}

void remove_startup_record_by_id(std::vector<StartupRecord>& records, std::string_view id) {
  std::erase_if(records, [&](const StartupRecord& record) { return record.id == id; });
}

std::optional<Path> startup_record_path() {
  auto dir = data_directory();
  if (!dir) return std::nullopt;
  return *dir / L"diagnostics" / kRecordFileName;
}

StartupRecorder::StartupRecorder() : StartupRecorder([] { return std::chrono::system_clock::now(); }) {}

// The injected clock supplies only the wall times: start, finish, id and temporary file name.
// Stage times come from the steady clock, so a change of the system time does not distort them.
StartupRecorder::StartupRecorder(WallClock wall_clock) : wall_clock_(std::move(wall_clock)) {}

template <typename Body>
void StartupRecorder::with_record(Body body) const {
  // The mutex is not recursive, so a body must not call another method that comes through here.
  // The guarded members are mutable, which lets active() and snapshot() use this path although
  // they are const.
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    body(current_);
  } catch (...) {
    // The exception stops here. From then on active() is false and snapshot() returns none, which
    // also turns write() into a no-op.
    broken_ = true;
  }
}

void StartupRecorder::begin() {
  bool began = false;
  with_record([&](std::optional<Current>& current) {
    // A second begin() keeps the first record with its id and stages, and leaves began false so
    // nothing is written again.
    if (current) return;
    Current record;
    record.started_at_ms = unix_millis(wall_clock_());
    // Start time and process id together, such as 1700000000000-4242. The id stays the same for
    // the life of the record, which is how later writes find their earlier entry.
    record.id = std::to_string(record.started_at_ms) + "-" + std::to_string(::GetCurrentProcessId());
    record.start = std::chrono::steady_clock::now();
    current = std::move(record);
    began = true;
  });
  // Must stay outside the body above: write() calls snapshot(), which takes the same mutex and
  // would deadlock.
  if (began) write(StartupOutcome::Starting, std::nullopt);
}

bool StartupRecorder::active() const {
  bool exists = false;
  with_record([&](const std::optional<Current>& current) { exists = current.has_value(); });
  return exists;
}

void StartupRecorder::push_stage(std::string_view name) {
  with_record([&](std::optional<Current>& current) {
    // Once 64 stages are held, further ones are dropped silently; the earliest are the ones kept.
    if (!current || current->stages.size() >= kMaxStartupStages) return;
    current->stages.push_back({std::string(name), elapsed_ms(current->start)});
  });
}

void StartupRecorder::record_stage(std::string_view name) {
  // The stage is stored whether or not tracing is on. In turn, the trace line below is printed
  // even when no record has begun.
  push_stage(name);
  if (!env_equals(L"BRINKMOOR_STARTUP_TRACE", L"1")) return;
  uint64_t ms = 0;
  {
    static std::mutex trace_mutex;
    std::lock_guard lock(trace_mutex);
    // The trace has its own zero point, the first traced stage, which therefore prints about +0ms.
    // Its times differ from the elapsedMs of the record, which count from begin().
    if (!trace_start_) trace_start_ = std::chrono::steady_clock::now();
    ms = elapsed_ms(*trace_start_);
  }
  write_stderr("[brinkmoor startup +" + std::to_string(ms) + "ms] launcher: " + std::string(name) + "\n");
}

void StartupRecorder::set_desktop(std::string_view version, std::string_view build, const Path& install_root) {
  with_record([&](std::optional<Current>& current) {
    if (!current) return;
    current->desktop = StartupDesktop{std::string(version), std::string(build), narrow(install_root.native())};
  });
}

// Copies the record under the mutex and fills in outcome, finish time and error on the copy. The
// stored record is never marked finished, so it can be written again with another outcome.
std::optional<StartupRecord> StartupRecorder::snapshot(StartupOutcome outcome,
                                                       std::optional<std::string_view> error) const {
  std::optional<StartupRecord> record;
  with_record([&](const std::optional<Current>& current) {
    if (!current) return;
    StartupRecord r;
    r.id = current->id;
    r.pid = ::GetCurrentProcessId();
    r.launcher_version = product_version;
    r.started_at_ms = current->started_at_ms;
    r.stages = current->stages;
    r.desktop = current->desktop;
    record = std::move(r);
  });
  if (!record) return std::nullopt;
  record->outcome = outcome;
  // A starting record has no finish time. A process that ends before its final write therefore
  // stays in the history as "starting" with a null finishedAtMs.
  if (outcome != StartupOutcome::Starting) record->finished_at_ms = unix_millis(wall_clock_());
  if (error) record->error = truncate_chars(*error, kMaxStartupErrorChars);
  return record;
}

void StartupRecorder::write(StartupOutcome outcome, std::optional<std::string_view> error) {
  auto record = snapshot(outcome, error);
  if (!record) return;
  const auto path = startup_record_path();
  if (!path || !path->has_parent_path()) return;
  if (!create_folders(path->parent_path())) return;
  // A folder in the record's place cannot be replaced by a file; don't wait on the rename.
  if (is_existing_directory(*path)) return;

  // Every launcher reads, extends and replaces the one file: they take turns, briefly. A record
  // that cannot get its turn in time is skipped, never the launch.
  auto turn = lock_file_within(path->parent_path() / (std::wstring(kRecordFileName) + L".lock"), kRecordLockWait);
  // Two ways to miss the turn: taking the lock failed, or the wait ran out without getting it.
  // Both skip this write.
  if (!turn || !*turn) return;

  try {
    StartupRecordFile file;
    // Loading must happen after the lock is held; a history read earlier could lack a record
    // another launcher has just added, and replacing the file would lose it.
    file.records = load_startup_records(*path);
    // Removing this start's earlier entry first keeps one entry per id. The new one goes to the
    // front, so with 10 other records there are 11 and the resize drops the last.
    remove_startup_record_by_id(file.records, record->id);
    file.records.insert(file.records.begin(), std::move(*record));
    if (file.records.size() > kMaxStartupRecords) file.records.resize(kMaxStartupRecords);
    const std::string text = serialize_startup_record_file(file);

    // The process id and time keep temporary names of different launchers apart, and the file sits
    // in the record's own folder.
    const std::wstring temp_name = L"." + std::wstring(kRecordFileName) + L"." +
                                   std::to_wstring(::GetCurrentProcessId()) + L"." +
                                   std::to_wstring(unix_millis(wall_clock_())) + L".tmp";
    (void)write_file_atomic(*path, text, {.temp_path = path->parent_path() / temp_name});
  } catch (...) {
    // Diagnostics only: a failure here never reaches the command.
  }
}

StartupRecorder& process_startup_recorder() {
  // Built on first use; the language makes that initialization happen once even when several
  // threads arrive together.
  static StartupRecorder recorder;
  return recorder;
}

void begin_startup_record() { process_startup_recorder().begin(); }
void push_startup_stage(std::string_view name) { process_startup_recorder().push_stage(name); }
void record_startup_stage(std::string_view name) { process_startup_recorder().record_stage(name); }
void startup_desktop_from_installation(std::string_view desktop_version, std::string_view desktop_build,
                                       const Path& install_root) {
  process_startup_recorder().set_desktop(desktop_version, desktop_build, install_root);
}
void write_startup_record(StartupOutcome outcome, std::optional<std::string_view> error) {
  process_startup_recorder().write(outcome, error);
}

}  // namespace brinkmoor::launcher
