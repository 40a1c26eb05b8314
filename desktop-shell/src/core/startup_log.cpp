/*
 * Turns an error report from a page into one line of cleaned JSON, appends it to a log file of
 * this process and echoes it to stderr. Parsing checks the shape of the input; cleaning happens
 * later, when the entry is built, so the parsed struct still holds the raw texts. Message and
 * stack are cleaned word by word, while page and source go straight to the URL redaction. One
 * process-wide lock covers opening the file, the size check and the write, so the size limit holds
 * between threads.
 */
#include "desktop-shell/src/core/startup_log.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/poison_lock.h"
#include "desktop-shell/src/core/text_filters.h"
#include "platform/handle.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

std::string clean_word(const std::vector<char32_t>& word) {
  const std::string text = encode_utf8(word);
  const size_t slashes = text.find("//");
  if (slashes != std::string::npos) {
    const std::string_view before = std::string_view(text).substr(0, slashes);
    size_t skip = 0;
    while (skip < before.size() && std::string_view("([{\"'").find(before[skip]) != std::string_view::npos) ++skip;
    const std::string scheme = ascii_lower(before.substr(skip));
    if (scheme == "http:" || scheme == "https:") {
      return std::string(before.substr(0, skip)) + redact_url_for_log(std::string_view(text).substr(skip));
    }
    return "[redacted]";
  }
  return text.substr(0, text.find_first_of("?#"));
}

// Keeps the original I/O error when there is one, so its system code and kind survive; otherwise
// only the text is carried over.
IoError io_error_of(const PlatformError& error) {
  if (const IoError* source = error.source()) return *source;
  return IoError::other(error.to_string());
}

}  // namespace

PoisonableMutex& startup_log_lock() {
  static PoisonableMutex lock;
  return lock;
}

