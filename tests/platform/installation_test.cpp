/*
 * Checks how a desktop installation is found, described or refused, from file digests and archive
 * headers up to the choice between an environment override, a given folder and an installed AppX
 * package. The first tests feed hand-built archives and JSON texts to the readers; later ones lay
 * out whole folders under a TempDir and compare results with canonical paths. PackageWorld holds
 * the folders, environment and marker file shared by the CLI and package tests, where the marker
 * tells whether the packaged CLI was started. Package tests read from a fixture registry, and
 * CountingRegistry records how often discovery turns to it. Environment variables and the current
 * directory belong to the whole process, so these tests must not run concurrently inside one
 * process.
 */
#include "platform/installation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

using testing::TempDir;
using testing::make_desktop_folder;
using testing::read_file;
using testing::write_file;

// Makes missing parents too and accepts a folder that is already there. The error code is dropped,
// so a failed creation shows up only in a later step that needs the folder.
void mkdirs(const Path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
}

// The path must already exist, because value() leaves no way to carry on after an error. Expected
// paths go through here so that they have the same form as the canonical paths in the results.
Path canon(const Path& p) { return canonicalize(p).value(); }

// Lowest byte first, whatever the byte order of the host: 300 is 0x12C and becomes 2C 01 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// An archive whose header is `json` and whose content area holds `content`.
std::string make_asar(std::string_view json, std::string_view content) {
  // Four little-endian words come first: 4, P + 4, P and N. N is the exact length of the JSON,
  // while P is N rounded up to a multiple of four, plus 4 for the word that holds N.
  const auto n = static_cast<uint32_t>(json.size());
  // With 49 bytes of JSON, N is 49, the rounded length 52 and P 56, so the second word is 60.
  const uint32_t p = ((n + 3) & ~3u) + 4;
  std::string out = le32(4) + le32(p + 4) + le32(p) + le32(n) + std::string(json);
  // Zero bytes pad the JSON up to the rounded length. The content area then starts at 12 + P,
  // which is byte 68 for 49 bytes of JSON, and entry offsets count from there.
  out.resize(8 + p + 4, '\0');
  return out + std::string(content);
}

using testing::CleanDiscoveryEnv;

// ---- Digest and bounded reads ----------------------------------------------------------------

