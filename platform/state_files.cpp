#include "platform/state_files.h"

#include <windows.h>

#include "platform/handle.h"
#include "platform/process_supervision.h"
#include "platform/text.h"

namespace brinkmoor {

Path atomic_temp_path(const Path& target, uint32_t pid) {
  Path temp = target;
  temp.replace_extension(std::to_wstring(pid) + L".tmp");
  return temp;
}

namespace {

PlatformResult<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return std::unexpected(PlatformError::last_error());
    }
    if (written == 0) {
      return std::unexpected(PlatformError::io_other("failed to write whole buffer", IoErrorKind::WriteZero));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

PlatformResult<void> write_through_new_file(const Path& temp, const Path& target, std::string_view bytes) {
  {
    UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(PlatformError::last_error());
    auto written = write_all(file.get(), bytes);
    if (written && !::FlushFileBuffers(file.get())) written = std::unexpected(PlatformError::last_error());
    if (!written) {
      file.reset();
      ::DeleteFileW(temp.c_str());
      return written;
    }
  }
  auto replaced = replace_file(temp, target);
  if (!replaced) ::DeleteFileW(temp.c_str());
  return replaced;
}

PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes) {
  const Path temp = atomic_temp_path(target, ::GetCurrentProcessId());
  auto result = write_through_new_file(temp, target, bytes);
  ::DeleteFileW(temp.c_str());
  return result;
}

std::expected<std::string, BoundedReadError> read_bounded_file(const Path& path, BoundedReadOptions options) {
  using Reason = BoundedReadError::Reason;
  const auto fail = [&](Reason reason, std::string text) {
    return std::unexpected(BoundedReadError{reason, PlatformError::invalid(std::move(text))});
  };
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
  }
  const std::string shown = narrow(path.native());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (!options.follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(Reason::NotRegularFile, shown + " is not a regular file");
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > options.max_bytes) {
    return fail(Reason::TooLarge, shown + " exceeds " + std::to_string(options.max_bytes) + " bytes");
  }
  // Read one byte past the limit so a file that grew since the size check is still caught.
  std::string bytes(static_cast<size_t>(options.max_bytes) + 1, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - total, 1u << 30));
    if (!::ReadFile(file.get(), bytes.data() + total, want, &read, nullptr)) {
      return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
    }
    if (read == 0) break;
    total += read;
  }
  if (total > options.max_bytes) {
    return fail(Reason::TooLarge, shown + " exceeds " + std::to_string(options.max_bytes) + " bytes");
  }
  bytes.resize(total);
  return bytes;
}

PlatformResult<void> create_folders(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(PlatformError::os_error(static_cast<uint32_t>(ec.value())));
  return {};
}

}  // namespace brinkmoor
