#pragma once

// The programs the updater runs: their exit status, and the logs their output goes to with the
// short summary of a log that an error message carries.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::updater {

inline constexpr uint64_t kChildLogTailBytes = 16384;

// "exit code: 3", or "exit code: 0xc0000005" when the code has its top bit set.
std::string format_exit_status(uint32_t exit_code);

// The log named `log_name` beside the status file.
Path child_log_path(const Path& status_path, std::wstring_view log_name);

// An open child log; the command borrows its handle, so it must outlive the start.
struct ChildLog {
  Path path;
  UniqueHandle handle;
};

// Opens (creating) the log beside the status file, appending or emptying it, shared for
// reading, writing and deletion, and makes it the command's standard output and error.
Result<ChildLog> attach_child_log(PreparedCommand& command, const Path& status_path, std::wstring_view log_name,
                                  bool append);

// The summary items of a log's text, joined by " | ": npm error code lines in npm mode, the
// last plain lines without anything that looks like a secret otherwise.
std::string summarize_child_log_text(std::string_view text, bool npm);

// "; {summary}; log: {path}", or "; log: {path}" when the log gives no summary.
std::string summarize_child_log(const Path& log_path, bool npm);

}  // namespace brinkmoor::updater
