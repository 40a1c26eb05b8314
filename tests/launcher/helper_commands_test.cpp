/*
 * Exercises the launcher's helper commands: checking, reading and opening loopback URLs, revealing
 * and opening files, listing the applications for a file, and taking screenshots. Many tests call
 * a command inside the test process with a standard handle redirected to a pipe or a file, then
 * compare the returned result with the captured bytes. Others run the staged launcher as a
 * program, which adds its exit code and message prefix. Standard handles, environment variables
 * and the registry are shared by the whole process or beyond it, so scoped objects change them and
 * put them back.
 */
#include "launcher/helper_commands.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include "fixtures/assoc_handlers.h"
#include "fixtures/independent_png.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/recording_browser.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using testing::FakeFileHandlers;
using testing::FakeHandler;

// Points one of this process's standard handles elsewhere for a scope.
class ScopedStdHandle {
 public:
  // The old handle is saved in the initialiser list, before the body replaces it. The new handle
  // is not owned: the caller must keep it open until this object is gone. Nested scopes for the
  // same stream have to end in reverse order, as local objects do.
  ScopedStdHandle(DWORD which, HANDLE handle) : which_(which), previous_(::GetStdHandle(which)) {
    ::SetStdHandle(which, handle);
  }
  ~ScopedStdHandle() { ::SetStdHandle(which_, previous_); }
  // A copy would put the old handle back a second time, possibly in the middle of another scope.
  ScopedStdHandle(const ScopedStdHandle&) = delete;
  ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE previous_;
};

// Standard output or error captured into a file for a scope.
class CapturedStream {
 public:
  // Sharing for reading and writing lets text() open the file while this handle is still open for
  // output. CREATE_ALWAYS empties an existing file, so cases in a loop can use the same name
  // without seeing earlier output.
  CapturedStream(DWORD which, const Path& file)
      : path_(file),
        handle_(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              0, nullptr)),
        scope_(which, handle_.get()) {}
  // Everything written so far.
  [[nodiscard]] std::string text() const { return testing::read_file(path_); }

 private:
  // The order of these members matters. scope_ uses the raw handle held by handle_, so it is built
  // after it and destroyed before it; the standard handle is restored before the file is closed.
  Path path_;
  UniqueHandle handle_;
  ScopedStdHandle scope_;
};

// A pipe holding `bytes`, its writing end closed.
UniqueHandle pipe_with(std::string_view bytes) {
  UniqueHandle read_end, write_end;
  // The write below happens before there is a reader, so the whole input has to fit into the
  // pipe's buffer or the test would block. The 65536 bytes asked for cover the largest input used
  // here, 60000 bytes.
  EXPECT_TRUE(::CreatePipe(read_end.put(), write_end.put(), nullptr, 1 << 16));
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(write_end.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  // write_end closes on return, which lets a reader reach the end of the input instead of waiting
  // for more.
  return read_end;
}

// A registry value under HKEY_CLASSES_ROOT, put back as it was at scope end.
class ScopedClassesValue {
 public:
  // Saves the key's default value before overwriting it. What the destructor does depends on
  // whether that first read succeeded.
  ScopedClassesValue(std::wstring key, const std::wstring& value) : key_(std::move(key)) {
    wchar_t buffer[2048];
    // The size is counted in bytes, not characters: 2048 wide characters are 4096 bytes.
    LONG size = sizeof buffer;
    if (::RegQueryValueW(HKEY_CLASSES_ROOT, key_.c_str(), buffer, &size) == ERROR_SUCCESS) previous_ = buffer;
    UniqueHKey k;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    // A null value name addresses the key's default value. The length passed is in bytes and
    // includes the terminating zero, hence size() + 1 times the character size.
    EXPECT_EQ(::RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  ~ScopedClassesValue() {
    // A saved value is written back. Without one, the key counts as created by this object and is
    // deleted with its subkeys; parent keys created on the way to it remain.
    if (previous_) {
      UniqueHKey k;
      if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, KEY_WRITE, k.put()) == ERROR_SUCCESS) {
        ::RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous_->c_str()),
                         static_cast<DWORD>((previous_->size() + 1) * sizeof(wchar_t)));
      }
    } else {
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str());
    }
  }

 private:
  std::wstring key_;
  // Holds no value if the key had no readable default value before.
  std::optional<std::wstring> previous_;
};