TEST(Sha256FileDigest, DigestsFilesAndRefusesTheRest) {
  TempDir dir;
  // An empty file is valid input: it has the well-known SHA-256 of zero bytes and is no error.
  write_file(dir / L"empty", "");
  EXPECT_EQ(sha256_file_digest(dir / L"empty").value(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A folder exists but cannot be digested, so it is Invalid, whereas a path that is not there is
  // NotFound. Both messages quote the path as it was passed in, without making it canonical.
  auto folder = sha256_file_digest(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(PlatformError::Kind::Invalid));
  EXPECT_EQ(folder.error().to_string(), "Vexal Desktop resource '" + narrow(dir.path().native()) + "' is not a regular file");

  const Path missing = dir / L"missing.asar";
  auto gone = sha256_file_digest(missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(PlatformError::Kind::NotFound));
  EXPECT_EQ(gone.error().to_string(), "Vexal Desktop resource '" + narrow(missing.native()) + "' is unavailable: " +
                                          IoError::from_os(ERROR_FILE_NOT_FOUND).to_string());
}

TEST(Sha256FileDigest, ReadsPastOneBlock) {
  TempDir dir;
  // This is 3,145,745 bytes. The 17 extra bytes keep the length from being a multiple of 1 MiB, so
  // a digest that lost a short last read would differ.
  const std::string big(3 * 1'048'576 + 17, 'x');
  write_file(dir / L"big", big);
  // The expected value comes from hashing the same bytes in one go in memory, which makes the test
  // independent of how the file is split into reads.
  EXPECT_EQ(sha256_file_digest(dir / L"big").value(), "sha256:" + hex_lower(sha256(big).value()));
}

TEST(ReadBoundedTextFile, ReadsUpToOneMebibyteOfUtf8) {
  TempDir dir;
  // These two files stand on either side of the limit: 1,048,576 bytes are still read, and one
  // byte more is refused instead of being cut short.
  write_file(dir / L"limit", std::string(1'048'576, 'a'));
  write_file(dir / L"over", std::string(1'048'577, 'a'));
  // A lone E9 byte starts a three-byte UTF-8 sequence that never continues, so the text is refused
  // and not converted from another encoding.
  write_file(dir / L"latin1", "caf\xE9");
  write_file(dir / L"bom", "\xEF\xBB\xBFhi");
  EXPECT_EQ(read_bounded_text_file(dir / L"limit").value().size(), 1'048'576u);
  EXPECT_FALSE(read_bounded_text_file(dir / L"over"));
  EXPECT_FALSE(read_bounded_text_file(dir / L"latin1"));
  EXPECT_FALSE(read_bounded_text_file(dir.path()));
  EXPECT_FALSE(read_bounded_text_file(dir / L"missing"));
  // The byte order mark stays in the returned text. The JSON version reader refuses a text that
  // starts with one, so such a package.json gives no version.
  EXPECT_EQ(read_bounded_text_file(dir / L"bom").value(), "\xEF\xBB\xBFhi");
}

TEST(NormalizeVersionText, AcceptsVersionLikeTexts) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"2.0.1.0", "2.0.1.0"},
      {"0.0.0.1", "0.0.0.1"},
      {"1.2.3-beta+7", "1.2.3-beta+7"},
      {"10", "10"},
      {"  1.2.3\t\n", "1.2.3"},
      {"\xE3\x80\x80" "1.2.3\xC2\xA0", "1.2.3"},  // ideographic and no-break spaces
      {"0.0.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
      {"1.2 3", std::nullopt},
      {"1.2_3", std::nullopt},
      {std::string(64, '1'), std::string(64, '1')},
      {std::string(65, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_version_text(c.in), c.out);
  }
}

TEST(ReadPackageJsonVersion, TakesOnlyAStringVersionOfAnObject) {
  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {R"({"version":"3.1.4"})", "3.1.4"},
      {" \n{\"name\":\"x\",\"version\":\" 5.0.0 \"}\r\n", "5.0.0"},
      {R"({"version":3})", std::nullopt},
      {"\xEF\xBB\xBF{\"version\":\"3.1.4\"}", std::nullopt},
      {R"(["3.1.4"])", std::nullopt},
      {R"({"version":"3.1.4"} x)", std::nullopt},
      {R"({"version":"3.1.4")", std::nullopt},
      {R"({"name":"no version"})", std::nullopt},
      {R"({"version":"0.0.0.0"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_package_json_version(c.text), c.out);
  }
  // The nested value stands before the version, so the reader has to get through 300,000 levels
  // and still go on to the key it wants. A parser that called itself once per bracket could run
  // out of stack here.
  const std::string deep = "{\"a\":" + std::string(300'000, '[') + std::string(300'000, ']') + ",\"version\":\"1.0\"}";
  EXPECT_EQ(read_package_json_version(deep), "1.0");
  // Brackets that are never closed must end as an ordinary refusal, not as a crash.
  EXPECT_EQ(read_package_json_version(std::string(300'000, '[')), std::nullopt);
}

// ---- The ASAR header -------------------------------------------------------------------------------

TEST(ParseAsarHeader, ReportsWhatIsWrong) {
  struct Case {
    std::string json;
    std::string error_part;  // empty: parses
  };
  // An offset may be a JSON integer or a decimal string, and a leading plus sign is accepted, but
  // size has to be a number. The value 99999999999999999999 is all digits yet larger than the
  // greatest 64-bit number, 18446744073709551615, so it is refused as well. Unknown keys are
  // skipped, while a repeated key that the reader uses is an error even when both values agree.
  const Case cases[] = {
      {R"({"files":{"package.json":{"size":3,"offset":"12"}}})", ""},
      {R"({"files":{"package.json":{"size":3,"offset":"+12","unpacked":false},"x":{"y":[1,{"z":null}]}},"w":1})", ""},
      {R"([])", "an ASAR JSON object"},
      {R"("files")", "an ASAR JSON object"},
      {R"({"files":{"package.json":{"size":3,"offset":"1x"}}})", "an unsigned ASAR offset (integer or decimal string)"},
      {R"({"files":{"package.json":{"size":3,"offset":-1}}})", "an unsigned ASAR offset (integer or decimal string)"},
      {R"({"files":{"package.json":{"size":3,"offset":1.5}}})", "an unsigned ASAR offset (integer or decimal string)"},
      {R"({"files":{"package.json":{"size":3,"offset":"99999999999999999999"}}})", "an unsigned ASAR offset"},
      {R"({"files":{"package.json":{"size":"3","offset":0}}})", "expected u64"},
      {R"({"files":{}})", "missing field `package.json`"},
      {R"({"nothing":1})", "missing field `files`"},
      {R"({"files":{"package.json":{"offset":0}}})", "missing field `size`"},
      {R"({"files":{"package.json":{"size":1,"offset":0}},"files":{}})", "duplicate field `files`"},
      {R"({"files":{"package.json":{"size":1,"offset":0},"package.json":{"size":1,"offset":0}}})",
       "duplicate field `package.json`"},
      {R"({"files":{"package.json":{"size":1,"size":2,"offset":0}}})", "duplicate field `size`"},
      {R"({"files":{"package.json":{"size":1,"offset":0}}} {})", "parse error"},
      {R"({"files":{"package.json":)", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_asar_header(c.json);
    if (c.error_part.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      // Only a part of the message is compared, so the parser may add details such as a position
      // without breaking the test.
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
  // Deep nesting is no danger to the reader.
  EXPECT_FALSE(parse_asar_header(std::string(200'000, '[')));
  // This text is balanced, valid JSON. It fails because files is an array where an object is
  // needed, and only after the nesting has been dealt with.
  EXPECT_FALSE(parse_asar_header("{\"files\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}"));
  // Duplicates of keys the reader does not use are no concern of it.
  EXPECT_TRUE(parse_asar_header(R"({"files":{"a":{"x":1,"x":2},"package.json":{"size":1,"offset":0}}})"));
}

TEST(ReadAsarPackageVersion, ReadsTheArchivedPackageJson) {
  TempDir dir;
  std::string package_json = R"({"name":"sample","version":"4.5.6"})";
  // Trailing spaces bring the JSON to exactly the 300 bytes that the header names. They are legal
  // JSON white space, so the padded text still parses.
  package_json.resize(300, ' ');
  ASSERT_EQ(package_json.size(), 300u);
  const std::string header = R"({"files":{"package.json":{"size":300,"offset":"1234"}}})";
  // The 1,234 filler bytes push package.json away from the start of the content area. Reading from
  // the wrong base, or ignoring the offset, would land on filler and give no version.
  write_file(dir / L"offset.asar", make_asar(header, std::string(1234, '#') + package_json));
  EXPECT_EQ(read_asar_package_version(dir / L"offset.asar"), "4.5.6");

  // The header may fill its whole 16 MiB bound.
  std::string big_header = R"({"files":{"package.json":{"size":19,"offset":0}},"pad":")";
  // Two bytes are left free for the closing quote and brace, so N becomes exactly 16,777,216. One
  // more is refused, as the test of malformed archives shows.
  big_header.resize(16'777'216 - 2, 'p');
  big_header += "\"}";
  write_file(dir / L"big.asar", make_asar(big_header, R"({"version":"1.0.0"})"));
  EXPECT_EQ(read_asar_package_version(dir / L"big.asar"), "1.0.0");

  write_file(dir / L"real.asar", testing::sample_asar());
  EXPECT_EQ(read_asar_package_version(dir / L"real.asar"), "7.8.9");
  // This archive yields no version of its own. Later tests rely on that to make the search go on
  // to the loose package.json files.
  write_file(dir / L"real-unpacked.asar", testing::sample_unpacked_asar());
  EXPECT_EQ(read_asar_package_version(dir / L"real-unpacked.asar"), std::nullopt);
}

TEST(ReadAsarPackageVersion, MalformedArchivesGiveNoVersion) {
  // These 49 bytes of JSON give the words 4, 60, 56 and 49 and a content start at byte 68. The
  // content is 19 bytes long, exactly the size that the entry names, so the whole file has 87
  // bytes.
  const std::string good_json = R"({"files":{"package.json":{"size":19,"offset":0}}})";
  const std::string content = R"({"version":"1.0.0"})";
  const std::string good = make_asar(good_json, content);
  // Overwrites one header word in a copy of the good archive: 0 is the leading 4, 4 is P + 4, 8 is
  // P and 12 is N. Nothing else changes, so the failure can be put down to that word.
  const auto patched = [&](size_t at, uint32_t value) {
    std::string s = good;
    s.replace(at, 4, le32(value));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The patched sizes are 60 instead of 56 and 64 instead of 60, close enough that only an exact
  // comparison finds them. An entry at offset 1 ends one byte past the file. The largest offset
  // tests for wraparound: its longer JSON puts the content at byte 84, and 84 plus 2^64 - 1 wraps
  // to 83, so an unchecked sum would end at 102, inside the 103-byte file.
  const Case cases[] = {
      {"truncated pickle", good.substr(0, 12)},
      {"shorter than its header", good.substr(0, 20)},
      {"first word not 4", patched(0, 5)},
      {"empty header string", patched(12, 0)},
      {"header string over 16 MiB", patched(12, 16'777'217)},
      {"pickle size not N rounded up plus 4", patched(8, 60)},
      {"header size not P plus 4", patched(4, 64)},
      {"invalid JSON", make_asar(R"({"files":{"package.json":{"size":19,"offset":0}})", content)},
      {"offset as a non-decimal string", make_asar(R"({"files":{"package.json":{"size":19,"offset":"0x0"}}})", content)},
      {"size 0", make_asar(R"({"files":{"package.json":{"size":0,"offset":0}}})", content)},
      {"unpacked", make_asar(R"({"files":{"package.json":{"size":19,"offset":0,"unpacked":true}}})", content)},
      {"size over 1 MiB", make_asar(R"({"files":{"package.json":{"size":1048577,"offset":0}}})", content)},
      {"entry beyond the file", make_asar(R"({"files":{"package.json":{"size":19,"offset":1}}})", content)},
      {"offset overflows", make_asar(R"({"files":{"package.json":{"size":19,"offset":18446744073709551615}}})", content)},
      {"header not UTF-8", make_asar("{\"files\":{\"\xFF\":1,\"package.json\":{\"size\":19,\"offset\":0}}}", content)},
      {"package.json not UTF-8", make_asar(good_json, "{\"version\":\"1.0\xFF\"}")},
  };
  TempDir dir;
  write_file(dir / L"good.asar", good);
  // The unpatched archive has to be readable first; otherwise the cases below would pass for a
  // reason that has nothing to do with their defect.
  ASSERT_EQ(read_asar_package_version(dir / L"good.asar"), "1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / L"case.asar", c.bytes);
    EXPECT_EQ(read_asar_package_version(dir / L"case.asar"), std::nullopt);
  }
  // A folder and a missing file give no version either, so a caller has one outcome to handle and
  // no separate error.
  EXPECT_EQ(read_asar_package_version(dir.path()), std::nullopt);
  EXPECT_EQ(read_asar_package_version(dir / L"missing.asar"), std::nullopt);
}

// ---- Installation folders --------------------------------------------------------------------------------

TEST(InspectInstallRoot, ReadsTheRealArchiveAndDigestsIt) {
  TempDir dir;
  const Path x = dir / L"Vexal";
  // The helper fills the folder that holds Parlune.exe, here the app folder below the root, and by
  // default puts the sample archive with version 7.8.9 into it.
  make_desktop_folder(x / L"app");
  auto found = inspect_install_root(x);
  ASSERT_TRUE(found) << found.error().to_string();
  const Path c = canon(x);
  EXPECT_TRUE(c.native().starts_with(L"\\\\?\\"));
  EXPECT_EQ(found->desktop_version, "7.8.9");
  EXPECT_EQ(found->desktop_build, "7.8.9");
  // The integrity value is the digest of the whole archive file, written in the same sha256: form
  // that sha256_file_digest returns.
  EXPECT_EQ(found->desktop_asar_integrity, "sha256:" + std::string(testing::sample_asar_sha256()));
  EXPECT_EQ(found->install_root, c);
  EXPECT_EQ(found->desktop_executable, c / L"app" / L"Parlune.exe");
  EXPECT_EQ(found->desktop_launcher, found->desktop_executable);
  EXPECT_EQ(found->packaged_vexal_cli, c / L"app" / L"resources" / L"vexal.exe");
  // A plain folder has no managed cache to choose from, so the CLI to run is the packaged one
  // itself.
  EXPECT_EQ(found->executable_vexal_cli, found->packaged_vexal_cli);
  const auto& windows = std::get<WindowsPlatformIdentity>(found->platform);
  EXPECT_EQ(windows.package_name, "Vaskel.Vexal");
  // A folder outside the package system still gets a package name and family, but no AppX
  // identity. Code that wants to activate the app by its package must therefore check for null
  // first.
  EXPECT_EQ(windows.package_family_name, "Vaskel.Vexal_portable");
  EXPECT_EQ(found->appx_activation_identity(), nullptr);
}

TEST(InspectInstallRoot, AcceptsThreeLayouts) {
  TempDir dir;
  make_desktop_folder(dir / L"pkg" / L"app");
  make_desktop_folder(dir / L"inside" / L"app");
  make_desktop_folder(dir / L"flat");
  make_desktop_folder(dir / L"cased" / L"App");
  struct Case {
    Path given;
    Path install_root;
    Path desktop;
  };
  // When the given folder is itself named app, the root is its parent. The name is compared by
  // case: for cased\App the given folder stays the root, although Windows would treat App and app
  // as the same folder.
  const Case cases[] = {
      {dir / L"pkg", dir / L"pkg", dir / L"pkg" / L"app"},
      {dir / L"inside" / L"app", dir / L"inside", dir / L"inside" / L"app"},
      {dir / L"flat", dir / L"flat", dir / L"flat"},
      {dir / L"cased" / L"App", dir / L"cased" / L"App", dir / L"cased" / L"App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.given.native()));
    auto found = inspect_install_root(c.given);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->install_root, canon(c.install_root));
    EXPECT_EQ(found->desktop_executable, canon(c.desktop) / L"Parlune.exe");
  }

  // A relative folder is taken from the current directory; the result is absolute.
  const Path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = inspect_install_root(L"flat");
  // The current directory is put back before the assertions. A failed ASSERT leaves the test at
  // once, which would otherwise keep the process inside a temporary folder that Windows then
  // cannot delete.
  std::filesystem::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->install_root, canon(dir / L"flat"));
}

TEST(InspectInstallRoot, ExplainsWhatIsMissing) {
  TempDir dir;
  // app/Parlune.exe without its resources wins over a complete flat copy beside it.
  make_desktop_folder(dir / L"half");
  mkdirs(dir / L"half" / L"app");
  // Being present is enough for a file to count as Parlune.exe here. The error expected for this
  // folder is about the resources, which shows that the executable was found.
  testing::copy_test_file(testing::fixture_path(L"print_args"), dir / L"half" / L"app" / L"Parlune.exe");
  mkdirs(dir / L"empty");
  make_desktop_folder(dir / L"dir-asar");
  // The file has to go first, since a folder cannot be created under a name that a file holds. The
  // case then shows that app.asar must be a file and not merely exist.
  std::filesystem::remove(dir / L"dir-asar" / L"resources" / L"app.asar");
  mkdirs(dir / L"dir-asar" / L"resources" / L"app.asar");

  const Path missing = dir / L"missing";
  struct Case {
    Path given;
    std::string message;
  };
  // A missing folder has no canonical form, so its message quotes the path as given. The other
  // messages show the canonical path, because those folders were opened before something inside
  // them was found lacking.
  const Case cases[] = {
      {missing, "Vexal Desktop directory '" + narrow(missing.native()) +
                    "' is unavailable: " + IoError::from_os(ERROR_FILE_NOT_FOUND).to_string()},
      {dir / L"empty", "Vexal Desktop directory '" + narrow(canon(dir / L"empty").native()) +
                           "' does not contain app/Parlune.exe or Parlune.exe"},
      {dir / L"half", "Vexal Desktop directory '" + narrow(canon(dir / L"half").native()) +
                          "' does not contain the required vexal.exe and app.asar resources beside Parlune.exe"},
      {dir / L"dir-asar", "Vexal Desktop directory '" + narrow(canon(dir / L"dir-asar").native()) +
                              "' does not contain the required vexal.exe and app.asar resources beside Parlune.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.given.native()));
    auto found = inspect_install_root(c.given);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(found.error().to_string(), c.message);
  }
}

// The order checked here is an AppxManifest.xml in the root or beside Parlune.exe, then the
// archive, then a loose package.json and last the word unknown. A source with no usable version is
// passed over and is not an error.
TEST(InspectInstallRoot, TakesTheVersionFromTheFirstSourceThatHasOne) {
  struct Case {
    const char* name;
    std::string root_manifest;  // empty: none
    std::string desktop_manifest;
    bool archive_has_version;
    std::string loose_package_json;  // in D\resources\package.json
    std::string version;
  };
  const Case cases[] = {
      {"manifest in the install root", R"(<Package><Identity Name="x" Version="2.0.1.0" /></Package>)", "", true, "",
       "2.0.1.0"},
      {"manifest beside Parlune.exe", "<Package/>", R"(<Identity Version="3.0.0.0"/>)", true, "", "3.0.0.0"},
      {"single quotes: the archive", R"(<Identity Version='2.0.1.0' />)", "", true, "", "7.8.9"},
      {"space after the equals sign: the archive", R"(<Identity Version= "2.0.1.0" />)", "", true, "", "7.8.9"},
      {"manifest 0.0.0.0: the archive", R"(<Identity Version="0.0.0.0" />)", "", true, "", "7.8.9"},
      {"unterminated manifest value: the archive", R"(<Identity Version="2.0.1.0)", "", true, "", "7.8.9"},
      {"unpacked archive: a loose package.json", "", "", false, R"({"version":"9.9.9"})", "9.9.9"},
      {"nothing", "", "", false, "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Path x = dir / L"X";
    // Only the unpacked sample lets the loose package.json decide; with the ordinary sample the
    // archive supplies 7.8.9.
    make_desktop_folder(x / L"app", c.archive_has_version ? testing::sample_asar() : testing::sample_unpacked_asar());
    if (!c.root_manifest.empty()) write_file(x / L"AppxManifest.xml", c.root_manifest);
    if (!c.desktop_manifest.empty()) write_file(x / L"app" / L"AppxManifest.xml", c.desktop_manifest);
    if (!c.loose_package_json.empty()) write_file(x / L"app" / L"resources" / L"package.json", c.loose_package_json);
    auto found = inspect_install_root(x);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->desktop_version, c.version);
    EXPECT_EQ(found->desktop_build, c.version);
  }
}

// The files are written from the lowest rank to the highest, so each one with a usable version
// takes over from those before it. The resulting order is the folder of Parlune.exe, the install
// root, resources\app and then resources. The archive is the one without a version, since it would
// otherwise decide first.
TEST(InspectInstallRoot, LoosePackageJsonFilesInTheirOrder) {
  TempDir dir;
  const Path x = dir / L"X";
  const Path d = x / L"app";
  make_desktop_folder(d, testing::sample_unpacked_asar());
  write_file(d / L"resources" / L"package.json", R"({"version":"4.0.0"})");
  write_file(d / L"resources" / L"app" / L"package.json", R"({"version":"3.0.0"})");
  mkdirs(d / L"resources" / L"app");
  write_file(d / L"resources" / L"app" / L"package.json", R"({"version":"3.0.0"})");
  EXPECT_EQ(inspect_install_root(x)->desktop_version, "3.0.0");
  write_file(x / L"package.json", R"({"version":"2.0.0"})");
  EXPECT_EQ(inspect_install_root(x)->desktop_version, "2.0.0");
  write_file(d / L"package.json", R"({"version":1})");  // not a string: the next file counts
  EXPECT_EQ(inspect_install_root(x)->desktop_version, "2.0.0");
  write_file(d / L"package.json", R"({"version":"1.0.0"})");
  EXPECT_EQ(inspect_install_root(x)->desktop_version, "1.0.0");
}

// ---- Packages and the official CLI -----------------------------------------------------------------

// A package folder (X\app\...) with a LOCALAPPDATA beside it and a marker file for CLI runs.
struct PackageWorld {
  // The order of these members matters: root, local_app_data and marker are built from dir, and
  // cache from local_app_data, and members are initialized in the order in which they are
  // declared.
  TempDir dir;
  Path root = dir / L"Package";
  Path local_app_data = dir / L"LocalAppData";
  Path cache = local_app_data / L"Vaskel" / L"Vexal" / L"bin";
  Path marker = dir / L"cli-runs.txt";
  ScopedEnv env;

  // The cache folder is not created here, so a test starts without a cache until it adds one.
  PackageWorld() {
    make_desktop_folder(root / L"app");
    mkdirs(local_app_data);
    // The CLI writes each run to the file named by this variable. The exit setting is removed so
    // that a value inherited from the surrounding environment cannot change how the run ends.
    env.set(L"VEXAL_STANDIN_MARKER", marker.native());
    env.unset(L"VEXAL_STANDIN_VERSION_EXIT");
  }

  DesktopPackage package() const {
    return DesktopPackage{"Vaskel.Vexal", "Vaskel.Vexal_pub", "Vaskel.Vexal_1.0.0.0_x64__pub",
                          "Vaskel.Vexal_pub!App", "1.0.0.0", root};
  }
  Path packaged_cli() const { return root / L"app" / L"resources" / L"vexal.exe"; }

  // A cache copy; `differs` appends bytes so that it is not identical to the packaged CLI.
  Path add_cache_copy(const Path& folder, bool differs, uint64_t file_time) const {
    mkdirs(folder);
    const Path copy = folder / L"vexal.exe";
    testing::copy_test_file(packaged_cli(), copy);
    if (differs) {
      std::string bytes = read_file(copy);
      // The folder path is part of the appended text, so copies in different folders also differ
      // from each other.
      bytes += "cache copy " + narrow(folder.native());
      write_file(copy, bytes);
    }
    // The time is set last because writing the file would replace it with the current time.
    testing::set_last_write_time(copy, file_time);
    return copy;
  }
  // True once any run has left its mark; the file is never removed, so it covers everything since
  // the PackageWorld was made.
  bool cli_ran() const { return std::filesystem::exists(marker); }
};

// Only the order of the two values matters for choosing a copy. One test also expects kOlder back
// unchanged, so the time has to survive being stored in the file system.
constexpr uint64_t kOlder = 133'000'000'000'000'000ull;
constexpr uint64_t kNewer = 133'100'000'000'000'000ull;

TEST(ResolveDesktopCli, RunsThePackagedCliWhenThereIsNoCache) {
  PackageWorld w;
  auto found = resolve_desktop_cli(w.package(), w.local_app_data);
  ASSERT_TRUE(found) << found.error().to_string();
  const Path c = canon(w.root);
  EXPECT_EQ(found->executable_vexal_cli, canon(w.packaged_cli()));
  EXPECT_EQ(found->packaged_vexal_cli, c / L"app" / L"resources" / L"vexal.exe");
  EXPECT_EQ(found->desktop_executable, c / L"app" / L"Parlune.exe");
  EXPECT_EQ(found->desktop_launcher, found->desktop_executable);
  EXPECT_EQ(found->install_root, c);
  // The version comes from the package registration; the 7.8.9 in the archive is not consulted for
  // it.
  EXPECT_EQ(found->desktop_version, "1.0.0.0");
  EXPECT_EQ(found->desktop_build, "1.0.0.0");
  EXPECT_EQ(found->desktop_asar_integrity, "sha256:" + std::string(testing::sample_asar_sha256()));
  const auto* appx = found->appx_activation_identity();
  ASSERT_NE(appx, nullptr);
  EXPECT_EQ(appx->package_full_name, "Vaskel.Vexal_1.0.0.0_x64__pub");
  EXPECT_EQ(appx->app_user_model_id, "Vaskel.Vexal_pub!App");
  EXPECT_EQ(std::get<WindowsPlatformIdentity>(found->platform).package_family_name, "Vaskel.Vexal_pub");
  // The whole content is compared, so this also proves that the CLI was started exactly once and
  // with --version as its only argument.
  EXPECT_EQ(read_file(w.marker), "run --version\n");
}

// A cache copy with the same bytes as the packaged CLI needs no trial run, so it is chosen even
// though the packaged CLI would work. The missing marker file proves that nothing was started.
TEST(ResolveDesktopCli, PrefersAnIdenticalCacheCopyWithoutRunningThePackagedCli) {
  PackageWorld w;
  const Path copy = w.add_cache_copy(w.cache, false, kOlder);
  auto found = resolve_desktop_cli(w.package(), w.local_app_data);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->executable_vexal_cli, canon(copy));
  EXPECT_FALSE(w.cli_ran());
}

TEST(ResolveDesktopCli, ChoosesBetweenPackagedCliAndCacheByTheRun) {
  struct Case {
    const wchar_t* version_exit;
    bool with_cache;
    const char* expect;  // "packaged", "cache" or "none"
  };
  // Exit code 0 selects the packaged CLI even when a cache copy exists. Any other code, or a run
  // that outlasts the limit, falls back to the cache, and without a cache the result is an error.
  const Case cases[] = {
      {L"0", true, "packaged"},
      {L"1", true, "cache"},
      {L"2", false, "none"},
      {L"hang", false, "none"},
      {L"hang", true, "cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.version_exit) + (c.with_cache ? " with a cache copy" : " without a cache"));
    PackageWorld w;
    w.env.set(L"VEXAL_STANDIN_VERSION_EXIT", c.version_exit);
    std::optional<Path> copy;
    // The copy must differ from the packaged CLI, since an identical one would be chosen without a
    // run and the exit code would have no effect.
    if (c.with_cache) copy = w.add_cache_copy(w.cache / L"1.2.3", true, kOlder);
    // A CLI that never exits is abandoned at the limit; the others get time enough under load.
    const bool hangs = std::wstring_view(c.version_exit) == L"hang";
    const auto limit = hangs ? std::chrono::milliseconds(500) : std::chrono::milliseconds(20'000);
    auto found = resolve_desktop_cli(w.package(), w.local_app_data, limit);
    // A start that stalled past the short limit was ended before the CLI ran: once more with the
    // default limit, which a slow start does not reach.
    if (hangs && !w.cli_ran()) found = resolve_desktop_cli(w.package(), w.local_app_data);
    // Holds for the hanging cases too: the CLI leaves its mark before it starts to hang.
    EXPECT_TRUE(w.cli_ran());
    if (std::string_view(c.expect) == "none") {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().is(PlatformError::Kind::NotFound));
      EXPECT_EQ(found.error().to_string(),
                "no runnable Vexal CLI was found in the Desktop-managed cache and the packaged CLI could not be "
                "executed directly; launch the official Desktop once to create the cache");
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->executable_vexal_cli,
              std::string_view(c.expect) == "packaged" ? canon(w.packaged_cli()) : canon(*copy));
  }
}

// Two rules of order are checked: the package must be complete before the cache is examined, and
// neither refusal may start the CLI. The invalid cache name makes the first visible, as the wrong
// order would report a different error.
TEST(ResolveDesktopCli, RefusesAnIncompletePackageBeforeLookingAtTheCache) {
  PackageWorld w;
  std::filesystem::remove(w.root / L"app" / L"resources" / L"app.asar");
  // A cache folder whose name is invalid would fail with Io if it were examined.
  auto found = resolve_desktop_cli(w.package(), w.dir / L"bad<name");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "Vexal Desktop package '" + narrow(canon(w.root).native()) +
                                           "' does not contain the required executable, CLI, and app.asar resources");

  DesktopPackage gone = w.package();
  // The root does not exist and so cannot be made canonical; the message quotes it as given.
  gone.install_root = w.dir / L"nowhere";
  auto missing = resolve_desktop_cli(gone, w.local_app_data);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PlatformError::Kind::NotFound));
  EXPECT_EQ(missing.error().to_string(), "Vexal Desktop package '" + narrow(gone.install_root.native()) +
                                             "' is unavailable: " + IoError::from_os(ERROR_FILE_NOT_FOUND).to_string());
  EXPECT_FALSE(w.cli_ran());
}

TEST(FindCachedDesktopCli, TakesTheNewestCopyAndTheLaterOnAnEqualTime) {
  PackageWorld w;
  // No cache is a successful result that holds no path, not an error, which is why value() can be
  // taken before the comparison.
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), std::nullopt);  // no Vaskel folder at all
  mkdirs(w.cache);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), std::nullopt);  // an empty cache

  const Path top = w.add_cache_copy(w.cache, true, kOlder);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(top));
  const Path newest = w.add_cache_copy(w.cache / L"b", true, kNewer);
  // This older copy is created after the newest one and in another sub-folder, so neither the
  // order of creation nor a first or last match would explain the choice of b.
  w.add_cache_copy(w.cache / L"a", true, kOlder);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(newest));

  // The same time as the newest: the later candidate in the list wins (listing order of the
  // sub-folders, after the top-level copy).
  testing::set_last_write_time(top, kNewer);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(newest));
  mkdirs(w.cache / L"c");
  // Folder c is expected to be listed after b, as NTFS does by sorting names. On a file system
  // with another listing order the winner of this tie could differ.
  testing::copy_test_file(newest, w.cache / L"c" / L"vexal.exe");
  testing::set_last_write_time(w.cache / L"c" / L"vexal.exe", kNewer);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(w.cache / L"c" / L"vexal.exe"));

  // A folder named vexal.exe is no candidate.
  mkdirs(w.cache / L"d" / L"vexal.exe");
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(w.cache / L"c" / L"vexal.exe"));
}

// A path that cannot exist because a file stands where a folder is needed counts as no cache. A
// name that Windows does not allow is a real failure and is reported as Io, so the caller does not
// take it for an empty cache.
TEST(FindCachedDesktopCli, NotFoundAlongTheWayIsNoCacheOtherFailuresAreIo) {
  PackageWorld w;
  write_file(w.local_app_data / L"Vaskel", "a file where a folder should be");
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), std::nullopt);

  auto bad = find_cached_desktop_cli(w.dir / L"bad<name");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(PlatformError::Kind::Io));
}

