#pragma once

// The startup log: early page errors of the Web UI, cleaned once more, appended as JSON lines to
// logs/desktop-shell-<pid>.log in the data directory and echoed to standard error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

enum class DiagnosticKind { Error, ResourceError, UnhandledRejection };

struct Diagnostic {
  DiagnosticKind kind = DiagnosticKind::Error;
  std::string page;
  std::string source;
  std::string message;
  std::string stack;
  std::optional<uint32_t> line;
  std::optional<uint32_t> column;
};

inline constexpr uint64_t kStartupLogMaxBytes = 262144;

std::string_view diagnostic_kind_name(DiagnosticKind kind);
// Reads the command's `diagnostic` argument, an object or an array of its seven values in field
// order; the error is the JSON reader's text.
std::expected<Diagnostic, std::string> parse_diagnostic(const json::Value& value);

std::string sanitize_log_text(std::string_view text);
// The entry's line without its line feed.
std::string startup_log_entry(const Diagnostic& diagnostic, uint64_t timestamp_ms);

// Appends one entry for this process; the error text is the system's (or the clock's, or
// "desktop startup log lock poisoned"). `now` stands in for the system clock in tests.
std::expected<void, std::string> record_startup_diagnostic(
    const Path& data_directory, const Diagnostic& diagnostic,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The same append with the failure as an I/O error, so callers can name its kind.
std::expected<void, IoError> append_startup_diagnostic(
    const Path& data_directory, const Diagnostic& diagnostic,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// The name of a failure's kind: NotFound, PermissionDenied, AlreadyExists, StorageFull, Other...
std::string startup_log_error_kind(const IoError& error);

Path startup_log_path(const Path& data_directory, uint32_t pid);

class PoisonableMutex;
// The process's startup-log lock.
PoisonableMutex& startup_log_lock();

}  // namespace brinkmoor::shell