// The accepted form is a lower-case http or https scheme, a loopback host, a port from 1 to 65535,
// the path "/" and an optional query. Each refused input is tied to the one message that names the
// part at fault.
TEST(ValidateNativeLoopbackUrl, AcceptsOnlyLoopbackRoots) {
  const std::string scheme = "native URL must use HTTP or HTTPS";
  const std::string root = "native URL must include a root path";
  const std::string credentials = "native URL must be an uncredentialed loopback root";
  const std::string authority = "native URL must target a loopback authority with an explicit port";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:4123/", ""},
      {"https://127.1.2.3:1/?a=b&c=/d", ""},
      {"http://127.0.0.1:65535/", ""},
      {"http://[::1]:8080/", ""},
      {"http://[0:0:0:0:0:0:0:1]:80/?x", ""},
      {"http://LocalHost:80/?x=1", ""},
      {"http://localhost:+80/", ""},
      {"http://localhost:00080/", ""},
      {"http://127.0.0.1:080/", ""},
      {"http://localhost:0/", authority},
      {"http://localhost/", authority},
      {"http://localhost:65536/", authority},
      {"http://localhost:99999999999999999999/", authority},
      {"http://127.0.0.1/", authority},
      {"http://10.0.0.1:80/", authority},
      {"http://localhost:/", authority},
      {"http://localhost:+/", authority},
      {"http://localhost:-/", authority},
      {"http://localhost:-1/", authority},
      {"http://[::2]:80/", authority},
      {"http://[::1]/", authority},
      {"http://[::1]:0/", authority},
      {"http://127.0.0.01:80/", authority},
      {"http://127.0.0.1:+80/", authority},
      {"http://127.0.0.1.5:80/", authority},
      {"http://256.0.0.1:80/", authority},
      {"http://localhost.example:80/", authority},
      {"http://localhostx:80/", authority},
      {"http://:80/", authority},
      {"http://localhost:80", root},
      {"http://localhost:80?x=1", root},
      {"http://localhost:80/index.html", credentials},
      {"http://a@localhost:80/", credentials},
      {"http://a:b@127.0.0.1:80/", credentials},
      {"http://localhost:80/?q#frag", credentials},
      {"http://localhost:80/#frag", credentials},
      {"http://localhost:80//", credentials},
      {"http://127.0.0.1:80/?q=%22ok%22&x=1;y=(2)", ""},
      {"http://127.0.0.1:80/?x\" --gpu-launcher=calc \"", credentials},
      {"http://127.0.0.1:80/?a b", credentials},
      {"http://127.0.0.1:80/?a\\b", credentials},
      {"http://127.0.0.1:80/?\xC3\xA9", credentials},
      {"http://127.0.0.1:80/?a\tb", credentials},
      {"HTTP://localhost:80/", scheme},
      {"ftp://localhost:80/", scheme},
      {"http:/localhost:80/", scheme},
      {"", scheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = validate_native_loopback_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // This has to be fatal, because error() may only be read from a failed result. It also ends
      // the test, so later cases are not run after such a failure.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(ReadNativeUrl, TakesOneLineOfAtMost4096Bytes) {
  // This prefix is 23 bytes long, so 4073 letters fill the limit of 4096 exactly and 4074 exceed
  // it by one. The same length explains "byte 23" in the last case: the bad byte follows the
  // prefix, and counting starts at zero.
  const std::string base = "http://127.0.0.1:4123/?";
  struct Case {
    const char* label;
    std::string input;
    std::string error;  // empty: returned unchanged
  };
  // A line feed at the end is not trimmed but refused, so a sender must write the URL without one.
  const Case cases[] = {
      {"plain", "http://127.0.0.1:4123/", ""},
      {"4096 bytes", base + std::string(4096 - base.size(), 'a'), ""},
      {"4097 bytes", base + std::string(4097 - base.size(), 'a'), "native URL exceeds its byte limit"},
      {"much more", std::string(60000, 'a'), "native URL exceeds its byte limit"},
      {"trailing line feed", "http://127.0.0.1:4123/\n", "native URL must be one non-empty line"},
      {"carriage return", "http://127.0.0.1:4123/\r?x", "native URL must be one non-empty line"},
      {"empty", "", "native URL must be one non-empty line"},
      {"invalid UTF-8", "http://127.0.0.1:4123/?\xff", "invalid UTF-8 at byte 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UniqueHandle input = pipe_with(c.input);
    const auto url = read_native_url(input.get());
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(*url, c.input);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().message(), c.error);
    }
  }
  // A null handle, meaning that there is no standard input, gives the same answer as empty input.
  EXPECT_EQ(read_native_url(nullptr).error().message(), "native URL must be one non-empty line");
}