TEST(CheckCachedCliCandidate, KeepsOnlyFilesInsideTheCache) {
  PackageWorld w;
  const Path inside = w.add_cache_copy(w.cache / L"1.0", true, kOlder);
  // The text of this path begins with the cache path, since bin-old starts with bin. Comparing
  // plain strings would accept it, so the check has to compare whole path components.
  const Path sibling = w.add_cache_copy(w.cache.parent_path() / L"bin-old", true, kOlder);
  // The second argument is the canonical cache folder. Candidates are made canonical as well, and
  // only then can one be compared with the other.
  const Path c = canon(w.cache);
  auto kept = check_cached_cli_candidate(inside, c).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, canon(inside));
  EXPECT_EQ(kept->modified, kOlder);
  EXPECT_EQ(check_cached_cli_candidate(sibling, c).value(), std::nullopt);
  EXPECT_EQ(check_cached_cli_candidate(w.cache / L"missing.exe", c).value(), std::nullopt);
  // A folder inside the cache passes the location check but is no file, so it is dropped without
  // an error.
  EXPECT_EQ(check_cached_cli_candidate(w.cache / L"1.0", c).value(), std::nullopt);

  // A link from inside the cache to a file outside it is not used.
  const Path link = w.cache / L"vexal.exe";
  // Making links needs a privilege or the developer mode of Windows. Where neither is there, the
  // rest of the test is skipped, after the checks above have already run.
  if (!::CreateSymbolicLinkW(link.c_str(), sibling.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  EXPECT_EQ(check_cached_cli_candidate(link, c).value(), std::nullopt);
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(inside));

  // Nor is a newer copy behind a folder link that leads out of the cache.
  const Path outside = w.add_cache_copy(w.dir / L"Elsewhere", true, kNewer);
  const Path folder_link = w.cache / L"9.9";
  // The file behind this link is newer than the copy inside the cache and would win on time alone,
  // so only the check of the resolved location keeps it out.
  ASSERT_TRUE(::CreateSymbolicLinkW(folder_link.c_str(), outside.parent_path().c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  EXPECT_EQ(find_cached_desktop_cli(w.local_app_data).value(), canon(inside));
}

// ---- AppX packages ----------------------------------------------------------------------------------

appx::FixturePackage vexal_package(const Path& location, appx::PackageVersion version, std::wstring suffix = L"") {
  // The suffix goes into the full name and the application id, so that a test can tell which of
  // several registrations was chosen. The last two values mean that no step fails; the error code
  // matters only once a failing step is set.
  return appx::FixturePackage{L"Vaskel.Vexal", version, L"Vaskel.Vexal_pub", L"Vaskel.Vexal_full" + suffix,
                              {L"Vaskel.Vexal_pub!App" + suffix}, location.native(), std::nullopt, E_FAIL};
}

TEST(SelectHighestPackageVersion, ComparesNumbersAndPrefersTheLaterOnATie) {
  const auto candidate = [](appx::PackageVersion v, const char* tag) {
    // The tag is stored as the package full name, the field that the checks below read back.
    return AppxPackageCandidate{v, DesktopPackage{"Vaskel.Vexal", "f", tag, "a", "", Path()}};
  };
  // As text, 1.9 would sort after 1.10. Compared number by number, 10 beats 9 in the second place,
  // and the large values 65535 in the later places no longer count.
  const std::vector<AppxPackageCandidate> numeric = {candidate({1, 2, 3, 4}, "low"), candidate({1, 10, 0, 0}, "high"),
                                                     candidate({1, 9, 65535, 65535}, "middle")};
  EXPECT_EQ(select_highest_package_version(numeric).package.package_full_name, "high");
  const std::vector<AppxPackageCandidate> tie = {candidate({2, 0, 0, 0}, "first"), candidate({2, 0, 0, 0}, "second"),
                                                 candidate({1, 0, 0, 0}, "lower")};
  EXPECT_EQ(select_highest_package_version(tie).package.package_full_name, "second");
}

TEST(DiscoverAppxInstallation, TakesTheHighestVexalPackage) {
  PackageWorld w;
  CleanDiscoveryEnv clean;
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", w.local_app_data.native());
  const Path other = w.dir / L"Old";
  make_desktop_folder(other / L"app");
  appx::FixtureRegistry registry;
  // The two foreign entries have higher versions, 9 and 99, so they would win if the name were not
  // compared first. The entry in lower case shows that the comparison respects case.
  registry.packages = {
      appx::FixturePackage{L"Other.App", {9, 0, 0, 0}, L"Other.App_x", L"Other.App_full", {L"a", L"b"}, L"C:\\x",
                           std::nullopt, E_FAIL},
      appx::FixturePackage{L"vaskel.vexal", {99, 0, 0, 0}, L"f", L"lower-case", {L"x"}, L"C:\\x", std::nullopt, E_FAIL},
      vexal_package(other, {1, 2, 3, 4}, L"_old"),
      vexal_package(w.root, {1, 10, 0, 0}, L"_new"),
  };
  auto found = discover_appx_installation(appx::fixture_package_manager(registry));
  ASSERT_TRUE(found) << found.error().to_string();
  // The version is made from the four registered numbers and joined with dots, and the archive's
  // own version is not used.
  EXPECT_EQ(found->desktop_version, "1.10.0.0");
  EXPECT_EQ(found->desktop_build, "1.10.0.0");
  EXPECT_EQ(found->install_root, canon(w.root));
  const auto* appx = found->appx_activation_identity();
  ASSERT_NE(appx, nullptr);
  EXPECT_EQ(appx->package_full_name, "Vaskel.Vexal_full_new");
  EXPECT_EQ(appx->app_user_model_id, "Vaskel.Vexal_pub!App_new");
}

TEST(DiscoverAppxInstallation, RefusesWhatItCannotUse) {
  PackageWorld w;
  CleanDiscoveryEnv clean;
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", w.local_app_data.native());

  appx::FixtureRegistry none;
  // The name begins with the wanted one, so a comparison by prefix would wrongly accept it.
  none.packages = {appx::FixturePackage{L"Vaskel.VexalX", {1, 0, 0, 0}, L"f", L"n", {L"a"}, L"C:\\x", std::nullopt,
                                        E_FAIL}};
  auto missing = discover_appx_installation(appx::fixture_package_manager(none));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PlatformError::Kind::NotFound));
  EXPECT_EQ(missing.error().to_string(), "official Vaskel.Vexal AppX package is not installed for the current user");

  appx::FixtureRegistry two_apps;
  two_apps.packages = {vexal_package(w.root, {1, 0, 0, 0}), vexal_package(w.root, {2, 0, 0, 0})};
  two_apps.packages[1].app_user_model_ids.push_back(L"Vaskel.Vexal_pub!Second");
  auto several = discover_appx_installation(appx::fixture_package_manager(two_apps));
  ASSERT_FALSE(several);
  EXPECT_TRUE(several.error().is(PlatformError::Kind::Invalid));
  EXPECT_EQ(several.error().to_string(), "Vexal AppX package must expose exactly one application entry");

  appx::FixtureRegistry zero_apps;
  zero_apps.packages = {vexal_package(w.root, {1, 0, 0, 0})};
  zero_apps.packages[0].app_user_model_ids.clear();
  EXPECT_EQ(discover_appx_installation(appx::fixture_package_manager(zero_apps)).error().to_string(),
            "Vexal AppX package must expose exactly one application entry");

  appx::FixtureRegistry one;
  one.packages = {vexal_package(w.root, {1, 0, 0, 0})};
  // The package itself is usable here, so only the missing cache location can cause the error. It
  // is reported without starting the packaged CLI first, as the marker check at the end shows.
  env.unset(L"LOCALAPPDATA");
  auto no_lad = discover_appx_installation(appx::fixture_package_manager(one));
  ASSERT_FALSE(no_lad);
  EXPECT_TRUE(no_lad.error().is(PlatformError::Kind::NotFound));
  EXPECT_EQ(no_lad.error().to_string(), "LOCALAPPDATA is unavailable; cannot locate the Desktop CLI cache");
  EXPECT_FALSE(w.cli_ran());
}

