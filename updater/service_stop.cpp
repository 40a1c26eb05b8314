/*
 * Runs the launcher's `stop-for-update` command as a supervised child and turns its end into a
 * result: the captured standard output, an error with the output of a failed run, or an error for
 * a run that outlived the limit. Each stream goes to its own temporary file, created before the
 * child starts and read back after it has ended, so no full pipe can block the child. The objects
 * that own the files live in the calling function and delete them when it returns.
 */
#include "updater/service_stop.h"

#include <windows.h>

#include <atomic>

#include "platform/handle.h"
#include "platform/output.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "updater/child_output.h"

namespace brinkmoor::updater {
namespace {

std::atomic<uint64_t> capture_sequence{0};

// One capture file: deleted, then closed, when dropped.
class CapturedOutputFile {
 public:
  // CREATE_NEW fails on a name that is already taken, so a capture does not open another run's
  // file. In process 1234 the first two names end in `stdout-1234-0.tmp` and `stderr-1234-1.tmp`.
  static PlatformResult<CapturedOutputFile> create(const Path& folder, std::wstring_view label) {
    const uint64_t sequence = capture_sequence.fetch_add(1);
    Path path = folder / (L".stop-for-update-" + std::wstring(label) + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                          L"-" + std::to_wstring(sequence) + L".tmp");
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return std::unexpected(PlatformError::last_error());
    return CapturedOutputFile(std::move(path), std::move(handle));
  }

  CapturedOutputFile(CapturedOutputFile&&) noexcept = default;
  CapturedOutputFile& operator=(CapturedOutputFile&&) = delete;
  CapturedOutputFile(const CapturedOutputFile&) = delete;
  CapturedOutputFile& operator=(const CapturedOutputFile&) = delete;
  // The handle was opened with delete sharing, so the file can be deleted by name while it is
  // open; Windows removes it once the last handle is closed. A moved-from object holds no handle
  // and leaves the file to its successor.
  ~CapturedOutputFile() {
    if (handle_) {
      ::DeleteFileW(path_.c_str());
      handle_.reset();
    }
  }

  [[nodiscard]] HANDLE handle() const { return handle_.get(); }

  // The first kStopOutputMaxBytes bytes from the start, invalid UTF-8 replaced by U+FFFD.
  [[nodiscard]] std::string read_back() const {
    // Duplicates of a handle share one file position, which the child's writes may have moved, so
    // reading starts by setting it back. Failure gives empty text, not an error.
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle_.get(), start, nullptr, FILE_BEGIN)) return {};
    std::string bytes(kStopOutputMaxBytes, '\0');
    size_t total = 0;
    while (total < bytes.size()) {
      DWORD read = 0;
      if (!::ReadFile(handle_.get(), bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &read, nullptr) ||
          read == 0) {
        break;
      }
      total += read;
    }
    bytes.resize(total);
    return narrow(widen(bytes));
  }

