/*
 * Checks how an update request file is read and validated, and the helpers for versions, digests
 * and paths. The request tests start from a valid JSON object, change it, write it to a temporary
 * file and pass that file to validate_update_request. Failures are compared by their message text,
 * so the wording is part of what is fixed here. The path tests use real folders, because
 * containment is decided first by comparing components and then through the file system.
 */
#include "updater/update_request.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/independent_png.h"
#include "support/test_support.h"
#include "update_fixture.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::make_file;
using testing::write_file;

TEST(CheckSemanticVersion, FollowsTheFourRules) {
  // A part that is empty as a whole, as in `1.2.3-`, has its own error; an empty identifier
  // between dots, as in `a..b`, makes the prerelease invalid instead.
  constexpr std::string_view kCore = "update version must be semantic version major.minor.patch";
  constexpr std::string_view kEmpty = "update version has an empty semantic version identifier";
  constexpr std::string_view kPre = "update version has an invalid prerelease";
  constexpr std::string_view kBuild = "update version has invalid build metadata";
  const struct {
    std::string_view version;
    // No value means that the version must be accepted.
    std::optional<std::string_view> error;
  } cases[] = {
      {"0.49.2", std::nullopt},
      {"10.0.0", std::nullopt},
      {"1.2.3-beta.1-rc", std::nullopt},
      {"1.2.3-alpha+build.5-x", std::nullopt},
      {"1.2.3+exp.sha.5114f85", std::nullopt},
      {"1.2", kCore},
      {"1.2.3.4", kCore},
      {"01.2.3", kCore},
      {"1.x.3", kCore},
      {"v1.2.3", kCore},
      {"", kCore},
      {"1.2.3-", kEmpty},
      {"1.2.3+", kEmpty},
      {"1.2.3-a..b", kPre},
      {"1.2.3+build_1", kBuild},
      {"1.2.3+a+b", kBuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version));
    const auto error = check_semantic_version(c.version);
    EXPECT_EQ(error.has_value(), c.error.has_value());
    // The comparison above does not end the test, so both sides are checked before they are read.
    if (error && c.error) {
      EXPECT_EQ(*error, *c.error);
    }
  }
}

TEST(IsLowercaseSha256Hex, AcceptsExactlySixtyFourLowerCaseDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_lowercase_sha256_hex(good));
  EXPECT_TRUE(is_lowercase_sha256_hex(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(is_lowercase_sha256_hex(std::string(64, 'A')));
  // Lengths 63 and 65 lie on either side of the one allowed. The last case has the right length
  // but ends in `g`, the first letter past the hexadecimal digits.
  EXPECT_FALSE(is_lowercase_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_lowercase_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_lowercase_sha256_hex(std::string(63, 'a') + "g"));
}

// Provides a valid request and the files it names. Tests edit a copy from base() and submit its
// text through validate().
class ValidateUpdateRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher and the installer must exist, since validation requires both to be files.
    launcher_ = make_file(dir_ / L"bin" / L"brinkmoor.exe");
    installer_ = make_file(dir_ / L"installer.exe");
  }

  // Builds a new object on each call, so edits do not carry over. The install root and the status
  // folder are not created, which shows that validation asks no more of them than absolute paths.
  [[nodiscard]] json::Value base() const {
    return testing::windows_request(launcher_, installer_, std::string(64, 'a'), dir_ / L"install",
                                    dir_ / L"updates" / L"op" / L"status-v1.json");
  }

  // Takes text instead of a JSON value so that padded or malformed input can be tried too. Each
  // call replaces the same request file.
  Result<UpdateRequest> validate(const std::string& text) {
    write_file(dir_ / L"request-v1.json", text);
    return validate_update_request(dir_ / L"request-v1.json");
  }

  TempDir dir_;
  Path launcher_;
  Path installer_;
};