TEST(DiscoverAppxInstallation, NamesTheStepThatFailed) {
  PackageWorld w;
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", w.local_app_data.native());
  using appx::PackageStep;
  struct Case {
    PackageStep step;
    bool other_package;  // the failure is in a package that would not have matched
    const char* context;
  };
  // Identity and name are read before a package can be recognized, so a failure in an unrelated
  // package stops discovery too. The remaining steps are made to fail in the matching package or
  // in the registry as a whole.
  const Case cases[] = {
      {PackageStep::CreateManager, false, "cannot initialize Windows PackageManager"},
      {PackageStep::FindPackages, false, "cannot enumerate current-user AppX packages"},
      {PackageStep::Identity, true, "cannot read AppX package identity"},
      {PackageStep::Name, true, "cannot read AppX package name"},
      {PackageStep::Version, false, "cannot read Vexal package version"},
      {PackageStep::FamilyName, false, "cannot read Vexal package family"},
      {PackageStep::FullName, false, "cannot read Vexal package full name"},
      {PackageStep::AppListEntries, false, "cannot enumerate Vexal package applications"},
      {PackageStep::AppListSize, false, "cannot count Vexal package applications"},
      {PackageStep::AppUserModelId, false, "cannot read Vexal AppUserModelId"},
      {PackageStep::InstalledLocation, false, "cannot read Vexal install location"},
  };
  const HRESULT hr = E_ACCESSDENIED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    appx::FixtureRegistry registry;
    registry.failure = hr;
    appx::FixturePackage other{L"Other.App", {1, 0, 0, 0}, L"o", L"o", {L"o"}, L"C:\\o", std::nullopt, hr};
    appx::FixturePackage vexal = vexal_package(w.root, {1, 0, 0, 0});
    vexal.failure = hr;
    // Creating the manager and listing the packages happen before there is any single package, so
    // these two failures are set on the registry.
    if (c.step == PackageStep::CreateManager || c.step == PackageStep::FindPackages) {
      registry.fail_at = c.step;
    } else if (c.other_package) {
      other.fail_at = c.step;
    } else {
      vexal.fail_at = c.step;
    }
    // A good registration later in the list is not tried instead.
    registry.packages = {other, vexal, vexal_package(w.root, {1, 0, 0, 0})};
    auto found = discover_appx_installation(appx::fixture_package_manager(registry));
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(PlatformError::Kind::Invalid));
    // Each message names the step and adds the described system error, so the cases differ in
    // their context although they share one HRESULT.
    EXPECT_EQ(found.error().to_string(), std::string(c.context) + ": " + describe_hresult(hr));
  }

  // A failure while stepping through the list ends it there.
  appx::FixtureRegistry walk;
  walk.packages = {vexal_package(w.root, {1, 0, 0, 0}), vexal_package(w.root, {5, 0, 0, 0})};
  walk.fail_at = PackageStep::NextPackage;
  walk.fail_walk_at = 1;
  auto first_only = discover_appx_installation(appx::fixture_package_manager(walk));
  ASSERT_TRUE(first_only) << first_only.error().to_string();
  EXPECT_EQ(first_only->desktop_version, "1.0.0.0");
  // When the walk fails before the first package, the list looks empty, and the answer is the same
  // as for a package that is not installed.
  walk.fail_walk_at = 0;
  EXPECT_EQ(discover_appx_installation(appx::fixture_package_manager(walk)).error().to_string(),
            "official Vaskel.Vexal AppX package is not installed for the current user");
}

