/*
 * Replaces files by way of a flushed temporary file moved over the target, reads files under a
 * size limit and creates chains of folders. Atomic writes in one process take turns on a mutex,
 * and the default temporary name carries the process id to keep processes apart. A write or move
 * that fails leads to removal of the temporary file, leaving the old target in place. Record
 * reading builds on the bounded read and sorts its outcomes into absent, present but too large,
 * and failed.
 */
#include "platform/state_files.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/handle.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {

// The extension is replaced, not appended to: state.json with pid 42 gives state.42.tmp. Thus
// state.json and state.txt in one folder share a temporary name, which works because
// write_file_atomic lets one writer at a time use it.
Path atomic_temp_path(const Path& target, uint32_t pid) {
  Path temp = target;
  temp.replace_extension(std::to_wstring(pid) + L".tmp");
  return temp;
}

namespace {

using namespace std::chrono_literals;

std::string shown(const Path& path) { return narrow(path.native()); }

bool is_folder(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing path and one whose attributes cannot be read both count as no folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

UniqueHandle create_for_write(const Path& path, DWORD disposition) {
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

PlatformResult<void> write_and_flush(HANDLE file, const Path& path, std::string_view bytes) {
  if (auto written = write_all(file, bytes); !written) {
    const IoError* source = written.error().source();
    return std::unexpected(source ? PlatformError::io(source->with_context("cannot write " + shown(path)))
                                  : written.error());
  }
  // The bytes must reach the disk before the file is moved into place, or a power loss could leave
  // the target's name on incomplete content.
  if (!::FlushFileBuffers(file)) return std::unexpected(PlatformError::last_error("cannot flush " + shown(path)));
  return {};
}

// Opens the temporary file; a leftover of an ended writer in its place is removed once.
PlatformResult<UniqueHandle> open_temp(const Path& temp, bool truncate_existing) {
  UniqueHandle file = create_for_write(temp, truncate_existing ? CREATE_ALWAYS : CREATE_NEW);
  // With truncate_existing_temp, CREATE_ALWAYS has already emptied and reused any leftover, so
  // only CREATE_NEW needs this removal. The second attempt is the last one.
  if (!file && !truncate_existing && ::GetLastError() == ERROR_FILE_EXISTS) {
    if (!::DeleteFileW(temp.c_str())) {
      return std::unexpected(PlatformError::last_error("cannot remove the stale temporary file " + shown(temp)));
    }
    file = create_for_write(temp, CREATE_NEW);
  }
  if (!file) return std::unexpected(PlatformError::last_error("cannot create " + shown(temp)));
  return file;
}

// Writers of one process take turns: a temporary file named for this process that exists while
// none of them writes is a leftover.
std::mutex& atomic_writers() {
  static std::mutex writers;
  return writers;
}

}  // namespace

PlatformResult<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
    // A successful write of nothing would otherwise repeat this loop forever.
    if (written == 0) {
      return std::unexpected(PlatformError::io_other("failed to write whole buffer", IoErrorKind::WriteZero));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

PlatformResult<void> write_new_file(const Path& path, std::string_view bytes) {
  UniqueHandle file = create_for_write(path, CREATE_NEW);
  if (!file) return std::unexpected(PlatformError::last_error("cannot create " + shown(path)));
  auto written = write_and_flush(file.get(), path, bytes);
  file.reset();
  // CREATE_NEW succeeded above, so the file removed is the one this call made and not an earlier
  // one of that name.
  if (!written) ::DeleteFileW(path.c_str());
  return written;
}

PlatformResult<void> write_through_new_file(const Path& temp, const Path& target, std::string_view bytes) {
  // Takes no lock and clears no leftover: a temporary file that already exists fails the call and
  // stays untouched.
  if (auto written = write_new_file(temp, bytes); !written) return written;
  auto replaced = replace_file(temp, target);
  if (!replaced) ::DeleteFileW(temp.c_str());
  return replaced;
}

PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, {});
}

PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  // A caller's own temporary path must be on the target's volume, since the move is not allowed to
  // fall back to copying.
  const Path temp = options.temp_path.empty() ? atomic_temp_path(target, ::GetCurrentProcessId()) : options.temp_path;
  // Taken before the temporary file is opened, so that open_temp cannot delete one that another
  // thread is still writing. It is held through the move, so other writers also wait out its
  // retries.
  std::lock_guard turn(atomic_writers());
  auto file = open_temp(temp, options.truncate_existing_temp);
  if (!file) return std::unexpected(file.error());
  auto written = write_and_flush(file->get(), temp, bytes);
  file->reset();
  // One result carries both steps: a failed write skips the move, and either failure reaches the
  // cleanup below.
  if (written) written = replace_file(temp, target);
  if (!written) ::DeleteFileW(temp.c_str());
  return written;
}

