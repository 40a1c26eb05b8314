#pragma once

// The platform library's error values. Nothing in the suite reports failures by exceptions.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace brinkmoor {

enum class IoErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  BrokenPipe,
  WouldBlock,
  Unsupported,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// The system's message for a Windows error code, without the trailing line break; empty when
// the system has none.
std::string windows_error_message(uint32_t code);

// "message (0x8007000E)", or only the code when the system has no message.
std::string describe_hresult(HRESULT hr);

// The ordinary I/O error: an operating-system error code, or a kind with a composed message.
class IoError {
 public:
  static IoError from_os(uint32_t code);
  static IoError last_os_error();
  static IoError composed(IoErrorKind kind, std::string message);
  static IoError other(std::string message) { return composed(IoErrorKind::Other, std::move(message)); }

  // The same error with "context: " in front of its text; the code and kind stay.
  [[nodiscard]] IoError with_context(std::string_view context) const;

  [[nodiscard]] std::optional<uint32_t> os_code() const;
  [[nodiscard]] IoErrorKind kind() const;
  // Display: the context, the system message and "(os error N)", or the composed message.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError() = default;
  std::optional<uint32_t> code_;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;  // the composed message, or the context of an OS error
};

IoErrorKind io_error_kind_for_os_code(uint32_t code);

// The Windows error code of a standard library error. MinGW's library reports most file
// errors as errno values in the generic category; those are mapped to the Windows code that
// means the same. Zero when there is none.
uint32_t windows_code_of(const std::error_code& ec);

class PlatformError {
 public:
  // Declaration order is part of the type's contract.
  enum class Kind {
    Unsupported,
    NotFound,
    UnmanagedDesktopConflict,
    AppxActivation,
    Invalid,
    ProcessInspection,
    Io,
  };

  // `text` must be a string with static storage: an Unsupported value owns no memory.
  static PlatformError unsupported(const char* text);
  static PlatformError not_found(std::string text);
  static PlatformError unmanaged_desktop_conflict();
  static PlatformError appx_activation(std::string text);
  static PlatformError invalid(std::string text);
  static PlatformError process_inspection(uint32_t process_id, const char* operation, IoError source);
  static PlatformError io(IoError source);

  // Io with the thread's last Windows error code.
  static PlatformError last_error();
  // Io with a given Windows error code.
  static PlatformError os_error(uint32_t code);
  // Io with the thread's last Windows error, its text prefixed by "context: ".
  static PlatformError last_error(std::string_view context);
  static PlatformError os_error(std::string_view context, uint32_t code);
  // Io from a standard library error code, as its Windows code when it has one.
  static PlatformError from_error_code(const std::error_code& ec, std::string_view context = {});
  // Io wrapping a composed message of kind "other" (or the given kind).
  static PlatformError io_other(std::string message, IoErrorKind kind = IoErrorKind::Other);
  // Invalid / AppxActivation as "context: message (0xXXXXXXXX)".
  static PlatformError invalid_hresult(std::string_view context, HRESULT hr);
  static PlatformError appx_hresult(std::string_view context, HRESULT hr);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is(Kind k) const { return kind_ == k; }
  // The payload of the four text variants (empty for the others).
  [[nodiscard]] std::string_view text() const;
  [[nodiscard]] uint32_t process_id() const { return process_id_; }
  [[nodiscard]] const char* operation() const { return operation_; }
  // The error chain: Io and ProcessInspection carry an I/O error, the others none.
  [[nodiscard]] const IoError* source() const { return io_ ? &*io_ : nullptr; }

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;

 private:
  explicit PlatformError(Kind kind) : kind_(kind) {}
  Kind kind_;
  const char* static_text_ = nullptr;
  std::string text_;
  uint32_t process_id_ = 0;
  const char* operation_ = nullptr;
  std::optional<IoError> io_;
};

template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

// A human-readable error with an optional cause, for code outside the platform library.
// A PlatformError converted into it stays available to callers that tell variants apart.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error source)
      : message_(std::move(message)), source_(std::make_shared<Error>(std::move(source))) {}
  Error(const PlatformError& platform)  // NOLINT(google-explicit-constructor): converts like `?`
      : message_(platform.to_string()), platform_(std::make_shared<PlatformError>(platform)) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string to_string() const { return message_; }
  [[nodiscard]] const Error* source() const { return source_.get(); }
  [[nodiscard]] const PlatformError* platform() const { return platform_.get(); }

  // "context: message", keeping this error as the source.
  [[nodiscard]] Error context(std::string_view context) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> source_;
  std::shared_ptr<const PlatformError> platform_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace brinkmoor