TEST(OpenLoopbackUrl, OpensOnlyAcceptedUrlsWithTheSystemHandler) {
  testing::TempDir dir;
  const Path log = dir / L"browser.log";
  ScopedEnv env;
  // Must be set before anything is opened, since the recording browser runs as a process of its
  // own and learns the log path from the environment it inherits.
  env.set(L"RECORDING_BROWSER_LOG", log.native());
  testing::use_recording_browser();

  // The first two are refused for their host and their path, the third for its line feed. They run
  // before the accepted URL, so a browser started by mistake would add a line to the log checked
  // at the end.
  for (const char* refused : {"http://10.0.0.1:80/", "http://localhost:80/index.html", "http://127.0.0.1:4123/\n"}) {
    SCOPED_TRACE(refused);
    const UniqueHandle input = pipe_with(refused);
    ScopedStdHandle in(STD_INPUT_HANDLE, input.get());
    EXPECT_FALSE(run_open_loopback_url_command({}).has_value());
  }
  // The pipe is declared outside the block so that it outlives the redirection that uses it.
  const UniqueHandle input = pipe_with("http://127.0.0.1:4123/?session=1");
  {
    ScopedStdHandle in(STD_INPUT_HANDLE, input.get());
    const auto opened = run_open_loopback_url_command({});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  // Only the accepted URL ever reached the browser.
  EXPECT_EQ(testing::wait_for_recording(log), "http://127.0.0.1:4123/?session=1\n");
}

TEST(RevealFile, RefusesRelativeAndMissingPaths) {
  testing::TempDir dir;
  const auto relative = run_reveal_file_command(std::vector<std::string>{"notes.txt"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "reveal-file requires an absolute path");

  const auto missing = run_reveal_file_command(std::vector<std::string>{narrow((dir / L"missing.txt").native())});
  ASSERT_FALSE(missing.has_value());
  // The cause lies two levels down: the command's error holds a platform error, whose source has
  // the kind NotFound. Each pointer is checked before it is followed.
  ASSERT_NE(missing.error().platform(), nullptr);
  ASSERT_NE(missing.error().platform()->source(), nullptr);
  EXPECT_EQ(missing.error().platform()->source()->kind(), IoErrorKind::NotFound);
}

TEST(OpenFile, OpensTheCanonicalRegularFile) {
  testing::TempDir dir;
  const Path log = dir / L"opened.log";
  ScopedEnv env;
  env.set(L"RECORDING_BROWSER_LOG", log.native());
  // A random suffix gives the test its own extension and program id, so its registry keys do not
  // meet those of installed programs or of another run.
  const std::wstring suffix = widen(random_hex(6).value_or("000000"));
  const std::wstring extension = L".bmo" + suffix;
  // Declared ahead of the two registry values and so destroyed after them. The guard for the
  // command deletes only the innermost key; this removes the program id with the shell\open keys
  // left above it.
  struct RemoveProgId {
    std::wstring key;
    ~RemoveProgId() { ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()); }
  } remove_prog_id{L"Brinkmoor.OpenTest." + suffix};
  // Two steps lead from file to program: the extension's default value names the program id, and
  // the command below that id starts the recording browser.
  ScopedClassesValue ext(extension, L"Brinkmoor.OpenTest." + suffix);
  ScopedClassesValue command(L"Brinkmoor.OpenTest." + suffix + L"\\shell\\open\\command", testing::recording_browser_command());

  // A folder exists and has an absolute path, so this reaches the check for a regular file, which
  // has its own message. The path that does not exist fails with a platform error instead.
  std::filesystem::create_directories(dir / L"folder");
  const auto folder = run_open_file_command(std::vector<std::string>{narrow((dir / L"folder").native())});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "native file opener requires a regular file");
  const auto missing = run_open_file_command(std::vector<std::string>{narrow((dir / L"none.txt").native())});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().platform(), nullptr);

  const Path file = dir / (L"report" + extension);
  testing::write_file(file, "x");
  const auto opened = run_open_file_command(std::vector<std::string>{narrow(file.native())});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto record = testing::wait_for_recording(log);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->ends_with("\n"));
  // The final line feed belongs to the log, not to the path. Comparison keys are used because the
  // canonical path may be spelled differently from the one the test built.
  EXPECT_EQ(path_comparison_key(widen(record->substr(0, record->size() - 1))), path_comparison_key(file));
}