 private:
  CapturedOutputFile(Path path, UniqueHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
  Path path_;
  UniqueHandle handle_;
};

// Prefers the folder of the status file, but only when it exists, is a directory and is no reparse
// point. Anything else, an empty parent included, falls back to the folder GetTempPathW names.
Path capture_folder(const Path& status_path) {
  const Path parent = status_path.parent_path();
  const DWORD attributes = parent.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(parent.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return parent;
  }
  std::wstring temp(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  temp.resize(n);
  return Path(temp);
}

bool has_visible_text(std::string_view text) { return !trim_ascii_whitespace(text).empty(); }

void print_stream(std::string_view heading, std::string_view text) {
  if (has_visible_text(text)) write_stderr("brinkmoor updater: " + std::string(heading) + ":\n" + std::string(text) + "\n");
}

// "a\n\n b" becomes "a | b": blank lines drop out and leave no doubled separator. A last line
// without a newline gives npos, which substr takes as the rest of the text and which ends the
// loop.
std::string joined_lines(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim_ascii_whitespace(text.substr(0, end));
    if (!line.empty()) {
      if (!joined.empty()) joined += " | ";
      joined += line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return joined;
}

}  // namespace

// std::get throws for the macOS and Linux kinds, so the request must have passed
// validate_update_request, which accepts just npm and Windows installations.
Path installation_launcher(const UpdateRequest& request) {
  if (const auto* npm = std::get_if<NpmInstallation>(&request.installation)) {
    return npm->npm_package_root / L"bin" / L"brinkmoor.exe";
  }
  return std::get<WindowsInstallation>(request.installation).install_root / L"bin" / L"brinkmoor.exe";
}

Path installation_node(const UpdateRequest& request) {
  if (const auto* npm = std::get_if<NpmInstallation>(&request.installation)) return npm->node_path;
  return std::get<WindowsInstallation>(request.installation).install_root / L"runtime" / L"node.exe";
}

PreparedCommand pre_update_shutdown_command(const UpdateRequest& request) {
  PreparedCommand command(installation_launcher(request));
  command.arg(L"stop-for-update").arg(L"--node").arg(installation_node(request).native());
  // The data directory goes along twice, as an argument and as an environment variable; without
  // one, neither is set here.
  if (request.data_directory) {
    command.arg(L"--data").arg(request.data_directory->native());
    command.env.set(L"BRINKMOOR_DATA_DIR", request.data_directory->native());
  }
  command.creation_flags = CREATE_NO_WINDOW;
  command.std_in = Stdio::null();
  return command;
}

Result<std::optional<std::string>> run_pre_update_shutdown(const UpdateRequest& request,
                                                           std::chrono::nanoseconds limit) {
  using namespace std::chrono_literals;
  const Path folder = capture_folder(request.status_path);
  auto out = CapturedOutputFile::create(folder, L"stdout");
  if (!out) return std::unexpected(Error(out.error()));
  auto err = CapturedOutputFile::create(folder, L"stderr");
  if (!err) return std::unexpected(Error(err.error()));

  PreparedCommand command = pre_update_shutdown_command(request);
  command.std_out = Stdio::from_handle(out->handle());
  command.std_err = Stdio::from_handle(err->handle());
  auto child = spawn_supervised(command);
  if (!child) return std::unexpected(Error(child.error()));

  // Stays empty until the child has exited, and so tells a finished run from a timeout once
  // polling is over.
  std::optional<uint32_t> exit_code;
  auto waited = poll_until_or_error(25ms, Clock::now() + std::chrono::duration_cast<Clock::duration>(limit),
                                    [&]() -> std::expected<bool, IoError> {
                                      auto code = try_wait_supervised_child(*child);
                                      if (!code) return std::unexpected(code.error());
                                      exit_code = *code;
                                      return exit_code.has_value();
                                    });
  if (!waited) return std::unexpected(Error(PlatformError::io(waited.error())));

  if (exit_code) {
    const std::string out_text = out->read_back();
    const std::string err_text = err->read_back();
    if (*exit_code == 0) {
      if (out_text.empty()) return std::optional<std::string>();
      return std::optional<std::string>(out_text);
    }
    print_stream("stop-for-update stdout", out_text);
    print_stream("stop-for-update stderr", err_text);
    return std::unexpected(Error("pre-update service shutdown failed (" + format_exit_status(*exit_code) +
                                 "): " + out_text + err_text));
  }

  (void)terminate_supervised_tree(*child);
  (void)wait_supervised_child(*child);
  // The tree was ended and waited for first, so the files hold what was written up to then. Both
  // streams are printed as captured, while the error message carries just the short summary.
  const std::string out_text = out->read_back();
  const std::string err_text = err->read_back();
  print_stream("stop-for-update stdout before timeout", out_text);
  print_stream("stop-for-update stderr before timeout", err_text);
  const std::string summary = summarize_stop_output(out_text, err_text);
  std::string message = "pre-update service shutdown timed out after " + format_stop_timeout(limit);
  if (!summary.empty()) message += ": " + summary;
  return std::unexpected(Error(message));
}

std::string summarize_stop_output(std::string_view out, std::string_view err) {
  std::string summary;
  for (const std::string_view text : {out, err}) {
    const std::string joined = joined_lines(text);
    if (joined.empty()) continue;
    if (!summary.empty()) summary += " | ";
    summary += joined;
  }
  // Count Unicode scalar values: every byte that does not continue a UTF-8 sequence.
  size_t scalars = 0;
  // Cutting at a lead byte keeps a multi-byte character whole. Exactly 300 characters pass
  // unchanged; when a 301st begins at byte i, the bytes before it are kept and "..." is added,
  // which makes 303 characters.
  for (size_t i = 0; i < summary.size(); ++i) {
    if ((static_cast<unsigned char>(summary[i]) & 0xC0) == 0x80) continue;
    if (scalars == kStopSummaryMaxChars) return summary.substr(0, i) + "...";
    ++scalars;
  }
  return summary;
}

std::string format_stop_timeout(std::chrono::nanoseconds limit) {
  using namespace std::chrono_literals;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // 60s leaves no fraction and prints as "60s"; 1500ms splits into 1 and 500ms and prints as
  // "1500ms". A rest under one millisecond is dropped, and a limit below one second takes the
  // millisecond form, so zero prints as "0ms".
  const auto fraction = limit - seconds;
  if (seconds.count() != 0 && fraction < 1ms) return std::to_string(seconds.count()) + "s";
  return std::to_string(seconds.count() * 1000 + fraction.count() / 1000000) + "ms";
}

}  // namespace brinkmoor::updater
