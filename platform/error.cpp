/*
 * Builds error values and turns them into text. IoError holds a kind, a message and, for system
 * failures, a Windows code whose text is looked up only when printing. PlatformError has a kind of
 * its own and wraps an IoError where one is the cause; its factories fill the fields their kind
 * uses, and text(), to_string() and debug() choose by that kind what to read back. An
 * std::error_code is turned into a Windows code where a match exists, while an HRESULT is turned
 * into text at once.
 */
#include "platform/error.h"

#include <cstdio>

#include "platform/text.h"

namespace brinkmoor {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Unsupported: return "Unsupported";
  }
  // Reached by a value without a case above. Leaving out a default label lets compilers warn about
  // an enumerator that was forgotten.
  return "Other";
}

// Gives an empty string for a code the system has no text for; callers supply their own fallback.
// The text depends on the system's language, so compare codes, never messages.
std::string windows_error_message(uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own, hence the cast of
  // &buffer and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

// On an English system 0x80070005 becomes "Access is denied. (0x80070005)"; without a system text
// only the number is returned. The ten characters and their terminator fit in code[16].
std::string describe_hresult(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  const std::string message = windows_error_message(static_cast<uint32_t>(hr));
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

IoErrorKind io_error_kind_for_os_code(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      // Sharing and lock violations come out as Other, just like an unlisted code, so a caller
      // that must recognise a file in use has to look at os_code().
      return code == ERROR_ACCESS_DENIED ? IoErrorKind::PermissionDenied : IoErrorKind::Other;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    // Writing to a pipe whose other end is closing can give this code, so it counts as a broken
    // pipe too.
    case ERROR_NO_DATA:
      return IoErrorKind::BrokenPipe;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return IoErrorKind::InvalidInput;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return IoErrorKind::TimedOut;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return IoErrorKind::Unsupported;
    case ERROR_HANDLE_EOF:
      return IoErrorKind::UnexpectedEof;
    default:
      return IoErrorKind::Other;
  }
}

// message_ stays empty: the system text belongs to the code and is added by to_string() and
// debug().
IoError IoError::from_os(uint32_t code) {
  IoError e;
  e.code_ = code;
  e.kind_ = io_error_kind_for_os_code(code);
  return e;
}

// Call it straight after the failed function, before another API call can replace the thread's
// last error.
IoError IoError::last_os_error() { return from_os(::GetLastError()); }

IoError IoError::with_context(std::string_view context) const {
  IoError e = *this;
  if (context.empty()) return e;
  // The newest context goes in front, and kind and code are kept. Adding "open" and then "load" to
  // code 5 prints "load: open: " followed by the system text and "(os error 5)".
  e.message_ = e.message_.empty() ? std::string(context) : std::string(context) + ": " + e.message_;
  return e;
}

// Without a code, to_string() returns the message alone and debug() uses its "Custom" form.
IoError IoError::composed(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::optional<uint32_t> IoError::os_code() const { return code_; }
IoErrorKind IoError::kind() const { return kind_; }

std::string IoError::to_string() const {
  if (!code_) return message_;
  std::string message = windows_error_message(*code_);
  if (message.empty()) message = "Unknown error";
  message += " (os error " + std::to_string(*code_) + ")";
  return message_.empty() ? message : message_ + ": " + message;
}

// Returns 0 both for success and for an error with no Windows counterpart. The system category
// already carries Windows codes; errno values of the generic category are translated, with some
// detail lost: EISDIR and EPERM both become ERROR_ACCESS_DENIED, and so the kind PermissionDenied.
uint32_t windows_code_of(const std::error_code& ec) {
  if (!ec) return 0;
  if (ec.category() == std::system_category()) return static_cast<uint32_t>(ec.value());
  if (ec.category() != std::generic_category()) return 0;
  switch (ec.value()) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_GEN_FAILURE;
    default: return 0;
  }
}

// For an OS error this shows code, kind and system text; context from with_context appears only in
// to_string().
std::string IoError::debug() const {
  if (code_) {
    return "Os { code: " + std::to_string(*code_) + ", kind: " + std::string(io_error_kind_name(kind_)) +
           ", message: \"" + windows_error_message(*code_) + "\" }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind_)) + ", error: \"" + message_ + "\" }";
}

// Keeps the pointer, not a copy, so the text must outlive the error and its copies; a string
// literal does.
PlatformError PlatformError::unsupported(const char* text) {
  PlatformError e(Kind::Unsupported);
  e.static_text_ = text;
  return e;
}
PlatformError PlatformError::not_found(std::string text) {
  PlatformError e(Kind::NotFound);
  e.text_ = std::move(text);
  return e;
}
PlatformError PlatformError::unmanaged_desktop_conflict() { return PlatformError(Kind::UnmanagedDesktopConflict); }
PlatformError PlatformError::appx_activation(std::string text) {
  PlatformError e(Kind::AppxActivation);
  e.text_ = std::move(text);
  return e;
}
PlatformError PlatformError::invalid(std::string text) {
  PlatformError e(Kind::Invalid);
  e.text_ = std::move(text);
  return e;
}
// `operation` is likewise kept as a pointer and must stay valid as long as the error.
PlatformError PlatformError::process_inspection(uint32_t process_id, const char* operation, IoError source) {
  PlatformError e(Kind::ProcessInspection);
  e.process_id_ = process_id;
  e.operation_ = operation;
  e.io_ = std::move(source);
  return e;
}
PlatformError PlatformError::io(IoError source) {
  PlatformError e(Kind::Io);
  e.io_ = std::move(source);
  return e;
}
PlatformError PlatformError::last_error() { return io(IoError::last_os_error()); }
PlatformError PlatformError::os_error(uint32_t code) { return io(IoError::from_os(code)); }
PlatformError PlatformError::last_error(std::string_view context) {
  // The code is captured before with_context builds strings, as allocating memory could change the
  // last error.
  return io(IoError::last_os_error().with_context(context));
}
PlatformError PlatformError::os_error(std::string_view context, uint32_t code) {
  return io(IoError::from_os(code).with_context(context));
}
// Pass only a failed ec: success also maps to 0 and would still yield an error. A mapped code is
// preferred because it keeps the number and kind; otherwise the category's own text is used.
PlatformError PlatformError::from_error_code(const std::error_code& ec, std::string_view context) {
  if (const uint32_t code = windows_code_of(ec); code != 0) return os_error(context, code);
  const std::string text = ec.message();
  return io_other(context.empty() ? text : std::string(context) + ": " + text);
}
PlatformError PlatformError::io_other(std::string message, IoErrorKind kind) {
  return io(IoError::composed(kind, std::move(message)));
}
PlatformError PlatformError::invalid_hresult(std::string_view context, HRESULT hr) {
  return invalid(std::string(context) + ": " + describe_hresult(hr));
}
PlatformError PlatformError::appx_hresult(std::string_view context, HRESULT hr) {
  return appx_activation(std::string(context) + ": " + describe_hresult(hr));
}

// The view points into this object or at the static text, so it must not outlive them. Kinds built
// without a text give an empty view.
std::string_view PlatformError::text() const {
  if (kind_ == Kind::Unsupported) return static_text_ ? std::string_view(static_text_) : std::string_view();
  return text_;
}

std::string PlatformError::to_string() const {
  switch (kind_) {
    case Kind::Unsupported:
    case Kind::NotFound:
    case Kind::AppxActivation:
    case Kind::Invalid:
      return std::string(text());
    case Kind::UnmanagedDesktopConflict:
      return "Vexal Desktop is already running outside brinkmoor; completely quit it before starting brinkmoor";
    case Kind::ProcessInspection:
      // Reading io_ unchecked relies on the factories: process_inspection and io are the ones that
      // create these two kinds, and both fill it.
      return std::string(operation_ ? operation_ : "") + " while inspecting PID " + std::to_string(process_id_) +
             ": " + io_->to_string();
    case Kind::Io:
      return io_->to_string();
  }
  return {};
}

std::string PlatformError::debug() const {
  const auto quoted = [this](const char* name) { return std::string(name) + "(\"" + std::string(text()) + "\")"; };
  switch (kind_) {
    case Kind::Unsupported: return quoted("Unsupported");
    case Kind::NotFound: return quoted("NotFound");
    case Kind::UnmanagedDesktopConflict: return "UnmanagedDesktopConflict";
    case Kind::AppxActivation: return quoted("AppxActivation");
    case Kind::Invalid: return quoted("Invalid");
    case Kind::ProcessInspection:
      return "ProcessInspection { process_id: " + std::to_string(process_id_) + ", operation: \"" +
             (operation_ ? operation_ : "") + "\", source: " + io_->debug() + " }";
    case Kind::Io: return "Io(" + io_->debug() + ")";
  }
  return {};
}

// Leaves this error unchanged and hands it to the new one. "read" on "denied" gives "read:
// denied"; unlike with_context, an empty context still adds the colon.
Error Error::context(std::string_view context) const {
  return Error(std::string(context) + ": " + message_, *this);
}

}  // namespace brinkmoor