TEST(OpenFile, AFileWithoutAnAssociationFailsWithTheShellsCode) {
  testing::TempDir dir;
  const Path file = dir / (L"orphan.bmn" + widen(random_hex(6).value_or("000000")));
  testing::write_file(file, "x");
  // What the shell answers here for this file (no program is associated, so nothing opens).
  const auto code =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32 and a failure with 32 or less. The test
  // asks the shell first and expects the launcher to report the same number, so no particular code
  // is assumed.
  ASSERT_LE(code, 32);
  const auto run = testing::run_staged_launcher({L"open-file", file.native()});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: ShellExecuteW failed with code " + std::to_string(code) + "\n");
}

TEST(OpenFileWith, InvokesTheNamedApplicationOnTheCanonicalFile) {
  testing::TempDir dir;
  const Path file = dir / L"report.bmtest";
  testing::write_file(file, "x");
  FakeFileHandlers handlers({{L".bmtest", {FakeHandler{.name = L"C:\\Apps\\Viewer.exe"}}}});

  // The identifier differs from the registered name only in letter case and must still select that
  // handler.
  const auto opened = run_open_file_with_command(std::vector<std::string>{"c:\\apps\\VIEWER.exe", narrow(file.native())});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(handlers.log().calls.size(), 1u);
  ASSERT_EQ(handlers.log().calls[0].files.size(), 1u);
  EXPECT_EQ(path_comparison_key(handlers.log().calls[0].files[0]), path_comparison_key(file));

  const auto unknown = run_open_file_with_command(std::vector<std::string>{"other", narrow(file.native())});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "the application is not registered for this file");
  const auto empty_id = run_open_file_with_command(std::vector<std::string>{"", narrow(file.native())});
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error().message(), "an application identifier is required");
  // Here neither the identifier nor the file is known, and the error carries a platform error, as
  // a failure on the path does.
  const auto missing = run_open_file_with_command(std::vector<std::string>{"x", narrow((dir / L"gone.bmtest").native())});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().platform(), nullptr);
  // Still the single call from the first request: none of the three failed requests reached a
  // handler.
  EXPECT_EQ(handlers.log().calls.size(), 1u);
}

