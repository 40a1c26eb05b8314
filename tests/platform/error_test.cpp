/*
 * Checks the text, kind and source of platform errors, and how they behave inside the general
 * Error type. Factories build an error from a fixed text, an HRESULT, a Windows code or a standard
 * library error code. The tests then compare what users would read and what callers branch on.
 * System messages vary between systems, so in places only the start and end of a text are compared
 * or the expected text is built from the same code.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace brinkmoor {
namespace {

TEST(PlatformError, DisplayForms) {
  EXPECT_EQ(PlatformError::unsupported("only on macOS").to_string(), "only on macOS");
  EXPECT_EQ(PlatformError::not_found("no installation").to_string(), "no installation");
  EXPECT_EQ(PlatformError::appx_activation("activate: boom").to_string(), "activate: boom");
  EXPECT_EQ(PlatformError::invalid("bad input").to_string(), "bad input");
  // This kind takes no text from its caller and always shows the same sentence.
  EXPECT_EQ(PlatformError::unmanaged_desktop_conflict().to_string(),
            "Vexal Desktop is already running outside brinkmoor; completely quit it before starting brinkmoor");
  EXPECT_EQ(PlatformError::io_other("SetConsoleCtrlHandler failed: x").to_string(), "SetConsoleCtrlHandler failed: x");
}

// Process id 0 must appear as a number and not be taken for a missing one. ERROR_ACCESS_DENIED is
// 5, which gives both the ending of the text and the PermissionDenied kind.
TEST(PlatformError, ProcessInspectionShowsPidZeroAndChainsItsSource) {
  const auto e = PlatformError::process_inspection(0, "OpenProcess", IoError::from_os(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(e.is(PlatformError::Kind::ProcessInspection));
  const std::string text = e.to_string();
  EXPECT_TRUE(text.starts_with("OpenProcess while inspecting PID 0: ")) << text;
  EXPECT_TRUE(text.ends_with("(os error 5)")) << text;
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->os_code(), 5u);
  EXPECT_EQ(e.source()->kind(), IoErrorKind::PermissionDenied);
}

TEST(PlatformError, OnlyIoAndProcessInspectionHaveASource) {
  EXPECT_EQ(PlatformError::invalid("x").source(), nullptr);
  EXPECT_EQ(PlatformError::unmanaged_desktop_conflict().source(), nullptr);
  EXPECT_NE(PlatformError::os_error(2).source(), nullptr);
  // Code 2 is ERROR_FILE_NOT_FOUND, hence the NotFound kind.
  EXPECT_EQ(PlatformError::os_error(2).source()->kind(), IoErrorKind::NotFound);
}

// The debug form names the kind and quotes its strings. A kind without data prints as the bare
// name, and a source made from text alone appears as Custom with the kind Other.
TEST(PlatformError, DebugForms) {
  EXPECT_EQ(PlatformError::invalid("x").debug(), "Invalid(\"x\")");
  EXPECT_EQ(PlatformError::unmanaged_desktop_conflict().debug(), "UnmanagedDesktopConflict");
  const auto e = PlatformError::process_inspection(7, "OpenProcess", IoError::other("gone"));
  EXPECT_EQ(e.debug(),
            "ProcessInspection { process_id: 7, operation: \"OpenProcess\", source: Custom { kind: Other, error: "
            "\"gone\" } }");
}

TEST(PlatformError, HresultTextCarriesTheCodeInUpperCaseHex) {
  // HRESULT is signed and 32 bits wide, so a code with the top bit set needs the cast. The
  // system's message stands between the operation and the code in brackets.
  const auto e = PlatformError::invalid_hresult("CoCreateInstance", static_cast<HRESULT>(0x8007000E));
  EXPECT_TRUE(e.to_string().starts_with("CoCreateInstance: ")) << e.to_string();
  EXPECT_TRUE(e.to_string().ends_with("(0x8007000E)")) << e.to_string();
  // A code the system has no message for shows the code alone.
  EXPECT_EQ(PlatformError::appx_hresult("Activate", static_cast<HRESULT>(0xA0BC1234)).to_string(),
            "Activate: 0xA0BC1234");
}

// The pointers are compared, not the characters: the error and its copy refer to the caller's
// array without duplicating it. A text passed here must therefore outlive every copy, which the
// static array does.
TEST(PlatformError, UnsupportedCopiesShareTheStaticText) {
  static const char text[] = "fixed";
  const auto a = PlatformError::unsupported(text);
  const auto b = a;
  EXPECT_EQ(a.text().data(), text);
  EXPECT_EQ(b.text().data(), text);
}

// Adding context leaves the first error intact and returns a new one, whose message puts the
// context in front. The platform error is then reached through source, so its kind is still
// available after wrapping.
TEST(Error, KeepsThePlatformErrorAndItsContextChain) {
  const Error e = PlatformError::unmanaged_desktop_conflict();
  ASSERT_NE(e.platform(), nullptr);
  EXPECT_TRUE(e.platform()->is(PlatformError::Kind::UnmanagedDesktopConflict));
  const Error wrapped = e.context("launch");
  EXPECT_TRUE(wrapped.message().starts_with("launch: Vexal Desktop is already running"));
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_NE(wrapped.source()->platform(), nullptr);
}

}  // namespace
}  // namespace brinkmoor

namespace brinkmoor {
namespace {

// MinGW's library reports file errors as errno values; they reach users as the Windows error.
TEST(PlatformError, StandardLibraryErrorsBecomeTheirWindowsCode) {
  struct Case {
    std::error_code ec;
    uint32_t code;
    IoErrorKind kind;
  };
  // The first four codes belong to the generic category and are translated:
  // no_such_file_or_directory, for example, becomes ERROR_PATH_NOT_FOUND. The last is already a
  // Windows code in the system category and must pass through unchanged. Codes without a kind of
  // their own report Other.
  for (const Case& c : {Case{std::make_error_code(std::errc::permission_denied), ERROR_ACCESS_DENIED,
                             IoErrorKind::PermissionDenied},
                        Case{std::make_error_code(std::errc::no_such_file_or_directory), ERROR_PATH_NOT_FOUND,
                             IoErrorKind::NotFound},
                        Case{std::make_error_code(std::errc::file_exists), ERROR_ALREADY_EXISTS,
                             IoErrorKind::AlreadyExists},
                        Case{std::make_error_code(std::errc::directory_not_empty), ERROR_DIR_NOT_EMPTY,
                             IoErrorKind::Other},
                        Case{std::error_code(ERROR_SHARING_VIOLATION, std::system_category()), ERROR_SHARING_VIOLATION,
                             IoErrorKind::Other}}) {
    SCOPED_TRACE(c.ec.message());
    const PlatformError error = PlatformError::from_error_code(c.ec, "cannot remove C:\\x");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->os_code(), std::optional<uint32_t>(c.code));
    EXPECT_EQ(error.source()->kind(), c.kind);
    // The context comes first, followed by the system's text for the translated code and not the
    // library's message.
    EXPECT_EQ(error.to_string(), "cannot remove C:\\x: " + IoError::from_os(c.code).to_string());
  }
  // A value with no Windows counterpart keeps the library's own text.
  const PlatformError other = PlatformError::from_error_code(std::make_error_code(std::errc::protocol_error));
  // No Windows code may be invented here, so the source reports none.
  EXPECT_FALSE(other.source()->os_code());
  EXPECT_EQ(other.to_string(), std::make_error_code(std::errc::protocol_error).message());
}

}  // namespace
}  // namespace brinkmoor