std::string_view diagnostic_kind_name(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticKind::Error:
      return "error";
    case DiagnosticKind::ResourceError:
      return "resource-error";
    case DiagnosticKind::UnhandledRejection:
      return "unhandled-rejection";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

std::expected<Diagnostic, std::string> parse_diagnostic(const json::Value& input) {
  static constexpr const char* kFields[] = {"kind", "page", "source", "message", "stack", "line", "column"};
  json::Value from_array;
  if (input.is_array()) {
    if (input.size() != std::size(kFields))
      return std::unexpected("invalid length " + std::to_string(input.size()) + ", expected struct Diagnostic with 7 elements");
    from_array = json::Value::object();
    // The array becomes an object with the same names, so the checks below serve both forms.
    // Reordering `kFields` would change what each position means.
    for (size_t i = 0; i < input.size(); ++i) from_array[kFields[i]] = input[i];
  }
  const json::Value& value = input.is_array() ? from_array : input;
  if (!value.is_object()) return std::unexpected("expected an object, found " + json::detail::type_name(value));
  Diagnostic d;
  const auto kind_from = [&](std::string_view name) -> std::expected<void, std::string> {
    for (auto k : {DiagnosticKind::Error, DiagnosticKind::ResourceError, DiagnosticKind::UnhandledRejection}) {
      if (diagnostic_kind_name(k) == name) {
        d.kind = k;
        return {};
      }
    }
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected one of `error`, `resource-error`, `unhandled-rejection`");
  };
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (kind->is_string()) {
    if (auto r = kind_from(kind->get<std::string>()); !r) return std::unexpected(r.error());
  } else if (kind->is_object() && kind->size() == 1 && kind->begin().value().is_null()) {
    if (auto r = kind_from(kind->begin().key()); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected("invalid type for `kind`: " + json::detail::type_name(*kind));
  }
  for (auto [name, member] : {std::pair{"page", &Diagnostic::page}, std::pair{"source", &Diagnostic::source},
                              std::pair{"message", &Diagnostic::message}, std::pair{"stack", &Diagnostic::stack}}) {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: " + json::detail::type_name(*it));
    d.*member = it->get<std::string>();
  }
  for (auto [name, member] : {std::pair{"line", &Diagnostic::line}, std::pair{"column", &Diagnostic::column}}) {
    auto it = value.find(name);
    // Absent and null both leave the field empty, but a value that cannot be decoded rejects the
    // whole diagnostic.
    if (it == value.end() || it->is_null()) continue;
    uint32_t number = 0;
    if (auto r = json::detail::decode_integer(*it, number); !r) return std::unexpected(std::string(name) + ": " + r.error());
    d.*member = number;
  }
  return d;
}

std::string sanitize_log_text(std::string_view text) {
  // The limit counts bytes of the raw text: 16384 pass, 16385 are replaced as a whole.
  if (text.size() > 16384) return "[redacted]";
  const std::vector<char32_t> printable = decode_utf8(collect_printable(text));
  std::string result;
  std::vector<char32_t> word;
  // Ends the current word. Empty words are skipped, so a run of whitespace becomes one space and
  // none is left at either end.
  const auto flush = [&] {
    if (word.empty()) return;
    const std::string cleaned = clean_word(word);
    word.clear();
    if (!result.empty()) result += ' ';
    result += cleaned;
  };
  for (char32_t c : printable) {
    if (is_filter_whitespace(c)) flush();
    else word.push_back(c);
  }
  // The last word has no whitespace after it to end it.
  flush();
  // The search runs on the joined text in lower case without whitespace, so "Token = x" is seen as
  // "token=x" and a marker split over words is still found. One hit replaces the whole text, not
  // just the word.
  const std::string folded = collect_lowercase_without_whitespace(result);
  if (folded.find("token=") != std::string::npos || folded.find("token%3d") != std::string::npos ||
      folded.find("bearer") != std::string::npos) {
    return "[redacted]";
  }
  // Shortening comes after the search, so a marker beyond the limit still redacts the text.
  return collect_printable(result, 2048);
}

// An unknown line or column is written as null rather than left out, so each entry has the same
// eight keys.
std::string startup_log_entry(const Diagnostic& d, uint64_t timestamp_ms) {
  json::Value entry = json::Value::object();
  entry["column"] = d.column ? json::Value(*d.column) : json::Value(nullptr);
  entry["kind"] = std::string(diagnostic_kind_name(d.kind));
  entry["line"] = d.line ? json::Value(*d.line) : json::Value(nullptr);
  entry["message"] = sanitize_log_text(d.message);
  entry["page"] = redact_url_for_log(d.page);
  entry["source"] = redact_url_for_log(d.source);
  entry["stack"] = sanitize_log_text(d.stack);
  entry["timestampMs"] = timestamp_ms;
  return json::dump_compact(entry);
}

// Process 4120 writes logs\desktop-shell-4120.log. Running shells therefore use separate files,
// which matters because the lock works only within one process.
Path startup_log_path(const Path& data_directory, uint32_t pid) {
  return data_directory / L"logs" / (L"desktop-shell-" + std::to_wstring(pid) + L".log");
}

std::expected<void, std::string> record_startup_diagnostic(const Path& data_directory, const Diagnostic& diagnostic,
                                                           std::optional<std::chrono::system_clock::time_point> now) {
  auto appended = append_startup_diagnostic(data_directory, diagnostic, now);
  if (!appended) return std::unexpected(appended.error().to_string());
  return {};
}

std::string startup_log_error_kind(const IoError& error) {
  // Both disk-full codes are tested before the general mapping, so they give the same name
  // whatever kind the error carries.
  if (auto code = error.os_code(); code && (*code == ERROR_DISK_FULL || *code == ERROR_HANDLE_DISK_FULL))
    return "StorageFull";
  return std::string(io_error_kind_name(error.kind()));
}

std::expected<void, IoError> append_startup_diagnostic(const Path& data_directory, const Diagnostic& diagnostic,
                                                       std::optional<std::chrono::system_clock::time_point> now) {
  const auto since_epoch = now.value_or(std::chrono::system_clock::now()).time_since_epoch();
  // Must come before the cast to unsigned, where a negative time would wrap to a huge one. This
  // return also skips the stderr echo.
  if (since_epoch.count() < 0) return std::unexpected(IoError::other("system clock is before 1970-01-01"));
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::string line = startup_log_entry(diagnostic, ms) + "\n";

  std::expected<void, IoError> result;
  {
    auto guard = startup_log_lock().lock();
    // A poisoned lock skips the file, but the line still reaches stderr below.
    if (!guard) {
      result = std::unexpected(IoError::other("desktop startup log lock poisoned"));
    } else {
      // The lambda lets each early return land in `result` and go on to the commit. An ordinary
      // I/O error therefore does not poison the lock; an exception does.
      result = [&]() -> std::expected<void, IoError> {
        const Path path = startup_log_path(data_directory, ::GetCurrentProcessId());
        if (auto r = create_folders(path.parent_path()); !r) return std::unexpected(io_error_of(r.error()));
        // Append access without general write access makes each write go to the end of the file,
        // and the attribute right is needed for the size query. The sharing flags let others read
        // or delete the log while it is open.
        UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return std::unexpected(IoError::last_os_error());
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(IoError::last_os_error());
        // An entry that does not fit is dropped and counts as success. With 100 bytes left, a line
        // of 150 is dropped and a later one of 100 is still written.
        if (static_cast<uint64_t>(size.QuadPart) + line.size() > kStartupLogMaxBytes) return {};
        DWORD written = 0;
        if (!::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
            written != line.size()) {
          return std::unexpected(IoError::last_os_error());
        }
        return {};
      }();
      guard->commit();
    }
  }
  // Runs after the lock is released and whatever the result, so lines from two threads may appear
  // here in another order than in the file.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return result;
}

}  // namespace brinkmoor::shell