// Collects six bits per character in `acc` and emits a byte whenever eight or more are waiting.
// For "TWFu" the values are 19, 22, 5 and 46. After two of them acc is 19 * 64 + 22 = 1238 with 12
// bits, and 1238 >> 4 gives 77, "M"; the rest yields "an".
std::vector<uint8_t> decode_base64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    // Padding adds no bits. Those left over at the end, fewer than eight, are dropped.
    if (c == '=' || !at) continue;
    acc = (acc << 6) | static_cast<uint32_t>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bytes already emitted stay in the upper part of acc. The cast cuts them off, and the left
      // shift later pushes them out of the 32 bits.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(FileApplications, PrintsOneJsonArrayLineWithDecodableIcons) {
  testing::TempDir dir;
  const Path file = dir / L"report.bmtest";
  testing::write_file(file, "x");
  std::vector<uint8_t> rgba(32 * 32 * 4);
  // Gives each of the 1024 pixels its own colour, so a flipped, shifted or channel-swapped icon
  // cannot compare equal. Pixel 1 gets red 1 and green 255; pixel 1023, at i = 4092, gets red 255
  // and green 255 - 255 = 0.
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<uint8_t>(i / 4);
    rgba[i + 1] = static_cast<uint8_t>(255 - i / 16);
    rgba[i + 2] = 0x33;
    rgba[i + 3] = 255;
  }
  testing::write_file(dir / L"viewer.ico", testing::make_icon_file(rgba, std::vector<bool>(32 * 32, false)));
  // The second handler has neither a display name nor an icon. In the output its name stands in
  // for the display name, and its icon is null.
  FakeFileHandlers handlers({{L".bmtest",
                              {FakeHandler{.name = L"viewer", .ui_name = L"Viewer \u00E9", .icon_location = (dir / L"viewer.ico").native()},
                               FakeHandler{.name = L"plain"}}}});
  const Path out_file = dir / L"stdout.txt";
  {
    CapturedStream out(STD_OUTPUT_HANDLE, out_file);
    const auto listed = run_file_applications_command(std::vector<std::string>{narrow(file.native())});
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
  }
  const std::string text = testing::read_file(out_file);
  ASSERT_TRUE(text.ends_with("]\n")) << text;
  // The first line feed is also the last character, so the output is a single line. The check
  // above also rules out a carriage return before it.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // The text is compared as bytes, which pins the order of the keys and shows that the accented
  // letter is written as UTF-8 and not as an escape.
  EXPECT_TRUE(text.starts_with("[{\"id\":\"viewer\",\"name\":\"Viewer \xC3\xA9\",\"default\":false,\"icon\":\"data:image/png;base64,"))
      << text.substr(0, 120);
  EXPECT_NE(text.find("{\"id\":\"plain\",\"name\":\"plain\",\"default\":false,\"icon\":null}"), std::string::npos);

  const auto parsed = json::parse_strict(text.substr(0, text.size() - 1));
  ASSERT_TRUE(parsed.has_value());
  for (const auto& entry : *parsed) {
    if (entry["icon"].is_null()) continue;
    const std::string url = entry["icon"].get<std::string>();
    const auto png = decode_base64(std::string_view(url).substr(std::string_view("data:image/png;base64,").size()));
    testing::write_file(dir / L"icon.png", std::string(png.begin(), png.end()));
    // The image is decoded by a different library, so an error in the PNG writing cannot be hidden
    // by a matching error in the reading.
    const auto decoded = testing::decode_png_with_pil(dir / L"icon.png", dir);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 32u);
    EXPECT_EQ(decoded->height, 32u);
    EXPECT_EQ(decoded->mode, "RGBA");
    EXPECT_TRUE(decoded->pixels == rgba);
  }
}

TEST(FileApplications, NothingRegisteredPrintsAnEmptyArray) {
  testing::TempDir dir;
  FakeFileHandlers handlers({});
  // One name has an extension and one has none; both must print an empty array and succeed. The
  // output file is emptied by each new capture.
  for (const wchar_t* name : {L"report.bmtest", L"README"}) {
    SCOPED_TRACE(narrow(name));
    testing::write_file(dir / name, "x");
    const Path out_file = dir / L"stdout.txt";
    {
      CapturedStream out(STD_OUTPUT_HANDLE, out_file);
      const auto listed = run_file_applications_command(std::vector<std::string>{narrow((dir / name).native())});
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
    }
    EXPECT_EQ(testing::read_file(out_file), "[]\n");
  }
  // A file that does not exist is an error, unlike a file for which nothing is registered.
  const auto missing = run_file_applications_command(std::vector<std::string>{narrow((dir / L"gone.txt").native())});
  EXPECT_FALSE(missing.has_value());
}