TEST_F(ValidateUpdateRequestTest, ReadsAValidRequestWithItsDefaults) {
  auto request = validate(json::dump_compact(base()));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->version, "0.49.2");
  // base() sets none of the optional keys, so this value and the three below are defaults.
  EXPECT_EQ(request->restart_target, RestartTarget::Desktop);
  EXPECT_FALSE(request->restart_desktop_shell);
  EXPECT_FALSE(request->service_managed);
  EXPECT_FALSE(request->data_directory);
  EXPECT_EQ(installation_kind(request->installation), "windows-installer");
  // std::get throws if the variant holds another kind of installation.
  EXPECT_EQ(std::get<WindowsInstallation>(request->installation).installer_path, installer_);
}

TEST_F(ValidateUpdateRequestTest, StopsAtTheFirstBrokenRule) {
  // An existing folder, used where a file is required: it shows that being present is not enough.
  const std::string folder = narrow(dir_.path().native());
  // Each case edits a fresh valid request. Schema 2 is read and then refused as unsupported, while
  // 256 and -1 already fail the reader's range check. `\state\d.json` has no drive and
  // `C:status-v1.json` is relative to the drive's current folder, so neither is absolute.
  const struct {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string error;  // exact, or the start of the reader's text after "~"
  } cases[] = {
      {"schema 2", [](json::Value& r) { r["schema_version"] = 2; }, "unsupported update request schema version 2"},
      {"schema 256", [](json::Value& r) { r["schema_version"] = 256; }, "~schema_version: 256 is out of range"},
      {"schema -1", [](json::Value& r) { r["schema_version"] = -1; }, "~schema_version: -1 is out of range"},
      {"leading zero", [](json::Value& r) { r["version"] = "01.2.3"; },
       "update version must be semantic version major.minor.patch"},
      {"wait pid 0", [](json::Value& r) { r["wait_pid"] = 0; }, "wait PID must identify the live Launcher"},
      {"own pid", [](json::Value& r) { r["wait_pid"] = ::GetCurrentProcessId(); },
       "wait PID must identify the live Launcher"},
      {"launcher folder", [&](json::Value& r) { r["wait_executable"] = folder; },
       "Launcher executable '" + folder + "' is not a file"},
      {"launcher relative", [](json::Value& r) { r["wait_executable"] = "bin\\brinkmoor.exe"; },
       "Launcher executable must be an absolute path"},
      {"descriptor without drive", [](json::Value& r) { r["runtime_descriptor_path"] = "\\state\\d.json"; },
       "runtime descriptor path must be an absolute path"},
      {"status drive-relative", [](json::Value& r) { r["status_path"] = "C:status-v1.json"; },
       "update status path must be an absolute path"},
      {"data directory relative", [](json::Value& r) { r["data_directory"] = "data"; },
       "service data directory must be an absolute path"},
      {"web without data directory", [](json::Value& r) { r["restart_target"] = "web"; },
       "service updates require an explicit data directory"},
      {"managed with null data directory",
       [](json::Value& r) {
         // Null counts as no data directory and so fails the same rule as a missing key. The flags
         // and the restart target are stricter: there the reader refuses null.
         r["data_directory"] = nullptr;
         r["service_managed"] = true;
       },
       "service updates require an explicit data directory"},
      {"shell without data directory", [](json::Value& r) { r["restart_desktop_shell"] = true; },
       "service updates require an explicit data directory"},
      {"managed null", [](json::Value& r) { r["service_managed"] = nullptr; }, "~service_managed: expected a boolean"},
      {"restart target null", [](json::Value& r) { r["restart_target"] = nullptr; }, "~restart_target: expected a string"},
      {"restart target unknown", [](json::Value& r) { r["restart_target"] = "Web"; }, "~restart_target: unknown variant `Web`"},
      {"extra key", [](json::Value& r) { r["extra"] = 1; }, "~unknown field `extra`"},
      {"extra installation key", [](json::Value& r) { r["installation"]["extra"] = 1; },
       "~installation: unknown field `extra`"},
      {"installation without kind", [](json::Value& r) { r["installation"].erase("kind"); },
       "installation: missing field `kind`"},
      {"unknown kind", [](json::Value& r) { r["installation"]["kind"] = "zip"; }, "~installation: unknown variant `zip`"},
      {"missing version", [](json::Value& r) { r.erase("version"); }, "missing field `version`"},
      {"upper-case digest", [](json::Value& r) { r["installation"]["artifact_sha256"] = std::string(64, 'A'); },
       "Windows installer SHA-256 must be lowercase hexadecimal"},
      {"short digest", [](json::Value& r) { r["installation"]["artifact_sha256"] = std::string(63, 'a'); },
       "Windows installer SHA-256 must be lowercase hexadecimal"},
      {"installer missing", [&](json::Value& r) { r["installation"]["installer_path"] = folder + "\\none.exe"; },
       "Windows installer '" + folder + "\\none.exe' is not a file"},
      {"install root relative", [](json::Value& r) { r["installation"]["install_root"] = "Brinkmoor"; },
       "Windows install root must be an absolute path"},
      {"macOS",
       [](json::Value& r) {
         // Replaces the whole object, because Windows keys left in it would be unknown fields for
         // this kind.
         r["installation"] = json::Value::object();
         r["installation"]["kind"] = "macos-dmg";
         r["installation"]["dmg_path"] = "/tmp/b.dmg";
         // A well-formed digest, so that the refusal comes from the platform and not from this
         // field.
         r["installation"]["artifact_sha256"] = std::string(64, 'a');
         r["installation"]["app_path"] = "/Applications/B.app";
       },
       "macOS DMG updates require macOS"},
      {"Linux",
       [](json::Value& r) {
         // Starts from an empty object for the same reason as the macOS case, with a valid digest
         // again.
         r["installation"] = json::Value::object();
         r["installation"]["kind"] = "linux-archive";
         r["installation"]["archive_path"] = "/tmp/b.tar.gz";
         r["installation"]["artifact_sha256"] = std::string(64, 'a');
         r["installation"]["install_root"] = "/opt/b";
       },
       "Linux archive updates require Linux"},
      {"npm digest",
       [&](json::Value& r) {
         // This kind is not refused for its platform, so its fields are checked in earnest.
         r["installation"] = json::Value::object();
         r["installation"]["kind"] = "npm";
         // The three paths may share one file, as it only has to exist. With the package root set
         // to a real folder, the digest is the one broken rule left.
         for (const char* key : {"node_path", "npm_cli_path", "npm_launcher_path"}) {
           r["installation"][key] = narrow(launcher_.native());
         }
         r["installation"]["npm_package_root"] = folder;
         // Wrong in both length and case.
         r["installation"]["npm_config_sha256"] = "ABC";
       },
       "npm configuration digest must be lowercase SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value request = base();
    c.edit(request);
    auto result = validate(json::dump_compact(request));
    // Ends the test at a request that was accepted, since there is an error to read only on
    // failure.
    ASSERT_FALSE(result);
    // The reader may add more after the part given here, so these cases compare the beginning.
    // substr(1) takes off the `~` mark.
    if (c.error.starts_with("~")) {
      EXPECT_TRUE(result.error().message().starts_with(c.error.substr(1))) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(ValidateUpdateRequestTest, AcceptsANullDataDirectoryForAPlainDesktopRestart) {
  // The counterpart of the refused cases: a null data directory is fine as long as no service,
  // managed or shell restart needs one.
  json::Value request = base();
  request["data_directory"] = nullptr;
  request["restart_target"] = "desktop";
  EXPECT_TRUE(validate(json::dump_compact(request)));
}

TEST_F(ValidateUpdateRequestTest, ReadsAtMostOneMebibyte) {
  const std::string text = json::dump_compact(base());
  // JSON allows trailing spaces, so padding changes the size and not the meaning. This text has
  // exactly the largest allowed size, and the next one is a single byte longer.
  auto fits = validate(text + std::string(kUpdateRequestMaxBytes - text.size(), ' '));
  EXPECT_TRUE(fits) << fits.error().message();
  auto over = validate(text + std::string(kUpdateRequestMaxBytes - text.size() + 1, ' '));
  ASSERT_FALSE(over);
  // 1048576 is 1024 * 1024. The message must also stay on one line.
  EXPECT_NE(over.error().message().find("exceeds 1048576 bytes"), std::string::npos) << over.error().message();
  EXPECT_EQ(over.error().message().find('\n'), std::string::npos);
}

TEST_F(ValidateUpdateRequestTest, ChecksTheRequestFileItself) {
  // The path of the request file obeys the same rules as the paths inside it: absolute, and a file
  // instead of a folder.
  auto relative = validate_update_request(Path(L"request-v1.json"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "update request must be an absolute path");
  auto folder = validate_update_request(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "update request '" + narrow(dir_.path().native()) + "' is not a file");
  auto text = validate("{\"schema_version\":1} trailing");
  EXPECT_FALSE(text);
}

TEST(PathIsInside, ComparesComponentsLexicallyThenThroughTheFileSystem) {
  TempDir dir;
  const Path root = dir / L"root";
  // The folders are real so that the file system step has something to resolve.
  std::filesystem::create_directories(root / L"sub");
  std::filesystem::create_directories(dir / L"root-other");
  std::filesystem::create_directories(dir / L"elsewhere");
  // file.txt is never created: a path need not exist to count as inside.
  std::wstring lower_drive = (root / L"sub" / L"file.txt").native();
  // Changes the drive letter alone, as in `C:` to `c:`, which Windows treats as the same drive.
  lower_drive[0] = static_cast<wchar_t>(std::towlower(lower_drive[0]));
  // What counts is where a path ends up. `root\sub\..\..\root\sub` leaves and returns, so it is
  // inside. `root-other` begins with the same letters as `root`, but it is a different component,
  // and a plain string prefix test would wrongly take it.
  const struct {
    const char* name;
    Path candidate;
    bool inside;
  } cases[] = {
      {"the root itself", root, true},
      {"a file in a subfolder, lower-case drive", Path(lower_drive), true},
      {"leaves and enters again", root / L"sub" / L".." / L".." / L"root" / L"sub", true},
      {"a dot component", root / L"." / L"sub", true},
      {"a sibling with the root's name as prefix", dir / L"root-other" / L"x", false},
      {"leaves the root", root / L".." / L"elsewhere", false},
      {"the parent", dir.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_is_inside(c.candidate, root), c.inside);
  }
}

TEST(PathIsInside, FollowsALinkOutsideTheRootIntoIt) {
  TempDir dir;
  const Path root = dir / L"root";
  std::filesystem::create_directories(root / L"inner");
  // By its components `link` is a sibling of the root, so the match has to come from resolving the
  // link to `root\inner`. The file below it does not exist, so the folder part is what gets
  // resolved.
  const testing::UnixFolderLink link(root / L"inner", dir / L"link", dir);
  ASSERT_TRUE(link.made());
  EXPECT_TRUE(path_is_inside(dir / L"link" / L"file.txt", root));
  // Nothing exists under this name, so there is no link to follow and the lexical answer stands.
  EXPECT_FALSE(path_is_inside(dir / L"link-missing" / L"file.txt", root));
}

TEST(LexicalPathComponents, KeepsPrefixAndRootAndDropsDots) {
  // For `C:\a\b\..\.\c`, `..` removes `b` and `.` adds nothing, which leaves `a` and `c` after the
  // drive and the root. The `\\?\` prefix and forward slashes must give the same list, or equal
  // paths would compare as different.
  const std::vector<std::wstring> expected = {L"C:", L"\\", L"a", L"c"};
  EXPECT_EQ(lexical_path_components(Path(L"C:\\a\\b\\..\\.\\c")), expected);
  EXPECT_EQ(lexical_path_components(Path(L"\\\\?\\C:\\a\\c")), expected);
  EXPECT_EQ(lexical_path_components(Path(L"C:/a/c")), expected);
  // At the root `..` has nothing to remove: it is dropped, and the drive and root stay in place.
  const std::vector<std::wstring> at_root = {L"C:", L"\\", L"x"};
  EXPECT_EQ(lexical_path_components(Path(L"C:\\..\\x")), at_root);
}

}  // namespace
}  // namespace brinkmoor::updater