PlatformResult<void> replace_file(const Path& source, const Path& target) {
  const std::string context = "cannot replace " + shown(target);
  // A folder in the target's place never gives way; say so rather than wait on it.
  if (is_folder(target)) return std::unexpected(PlatformError::os_error(context + ", a folder", ERROR_ACCESS_DENIED));
  DWORD error = ERROR_SUCCESS;
  // Another program holding the target open briefly causes these three refusals, so they are
  // retried for about two seconds. Returning true ends the polling on success and on a lasting
  // error alike; error tells them apart, and after a timeout it still holds the last refusal.
  poll_until(10ms, Clock::now() + 2s, [&] {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = ERROR_SUCCESS;
      return true;
    }
    error = ::GetLastError();
    return error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION;
  });
  if (error != ERROR_SUCCESS) return std::unexpected(PlatformError::os_error(context, error));
  return {};
}

std::expected<std::string, BoundedReadError> read_bounded_file(const Path& path, BoundedReadOptions options) {
  using Reason = BoundedReadError::Reason;
  const auto fail = [&](Reason reason, std::string text) {
    return std::unexpected(BoundedReadError{reason, PlatformError::invalid(std::move(text))});
  };
  // The limit and one byte past it must fit in memory.
  if (options.max_bytes >= std::string().max_size()) {
    return std::unexpected(BoundedReadError{
        Reason::Io, PlatformError::io_other("read limit of " + std::to_string(options.max_bytes) + " bytes is too large",
                                            IoErrorKind::InvalidInput)});
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens the link itself, so that the attribute check below can see and reject it.
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too, so it is reported as not a regular
  // file instead of as a failed open.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
  }
  const std::string shown_path = shown(path);
  // Checked on the open handle rather than the path, so the object examined is the one that gets
  // read.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (!options.follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(Reason::NotRegularFile, shown_path + " is not a regular file");
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > options.max_bytes) {
    return fail(Reason::TooLarge, shown_path + " exceeds " + std::to_string(options.max_bytes) + " bytes");
  }
  // Room for the file as it is now and one byte more, so a file that grew since the size check
  // is seen; it grows up to one byte past the limit, which still catches a file grown too large.
  const uint64_t ceiling = options.max_bytes + 1;
  // With a limit of 100, a 40-byte file starts with 41 bytes of room and a 100-byte file with 101,
  // the ceiling.
  std::string bytes(static_cast<size_t>(std::min(size + 1, ceiling)), '\0');
  size_t total = 0;
  for (;;) {
    // A full buffer means the file has grown. In the 40-byte case, 41 * 2 + 4096 is cut to the
    // ceiling of 101; once those are filled the file is over the limit and reading stops.
    if (total == bytes.size()) {
      if (bytes.size() >= ceiling) break;
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(ceiling, bytes.size() * 2 + 4096)));
    }
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - total, 1u << 30));
    if (!::ReadFile(file.get(), bytes.data() + total, want, &read, nullptr)) {
      return std::unexpected(BoundedReadError{Reason::Io, PlatformError::last_error()});
    }
    if (read == 0) break;
    total += read;
  }
  if (total > options.max_bytes) {
    return fail(Reason::TooLarge, shown_path + " exceeds " + std::to_string(options.max_bytes) + " bytes");
  }
  // Drops the unused room, which would otherwise be returned as trailing NULs.
  bytes.resize(total);
  return bytes;
}

PlatformResult<std::optional<RecordText>> read_record_file(const Path& path, BoundedReadOptions options) {
  auto bytes = read_bounded_file(path, options);
  if (bytes) return std::optional<RecordText>(std::move(*bytes));
  // A missing file is a successful answer without a record, not an error.
  if (bytes.error().not_found()) return std::nullopt;
  if (bytes.error().reason == BoundedReadError::Reason::TooLarge) {
    // An oversized file is a record that exists but has no usable text, so the outer result still
    // succeeds. Other failures, a folder in its place included, are returned as errors.
    return std::optional<RecordText>(std::unexpected(bytes.error().to_string()));
  }
  return std::unexpected(std::move(bytes.error().error));
}

namespace {

// Creates the folder after its parents; the first step that failed, with its Windows code.
struct FolderStep {
  Path folder;
  DWORD code = ERROR_SUCCESS;
};

FolderStep create_folder_chain(const Path& path) {
  if (is_folder(path)) return {};
  const Path parent = path.parent_path();
  // Stops below the root, which cannot be created, and at a relative path's first part, whose
  // parent is empty. For C:\a\b with neither folder present, the call for C:\a goes no higher and
  // creates a, then b follows.
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (FolderStep failed = create_folder_chain(parent); failed.code != ERROR_SUCCESS) return failed;
  }
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  const DWORD code = ::GetLastError();
  // Another process may have made it meanwhile; a file of that name is still a failure.
  if (code == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
  return {path, code};
}

}  // namespace

PlatformResult<void> create_folders(const Path& path) {
  // Parents made before the failing step are left in place.
  if (const FolderStep failed = create_folder_chain(path); failed.code != ERROR_SUCCESS) {
    return std::unexpected(PlatformError::os_error("cannot create folder " + shown(failed.folder), failed.code));
  }
  return {};
}

}  // namespace brinkmoor