Path staged_launcher() {
  // The check cannot be a fatal one, because ASSERT macros work only in functions returning void.
  // On failure the test is marked as failed and goes on with an empty path.
  const auto canonical = canonicalize(testing::staged_program(L"bin/brinkmoor.exe"));
  EXPECT_TRUE(canonical.has_value());
  return canonical.value_or(Path());
}

// Covers an option without its value and an option with a surplus one. The messages come back
// without the launcher's prefix, which appears only when the launcher runs as a program.
TEST(DesktopScreenshot, ArgumentErrorsAreReturnedUnchanged) {
  const auto alone = run_desktop_screenshot_command(std::vector<std::string>{"--display"});
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), "desktop-screenshot --display requires a display id");
  const auto extra = run_desktop_screenshot_command(std::vector<std::string>{"--list-displays", "x"});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(), "desktop-screenshot accepts only --list-displays or --display <id>");
}

TEST(DesktopScreenshot, RelaysTheHelpersListAndImage) {
  testing::TempDir dir;
  const Path launcher = staged_launcher();
  std::string list;
  {
    CapturedStream out(STD_OUTPUT_HANDLE, dir / L"list.json");
    const auto code = run_screenshot_helper(std::vector<std::string>{"--list-displays"}, launcher);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0u);
    // Read while the capture is still active, which the file's sharing mode permits.
    list = out.text();
  }
  const auto parsed = json::parse_strict(list);
  ASSERT_TRUE(parsed.has_value()) << list;
  ASSERT_TRUE(parsed->is_array() && !parsed->empty());
  EXPECT_TRUE((*parsed)[0]["isPrimary"].get<bool>());
  // The id goes back to the helper exactly as listed, so the image below must have the size that
  // the list gives for the same display.
  const std::string id = (*parsed)[0]["id"].get<std::string>();

  const Path png = dir / L"shot.png";
  {
    // The image passes through the same redirection as text does. Its bytes must arrive unchanged:
    // the PNG signature itself contains line-ending bytes, which any translation would damage.
    CapturedStream out(STD_OUTPUT_HANDLE, png);
    const auto code = run_screenshot_helper(std::vector<std::string>{"--display", id}, launcher);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0u);
  }
  const auto decoded = testing::decode_png_with_pil(png, dir);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, (*parsed)[0]["width"].get<uint32_t>());
  EXPECT_EQ(decoded->height, (*parsed)[0]["height"].get<uint32_t>());
}

TEST(DesktopScreenshot, HelperFailureKeepsItsCodeAndLine) {
  testing::TempDir dir;
  const Path launcher = staged_launcher();
  CapturedStream out(STD_OUTPUT_HANDLE, dir / L"out.bin");
  CapturedStream err(STD_ERROR_HANDLE, dir / L"err.txt");
  // This id is 2^32 - 1, which is accepted as a number but matches no display, so the helper
  // itself has to report the failure.
  const auto code = run_screenshot_helper(std::vector<std::string>{"--display", "4294967295"}, launcher);
  // A helper that ran and failed is still a successful call here. Its exit code is the value, and
  // its message goes straight to standard error; an error result is left for cases such as the
  // helper not being found.
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 1u);
  EXPECT_EQ(err.text(), "desktop-screenshot/display-unavailable\n");
  EXPECT_EQ(out.text(), "");
}

