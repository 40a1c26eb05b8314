/*
 * Replaces a file's content by writing a temporary file in the same folder and moving it onto the
 * target. A failure before the move leaves the old target as it was. Errors carry the step that
 * failed, and once the temporary file exists they go through one cleanup path. The handle is
 * opened without sharing, so it must be closed before the file can be moved or deleted.
 */
#include "desktop-shell/src/core/record_file.h"

#include <windows.h>

#include "platform/crypto.h"
#include "platform/handle.h"
#include "platform/state_files.h"

namespace brinkmoor::shell {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// Looked up once, on first use, and a null result is remembered too. The module is never freed, so
// the pointer stays valid.
ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
  }();
  return fn;
}

// WriteFile takes a 32-bit count and may write less than asked, so the loop sends at most 1 GiB
// and drops what was written. 3 GiB takes at least three calls. Zero bytes written is an error, as
// the loop would otherwise never end.
PlatformResult<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return std::unexpected(PlatformError::last_error());
    if (written == 0) return std::unexpected(PlatformError::io_other("failed to write whole buffer", IoErrorKind::WriteZero));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

PlatformResult<void> system_random_bytes(std::span<uint8_t> out) {
  if (ProcessPrngFn fn = process_prng(); fn != nullptr) {
    fn(out.data(), out.size());
    return {};
  }
  return random_bytes(out);
}

PlatformResult<std::wstring> random_temp_name() {
  // 256 is 4 x 62 + 8, so a to h each come from five byte values and the other characters from
  // four.
  static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::wstring name = L".tmp";
  uint8_t bytes[6];
  if (auto r = system_random_bytes(bytes); !r) return std::unexpected(r.error());
  // 62 letters and digits; the slight bias of the modulo does not matter for a unique name.
  for (uint8_t b : bytes) name.push_back(kAlphabet[b % 62]);
  return name;
}

PlatformResult<void> replace_record_file(const Path& temp, const Path& target) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy; a
  // temporary file beside the target avoids that.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(PlatformError::last_error());
  }
  return {};
}

std::expected<void, RecordWriteError> write_record_file(const Path& folder, const std::wstring& name,
                                                        std::string_view bytes) {
  const auto fail = [](RecordWriteStep step, PlatformError error) {
    return std::unexpected(RecordWriteError{step, std::move(error)});
  };
  if (auto r = create_folders(folder); !r) return fail(RecordWriteStep::CreateFolder, r.error());
  Path temp;
  UniqueHandle file;
  // Another name is tried while the chosen one exists.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    auto temp_name = random_temp_name();
    if (!temp_name) return fail(RecordWriteStep::CreateTemp, temp_name.error());
    temp = folder / *temp_name;
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only a name collision is worth another try; an error such as access denied would repeat with
    // any name.
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return fail(RecordWriteStep::CreateTemp, PlatformError::last_error());
  }
  // Reached after 16 collisions in a row.
  if (!file) return fail(RecordWriteStep::CreateTemp, PlatformError::os_error(ERROR_FILE_EXISTS));
  // Callers build the error before this runs, so the close and delete cannot overwrite the
  // last-error code it reports.
  const auto discard = [&](RecordWriteStep step, PlatformError error) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    return fail(step, std::move(error));
  };
  if (auto r = write_all(file.get(), bytes); !r) return discard(RecordWriteStep::Write, r.error());
  if (!::FlushFileBuffers(file.get())) return discard(RecordWriteStep::Flush, PlatformError::last_error());
  file.reset();
  if (auto r = replace_record_file(temp, folder / name); !r) return discard(RecordWriteStep::Replace, r.error());
  return {};
}

}  // namespace brinkmoor::shell