// ---- Choosing the source ---------------------------------------------------------------------------------

struct CountingRegistry {
  // Shared, because the returned factories hold their own copy of the pointer. All factories made
  // from one CountingRegistry therefore add to the same count.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  appx::PackageManagerFactory factory(appx::FixtureRegistry registry) const {
    auto inner = appx::fixture_package_manager(std::move(registry));
    // Counts when the factory is called, not when it is made, so 0 means that discovery never
    // asked for a package manager.
    return [inner, counter = calls]() {
      ++*counter;
      return inner();
    };
  }
};

// Sets all six variables that make up a complete override. The default version could not pass as a
// version text, which lets a test see whether it is used without being checked.
void set_probe(ScopedEnv& env, const Path& root, const wchar_t* version = L"not a version") {
  env.set(L"BRINKMOOR_PROBE_PACKAGE_NAME", L"Vaskel.Vexal");
  env.set(L"BRINKMOOR_PROBE_PACKAGE_FAMILY", L"Vaskel.Vexal_probe");
  env.set(L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", L"Vaskel.Vexal_9_x64__probe");
  env.set(L"BRINKMOOR_PROBE_APP_USER_MODEL_ID", L"Vaskel.Vexal_probe!App");
  env.set(L"BRINKMOOR_PROBE_DESKTOP_VERSION", version);
  env.set(L"BRINKMOOR_PROBE_INSTALL_ROOT", root.native());
}

TEST(DiscoverInstallation, ACompleteProbeOverrideIsUsedAsGiven) {
  PackageWorld w;
  CleanDiscoveryEnv clean;
  ScopedEnv env;
  set_probe(env, w.root);
  env.set(L"LOCALAPPDATA", w.local_app_data.native());
  // The identical copy is chosen without a trial run, so the test also covers the cache search for
  // an overridden package.
  const Path copy = w.add_cache_copy(w.cache, false, kOlder);
  CountingRegistry registry;
  auto found = discover_installation(registry.factory({}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*registry.calls, 0);
  // The text comes back unchanged, although normalize_version_text accepts nothing of this kind.
  EXPECT_EQ(found->desktop_version, "not a version");
  EXPECT_EQ(found->desktop_build, "not a version");
  EXPECT_EQ(found->executable_vexal_cli, canon(copy));
  const auto& windows = std::get<WindowsPlatformIdentity>(found->platform);
  EXPECT_EQ(windows.package_name, "Vaskel.Vexal");
  EXPECT_EQ(windows.package_family_name, "Vaskel.Vexal_probe");
  ASSERT_TRUE(windows.appx);
  EXPECT_EQ(windows.appx->package_full_name, "Vaskel.Vexal_9_x64__probe");
  EXPECT_EQ(windows.appx->app_user_model_id, "Vaskel.Vexal_probe!App");

  // An empty LOCALAPPDATA counts as absent: the cache is never looked for below the current folder.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      env.set(L"LOCALAPPDATA", L"");
    } else {
      env.unset(L"LOCALAPPDATA");
    }
    // The override is complete, yet it still needs the cache location and fails without it.
    // Discovery does not move on to another source.
    auto no_lad = discover_installation(registry.factory({}));
    ASSERT_FALSE(no_lad);
    EXPECT_TRUE(no_lad.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(no_lad.error().to_string(), "LOCALAPPDATA is unavailable; cannot locate the Desktop CLI cache");
  }
}

// An override is either complete or an error. Each of the six variables is left out in turn, once
// unset and once empty, which makes twelve rounds, and a usable folder is offered in each to show
// that it does not hide the mistake.
TEST(DiscoverInstallation, APartialProbeOverrideFailsWhateverElseIsThere) {
  PackageWorld w;
  CleanDiscoveryEnv clean;
  make_desktop_folder(w.dir / L"Portable");
  const wchar_t* names[] = {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY",
                            L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", L"BRINKMOOR_PROBE_APP_USER_MODEL_ID",
                            L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT"};
  for (const wchar_t* left_out : names) {
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(narrow(left_out) + (empty ? " empty" : " unset"));
      ScopedEnv env;
      set_probe(env, w.root);
      if (empty) {
        env.set(left_out, L"");
      } else {
        env.unset(left_out);
      }
      env.set(L"BRINKMOOR_INSTALL_ROOT", (w.dir / L"Portable").native());
      CountingRegistry registry;
      auto found = discover_installation(registry.factory({}));
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().is(PlatformError::Kind::Invalid));
      EXPECT_EQ(found.error().to_string(),
                "Gate A installation override must set all package identity, version, and root variables");
      EXPECT_EQ(*registry.calls, 0);
    }
  }
}