TEST(DesktopScreenshot, FindsTheHelperBesideTheLauncherAndPassesTheRequest) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / L"bin");
  // The launcher's path serves only to locate the helper, so a text file will do in its place.
  testing::write_file(dir / L"bin" / L"brinkmoor.exe", "launcher");
  const Path launcher = dir / L"bin" / L"brinkmoor.exe";

  const auto none = run_screenshot_helper(std::vector<std::string>{}, launcher);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "desktop-screenshot/unavailable");

  // From here on the helper is a program that prints its arguments as a JSON array, which makes
  // the request visible in the captured output.
  std::filesystem::copy_file(testing::fixture_path(L"print_args"), dir / L"bin" / L"brinkmoor-screenshot.exe");
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  // The id is passed on as a number written anew, so "007" reaches the helper as "7". An empty
  // request starts the helper without arguments.
  const Case cases[] = {{{}, "[]\n"},
                        {{"--list-displays"}, "[\"--list-displays\"]\n"},
                        {{"--display", "2"}, "[\"--display\",\"2\"]\n"},
                        {{"--display", "007"}, "[\"--display\",\"7\"]\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    CapturedStream out(STD_OUTPUT_HANDLE, dir / L"args.txt");
    const auto code = run_screenshot_helper(c.args, launcher);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(out.text(), c.seen);
  }
}

// An installed layout of copies of the staged launcher and screenshot helper.
class InstalledLauncher {
 public:
  // Copies are used so that a test can delete the helper without touching the staged files. Here
  // the helper lies in libexec next to bin, not in the launcher's own folder.
  InstalledLauncher() {
    std::filesystem::create_directories(dir_ / L"bin");
    std::filesystem::create_directories(dir_ / L"libexec");
    std::filesystem::copy_file(testing::staged_program(L"bin/brinkmoor.exe"), launcher());
    std::filesystem::copy_file(testing::staged_program(L"libexec/brinkmoor-screenshot.exe"), helper());
  }
  [[nodiscard]] Path launcher() const { return dir_ / L"bin" / L"brinkmoor.exe"; }
  [[nodiscard]] Path helper() const { return dir_ / L"libexec" / L"brinkmoor-screenshot.exe"; }

  // `brinkmoor desktop-screenshot` with these arguments.
  testing::ProgramRun run(std::vector<std::wstring> args) {
    PreparedCommand command(launcher());
    command.arg(L"desktop-screenshot");
    for (auto& arg : args) command.arg(std::move(arg));
    return testing::run_program(std::move(command));
  }

 private:
  testing::TempDir dir_;
};

TEST(DesktopScreenshot, LauncherRelaysTheHelperAndEndsWithItsCode) {
  InstalledLauncher installed;
  const testing::ProgramRun list = installed.run({L"--list-displays"});
  ASSERT_EQ(list.exit_code, 0u) << list.err;
  EXPECT_EQ(list.err, "");
  const auto parsed = json::parse_strict(list.out);
  ASSERT_TRUE(parsed.has_value()) << list.out;
  ASSERT_FALSE(parsed->empty());
  EXPECT_TRUE((*parsed)[0]["isPrimary"].get<bool>());

  // Completes the round trip through the launcher: the id read from its JSON output becomes an
  // argument of the second run.
  const testing::ProgramRun shot = installed.run({L"--display", widen((*parsed)[0]["id"].get<std::string>())});
  ASSERT_EQ(shot.exit_code, 0u) << shot.err;
  testing::TempDir scratch;
  // The captured standard output is the image itself, so it is saved as it came and decoded from
  // the file.
  testing::write_file(scratch / L"shot.png", shot.out);
  const auto decoded = testing::decode_png_with_pil(scratch / L"shot.png", scratch);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, (*parsed)[0]["width"].get<uint32_t>());
  EXPECT_EQ(decoded->height, (*parsed)[0]["height"].get<uint32_t>());

  // The helper's line is the only output; the launcher ends with the helper's code.
  const testing::ProgramRun missing = installed.run({L"--display", L"4294967295"});
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_EQ(missing.err, "desktop-screenshot/display-unavailable\n");
  EXPECT_EQ(missing.out, "");

  // With the helper gone the launcher speaks for itself: the line now has its prefix, unlike the
  // helper's own message above, though the exit code is 1 in both cases.
  std::filesystem::remove(installed.helper());
  const testing::ProgramRun unavailable = installed.run({L"--list-displays"});
  EXPECT_EQ(unavailable.exit_code, 1u);
  EXPECT_EQ(unavailable.err, "brinkmoor launcher: desktop-screenshot/unavailable\n");
}

}  // namespace
}  // namespace brinkmoor::launcher