// The source is settled by what is set, not by what works: a folder that was named but is unusable
// is an error, and the installed package is not tried in its place.
TEST(DiscoverInstallation, FallsToTheFolderThenThePackageButNeverBack) {
  PackageWorld w;
  CleanDiscoveryEnv clean;
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", w.local_app_data.native());
  make_desktop_folder(w.dir / L"Portable");
  mkdirs(w.dir / L"NoDesktop");
  appx::FixtureRegistry installed;
  installed.packages = {vexal_package(w.root, {3, 0, 0, 0})};

  // Six empty probe variables are no override.
  for (const wchar_t* name : {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY",
                              L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", L"BRINKMOOR_PROBE_APP_USER_MODEL_ID",
                              L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT"}) {
    env.set(name, L"");
  }
  env.set(L"BRINKMOOR_INSTALL_ROOT", (w.dir / L"Portable").native());
  CountingRegistry registry;
  auto folder = discover_installation(registry.factory(installed));
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(folder->install_root, canon(w.dir / L"Portable"));
  // No AppX identity means that the folder was used, although the fixture also offers an installed
  // package.
  EXPECT_EQ(folder->appx_activation_identity(), nullptr);

  // A folder without the desktop app is an error even though a package is installed.
  env.set(L"BRINKMOOR_INSTALL_ROOT", (w.dir / L"NoDesktop").native());
  auto broken = discover_installation(registry.factory(installed));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("does not contain app/Parlune.exe or Parlune.exe"), std::string::npos);
  // The count covers both calls so far: neither the usable folder nor the broken one led to a look
  // at the packages.
  EXPECT_EQ(*registry.calls, 0);

  // An empty BRINKMOOR_INSTALL_ROOT: the package.
  env.set(L"BRINKMOOR_INSTALL_ROOT", L"");
  auto package = discover_installation(registry.factory(installed));
  ASSERT_TRUE(package) << package.error().to_string();
  // The same counter has now seen three discoveries, and only the last one, with no override and
  // no folder, asked for the package manager.
  EXPECT_EQ(*registry.calls, 1);
  EXPECT_EQ(package->desktop_version, "3.0.0.0");
  EXPECT_NE(package->appx_activation_identity(), nullptr);
}

}  // namespace
}  // namespace brinkmoor
