/*
 * Checks how the applications registered for a file are listed with their names, icons and default
 * mark, and how one of them is asked to open the file. A FakeFileHandlers object stands in for the
 * shell while it lives: it supplies the handlers for an extension and logs enumerations and
 * invocations, so it must exist before the call under test. Tests of the default application also
 * register a real extension in the registry. Icons are built pixel by pixel, extracted by the code
 * under test and decoded again by PIL, so that the expected pixels don't depend on the program's
 * own decoder.
 */
#include "platform/windows_file_applications.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/assoc_handlers.h"
#include "fixtures/independent_png.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/png.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

using testing::FakeFileHandlers;
using testing::FakeHandler;

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// An extension registered while the object lives, opened by `program`.
class RegisteredExtension {
 public:
  // The random suffix keeps the keys clear of real file types and of other runs. The extension's
  // default value names the program identifier, whose open command names the program; the
  // association is looked up through that chain.
  explicit RegisteredExtension(const Path& program) {
    const std::wstring suffix = widen(random_hex(6).value_or("000000"));
    extension_ = L".bm" + suffix;
    prog_id_ = L"Brinkmoor.Test." + suffix;
    set(extension_, L"", prog_id_);
    set(prog_id_ + L"\\shell\\open\\command", L"", L"\"" + program.native() + L"\" \"%1\"");
  }
  // Removes both keys with all they contain. The object must therefore outlive the calls that look
  // up the association.
  ~RegisteredExtension() {
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, extension_.c_str());
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, prog_id_.c_str());
  }
  [[nodiscard]] const std::wstring& extension() const { return extension_; }

 private:
  // This is a separate function returning void because ASSERT macros return from the function they
  // stand in and can't be used in a constructor. A failed write marks the test as failed, but the
  // constructor still carries on.
  static void set(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    UniqueHKey k;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    // An empty name selects the key's default value, which is passed as null. The size is in bytes
    // and includes the final null character: with two-byte characters, a value of 10 characters is
    // written as 22 bytes.
    ASSERT_EQ(::RegSetValueExW(k.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::wstring extension_;
  std::wstring prog_id_;
};


// 32x32 pixels: opaque colour bands, a translucent and a transparent quarter.
std::vector<uint8_t> icon_pixels(bool with_alpha) {
  std::vector<uint8_t> rgba(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * 32 + x) * 4];
      // The colours vary with the position, so swapped channels or a flipped image can't pass.
      // None of them wraps: x and y stop at 31, which gives at most 248 for the first two, and the
      // third runs from 255 down to 131.
      p[0] = static_cast<uint8_t>(x * 8);
      p[1] = static_cast<uint8_t>(y * 8);
      p[2] = static_cast<uint8_t>(255 - x * 4);
      // Rows 0 to 15 are opaque. Below them, columns 0 to 15 get alpha 128 and the rest get 0.
      // Without alpha every pixel has 0 here, which must be read as a missing alpha channel and
      // not as a fully transparent image.
      p[3] = !with_alpha ? 0 : (y < 16 ? 255 : (x < 16 ? 128 : 0));
      if (with_alpha && p[3] == 128) p[0] = p[1] = p[2] = 128;  // keep translucent pixels exact
      // Fully transparent pixels are compared with their colour bytes as well, so their colour is
      // fixed at zero.
      if (with_alpha && p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
  }
  return rgba;
}

// A set entry means transparent. The last 8 of the 32 columns are set, which is a different area
// from the transparent quarter of icon_pixels, so the two sources of transparency can't be
// confused.
std::vector<bool> icon_mask() {
  std::vector<bool> mask(32 * 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) mask[static_cast<size_t>(y) * 32 + x] = x >= 24;
  }
  return mask;
}

// Collects 6 bits for each character and emits a byte once 8 are there. For "TWFu" the values are
// 19, 22, 5 and 46, which come out as the bytes 77, 97 and 110, or "Man". Text without the
// expected prefix gives an empty result.
std::vector<uint8_t> decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return {};
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : url.substr(prefix.size())) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    // Padding lands here and is skipped, as is any other character outside the alphabet. Fewer
    // than 8 leftover bits at the end are dropped.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The accumulator is never cleared. Older bits remain above the wanted byte, and the cast
      // cuts them off.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The pixels of an icon data URL, decoded by PIL.
std::optional<testing::DecodedPng> decode_icon(const std::string& url, const testing::TempDir& dir) {
  const auto png = decode_data_url(url);
  const Path file = dir / L"icon.png";
  // The same file name is used on each call, so the picture of an earlier case is overwritten.
  testing::write_file(file, bytes_of(png));
  return testing::decode_png_with_pil(file, dir);
}

class FileApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / L"report.bmtest";
    testing::write_file(file_, "contents");
  }
  testing::TempDir dir_;
  Path file_;
};

TEST_F(FileApplicationsTest, RefusesWhatIsNotAnAbsoluteRegularFile) {
  // A handler is registered for the extension of these paths, so a refusal can't be explained by
  // an empty list.
  FakeFileHandlers handlers({{L".bmtest", {FakeHandler{.name = L"app"}}}});
  std::filesystem::create_directories(dir_ / L"folder.bmtest");
  struct Case {
    const char* label;
    Path path;
    std::string id;
    PlatformError::Kind kind;
    std::string text;
  };
  // The first three rows also carry an empty identifier, yet they must report the path problem:
  // the path is checked before the identifier. An empty text means that the message is left
  // unchecked, since it comes from the system.
  const Case cases[] = {
      {"relative", Path(L"report.bmtest"), "", PlatformError::Kind::Invalid, "an absolute file path is required"},
      {"missing", dir_ / L"missing.bmtest", "", PlatformError::Kind::Io, ""},
      {"folder", dir_ / L"folder.bmtest", "", PlatformError::Kind::Invalid, "a regular file is required"},
      {"empty id", file_, "", PlatformError::Kind::Invalid, "an application identifier is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto opened = open_file_with_application(c.path, c.id);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(opened.error().text(), c.text);
    }
    // Listing takes no identifier, and this row's file is a valid one, so listing it would rightly
    // succeed.
    if (std::string(c.label) == "empty id") continue;
    const auto listed = list_file_applications(c.path);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(listed.error().text(), c.text);
    }
  }
  const auto missing = list_file_applications(dir_ / L"missing.bmtest");
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().source(), nullptr);
  EXPECT_EQ(missing.error().source()->kind(), IoErrorKind::NotFound);
  // None of the calls reached the shell; the path and identifier checks come first.
  EXPECT_EQ(handlers.log().enumerations, 0);
}

TEST_F(FileApplicationsTest, ExtensionIsTheTextAfterTheLastDot) {
  struct Case {
    std::wstring name;
    std::optional<std::wstring> extension;
  };
  // A dot in first place does not start an extension, so .bashrc has none, while the last dot of
  // "..x" stands in second place and counts. Letter case is kept. A lone surrogate is not valid
  // UTF-16, so that name yields no extension.
  const Case cases[] = {{L"a.txt", L".txt"}, {L"archive.tar.GZ", L".GZ"}, {L"..x", L".x"},
                        {L"noext", std::nullopt}, {L".bashrc", std::nullopt}, {std::wstring(L"a.\xD800"), std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    EXPECT_EQ(file_extension_for_handlers(Path(L"C:\\d") / c.name), c.extension);
  }
}

TEST_F(FileApplicationsTest, WithoutAnExtensionNothingIsListedOrOpened) {
  // No handlers are set up; the object is here for its log, which must show that the shell was not
  // asked at all.
  FakeFileHandlers handlers({});
  for (const wchar_t* name : {L"Makefile", L".profile"}) {
    SCOPED_TRACE(narrow(name));
    const Path file = dir_ / name;
    testing::write_file(file, "x");
    const auto listed = list_file_applications(file);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    // Listing answers with an empty success, while opening is an error with the same text that an
    // unknown identifier gets.
    EXPECT_TRUE(listed->empty());
    const auto opened = open_file_with_application(file, "app");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "the application is not registered for this file");
  }
  EXPECT_EQ(handlers.log().enumerations, 0);
}

TEST_F(FileApplicationsTest, ListsHandlersInShellOrderOncePerId) {
  // Eight handlers shrink to four entries. Those with a missing, empty or malformed name are
  // dropped, and so is the second copy, because identifiers are compared without regard to case,
  // accented letters included. A missing, empty or malformed display name is replaced by the
  // identifier. The handlers are registered under an upper-case extension although the file's is
  // lower-case.
  FakeFileHandlers handlers({{L".BMTEST",
                              {
                                  FakeHandler{.name = L"C:\\Apps\\\u00C9diteur.exe", .ui_name = L"\u00C9diteur"},
                                  FakeHandler{.name = std::nullopt, .ui_name = L"broken"},
                                  FakeHandler{.name = L"", .ui_name = L"unnamed"},
                                  FakeHandler{.name = L"c:\\apps\\\u00E9diteur.EXE", .ui_name = L"Second copy"},
                                  FakeHandler{.name = L"viewer", .ui_name = std::nullopt},
                                  FakeHandler{.name = L"bad-ui", .ui_name = std::wstring(L"x\xDC00")},
                                  FakeHandler{.name = std::wstring(L"bad\xD800"), .ui_name = L"bad name"},
                                  FakeHandler{.name = L"empty-ui", .ui_name = L""},
                              }}});
  const auto listed = list_file_applications(file_);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *listed) {
    got.emplace_back(e.id, e.name);
    EXPECT_FALSE(e.is_default);
    EXPECT_FALSE(e.icon.has_value());
  }
  // The first spelling of a repeated identifier wins, along with its display name. The literals
  // are split after the second escape because the following "d" is a hex digit and would be taken
  // into it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"C:\\Apps\\\xC3\x89" "diteur.exe", "\xC3\x89" "diteur"},
      {"viewer", "viewer"},
      {"bad-ui", "bad-ui"},
      {"empty-ui", "empty-ui"},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(FileApplicationsTest, EnumerationFailureIsAnIoError) {
  // The second argument makes the enumeration itself fail with this code, which must appear in the
  // error text as 0x80070005 and not turn into an empty list.
  FakeFileHandlers handlers({}, E_ACCESSDENIED);
  const auto listed = list_file_applications(file_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), PlatformError::Kind::Io);
  EXPECT_NE(listed.error().to_string().find("0x80070005"), std::string::npos) << listed.error().to_string();
  const auto opened = open_file_with_application(file_, "app");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), PlatformError::Kind::Io);
}

// A thread already in the multithreaded apartment is used as it is, as for every COM caller.
TEST_F(FileApplicationsTest, ListsFromAThreadInTheMultithreadedApartment) {
  FakeFileHandlers handlers({{L".bmtest", {FakeHandler{.name = L"app"}}}});
  std::optional<std::string> error;
  // COM apartments belong to a thread, so a new thread is used and the test's own thread keeps its
  // state. The join comes before the error is read below.
  std::thread([&] {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComApartment apartment(hr);
    auto listed = list_file_applications(file_);
    if (!listed) error = listed.error().to_string();
  }).join();
  // The error is dereferenced only if the check fails, which is exactly when it holds a value.
  EXPECT_FALSE(error) << *error;
}

TEST_F(FileApplicationsTest, DefaultComesFromTheAssociation) {
  const Path program = testing::fixture_path(L"print_args");
  RegisteredExtension registered(program);
  const Path file = dir_ / (L"doc" + registered.extension());
  testing::write_file(file, "x");
  // Wine names the fixture program "print_args" as the friendly application name.
  std::wstring upper = program.native();
  // The handler's identifier then differs from the registered program path in letter case alone,
  // which must still count as the same program.
  for (auto& c : upper) c = static_cast<wchar_t>(::towupper(c));
  FakeFileHandlers handlers({{registered.extension(),
                              {FakeHandler{.name = L"other", .ui_name = L"print_args"},
                               FakeHandler{.name = upper, .ui_name = L"Print Args"}}}});
  const auto listed = list_file_applications(file);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  // The first handler's display name equals the friendly name of the association, but the second
  // one's identifier is the program's path. The path match decides, even though the name match
  // comes earlier in the list.
  EXPECT_FALSE((*listed)[0].is_default);
  EXPECT_TRUE((*listed)[1].is_default);
}

TEST_F(FileApplicationsTest, FriendlyNameMarksTheOnlyMatchingHandler) {
  const Path program = testing::fixture_path(L"print_args");
  RegisteredExtension registered(program);
  const Path file = dir_ / (L"doc" + registered.extension());
  testing::write_file(file, "x");
  {
    // Neither identifier is the program's path, so the display name has to decide. It is compared
    // without regard to case, and one match is enough to mark the default.
    FakeFileHandlers handlers({{registered.extension(),
                                {FakeHandler{.name = L"a", .ui_name = L"Viewer"},
                                 FakeHandler{.name = L"b", .ui_name = L"PRINT_ARGS"}}}});
    const auto listed = list_file_applications(file);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_FALSE((*listed)[0].is_default);
    EXPECT_TRUE((*listed)[1].is_default);
  }
  {
    // Two display names match here. The name no longer points to one handler, so none is marked as
    // the default instead of the first being guessed.
    FakeFileHandlers handlers({{registered.extension(),
                                {FakeHandler{.name = L"a", .ui_name = L"print_args"},
                                 FakeHandler{.name = L"b", .ui_name = L"Print_Args"}}}});
    const auto listed = list_file_applications(file);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    for (const auto& e : *listed) EXPECT_FALSE(e.is_default) << e.id;
  }
}

TEST_F(FileApplicationsTest, IconsFromPngFilesAndIconResources) {
  // Two by two pixels of four bytes each make the 16 bytes.
  const auto small_png = encode_png_rgba(2, 2, std::vector<uint8_t>(16, 0x7F));
  testing::write_file(dir_ / L"small.png", bytes_of(small_png));
  std::vector<uint8_t> big_pixels(300 * 300 * 4);
  for (size_t i = 0; i < big_pixels.size(); ++i) big_pixels[i] = static_cast<uint8_t>(i * 31);
  testing::write_file(dir_ / L"big.PNG", bytes_of(encode_png_rgba(300, 300, big_pixels)));
  testing::write_file(dir_ / L"fake.png", "not a png at all");
  const auto rgba = icon_pixels(true);
  // The mask marks nothing as transparent, so the transparency expected below can come only from
  // the alpha channel.
  testing::write_file(dir_ / L"app.ico", testing::make_icon_file(rgba, std::vector<bool>(32 * 32, false)));
  const std::wstring ico = (dir_ / L"app.ico").native();
  const std::wstring folder = dir_.path().native();

  ScopedEnv env;
  env.set(L"BM_ICON_DIR", folder);
  // Removed explicitly, in case the environment of the test run happens to define it.
  env.unset(L"BM_UNSET_DIR");

  const std::string small_url = png_data_url(small_png);
  struct Case {
    const char* label;
    FakeHandler handler;
    std::optional<std::string> icon;  // "ico" for the extracted icon
  };
  // Quotes and outer spaces around a location are ignored, and set variables are expanded in it.
  // Where a location gives no usable picture, the identifier is tried as an icon file, which is
  // why the oversized PNG ends with the icon. An identifier is taken literally: the one holding a
  // variable reference yields nothing, although app.ico exists in that folder.
  const Case cases[] = {
      {"png file", {.name = L"a", .icon_location = L"  \"" + folder + L"\\small.png\"  "}, small_url},
      {"variable", {.name = L"b", .icon_location = L"%BM_ICON_DIR%\\small.png"}, small_url},
      {"unset variable", {.name = L"c", .icon_location = L"%BM_UNSET_DIR%\\small.png"}, std::nullopt},
      {"empty name", {.name = L"d", .icon_location = L"%%" + folder + L"\\small.png"}, std::nullopt},
      {"too large falls back to the id", {.name = ico, .icon_location = folder + L"\\big.PNG"}, "ico"},
      {"not a png", {.name = L"e", .icon_location = folder + L"\\fake.png"}, std::nullopt},
      {"no location uses the id", {.name = L"%BM_ICON_DIR%\\app.ico", .icon_location = std::nullopt}, std::nullopt},
      {"icon resource", {.name = L"f", .icon_location = ico, .icon_index = 0}, "ico"},
      {"indirect string that cannot load", {.name = L"g", .icon_location = L"@{Missing.Package?ms-resource://x}"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileHandlers handlers({{L".bmtest", {c.handler}}});
    const auto listed = list_file_applications(file_);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    const auto& icon = (*listed)[0].icon;
    if (!c.icon) {
      EXPECT_FALSE(icon.has_value());
    } else if (*c.icon == "ico") {
      ASSERT_TRUE(icon.has_value());
      // Extracted icons are compared by their pixels and not by the URL text, since the PNG
      // encoding of the same pixels may differ.
      const auto decoded = decode_icon(*icon, dir_);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, 32u);
      EXPECT_EQ(decoded->height, 32u);
      EXPECT_EQ(decoded->mode, "RGBA");
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two lists of 4096 bytes.
      EXPECT_TRUE(decoded->pixels == rgba);
    } else {
      // For a PNG file the URL must equal the one built from the file's own bytes.
      EXPECT_EQ(icon, c.icon);
    }
  }
}

TEST_F(FileApplicationsTest, IconWithoutAlphaTakesItsTransparencyFromTheMask) {
  // Every alpha byte in this picture is 0. Taken at its word the icon would be invisible.
  const auto colour = icon_pixels(false);
  const auto mask = icon_mask();
  testing::write_file(dir_ / L"plain.ico", testing::make_icon_file(colour, mask));
  const auto url = handler_icon_png((dir_ / L"plain.ico").native(), 0);
  ASSERT_TRUE(url.has_value());
  const auto decoded = decode_icon(*url, dir_);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->pixels.size(), colour.size());
  for (size_t i = 0; i < 32 * 32; ++i) {
    SCOPED_TRACE(i);
    const uint8_t alpha = decoded->pixels[i * 4 + 3];
    // Columns 24 to 31 are masked and must be transparent; the other pixels must be fully opaque,
    // not alpha 0 as in the source.
    ASSERT_EQ(alpha, mask[i] ? 0 : 255);
    // The colour of a transparent pixel is not visible and is left unchecked.
    if (!mask[i]) {
      ASSERT_EQ(decoded->pixels[i * 4], colour[i * 4]);
      ASSERT_EQ(decoded->pixels[i * 4 + 1], colour[i * 4 + 1]);
      ASSERT_EQ(decoded->pixels[i * 4 + 2], colour[i * 4 + 2]);
    }
  }
  EXPECT_FALSE(handler_icon_png((dir_ / L"missing.ico").native(), 0).has_value());
  // A location of nothing but spaces is treated like a missing file: there is no icon, and no
  // error is raised.
  EXPECT_FALSE(handler_icon_png(L"   ", 0).has_value());
}

TEST_F(FileApplicationsTest, ExpandsOnlySetNonEmptyReferences) {
  ScopedEnv env;
  env.set(L"BM_A", L"alpha").unset(L"BM_MISSING");
  struct Case {
    std::wstring in, out;
  };
  // An unset reference is kept with both of its percent signs, and the closing one is not used
  // again as an opening one. In "%BM_MISSING%BM_A%" the rest is therefore "BM_A%", which stays as
  // it is. In the same way "%%" is kept as an empty reference, and a percent sign without a
  // partner is plain text.
  const Case cases[] = {{L"%BM_A%\\x", L"alpha\\x"},       {L"%BM_MISSING%\\x", L"%BM_MISSING%\\x"},
                        {L"%%BM_A%", L"%%BM_A%"},          {L"a%BM_A%b%BM_A%c", L"aalphabalphac"},
                        {L"100%", L"100%"},                {L"%BM_A", L"%BM_A"},
                        {L"%BM_MISSING%BM_A%", L"%BM_MISSING%BM_A%"}, {L"", L""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.in));
    EXPECT_EQ(expand_environment_references(c.in), c.out);
  }
}

TEST_F(FileApplicationsTest, OpensWithTheNamedHandlerAndItsDataObject) {
  // Two handlers match the requested identifier apart from case, and one without a name stands
  // before them. The search must pass over the nameless one and stop at the first match.
  FakeFileHandlers handlers({{L".bmtest",
                              {FakeHandler{.name = L"first"}, FakeHandler{.name = std::nullopt},
                               FakeHandler{.name = L"C:\\Apps\\Viewer.exe"}, FakeHandler{.name = L"c:\\apps\\viewer.exe"}}}});
  const auto canonical = canonicalize(file_);
  ASSERT_TRUE(canonical.has_value());
  // The canonical path has the verbatim prefix. This is checked first because the last check on
  // the opened file would prove nothing without it.
  ASSERT_TRUE(canonical->native().starts_with(L"\\\\?\\"));
  const auto opened = open_file_with_application(*canonical, "c:\\APPS\\viewer.EXE");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_EQ(handlers.log().calls.size(), 1u);
  EXPECT_EQ(handlers.log().calls[0].handler, L"C:\\Apps\\Viewer.exe");
  ASSERT_EQ(handlers.log().calls[0].files.size(), 1u);
  // The comparison keys make the two spellings of the path comparable, so this checks that the
  // same file was handed over; the next check shows that it was handed over without the prefix.
  EXPECT_EQ(path_comparison_key(handlers.log().calls[0].files[0]), path_comparison_key(file_));
  EXPECT_FALSE(handlers.log().calls[0].files[0].starts_with(L"\\\\?\\"));

  const auto unknown = open_file_with_application(file_, "nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), PlatformError::Kind::Invalid);
  EXPECT_EQ(unknown.error().text(), "the application is not registered for this file");
  // Still one call, the earlier one: an unknown identifier starts nothing and does not fall back
  // to another handler.
  EXPECT_EQ(handlers.log().calls.size(), 1u);
}

TEST_F(FileApplicationsTest, InvocationFailureIsReported) {
  // The handler is found and its invocation fails, so the error is of kind Io with the code in its
  // text, unlike the Invalid error for a handler that isn't registered.
  FakeFileHandlers handlers({{L".bmtest", {FakeHandler{.name = L"app", .invoke_result = E_OUTOFMEMORY}}}});
  const auto opened = open_file_with_application(file_, "app");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), PlatformError::Kind::Io);
  EXPECT_NE(opened.error().to_string().find("0x8007000E"), std::string::npos) << opened.error().to_string();
}

TEST_F(FileApplicationsTest, PumpsMessagesWhileTheShellHoldsTheThread) {
  // The handler keeps a reference to the calling thread after its invocation has returned. Opening
  // must go on handling messages until that reference is gone, so the release is already in the
  // log when the call returns.
  FakeFileHandlers handlers({{L".bmtest", {FakeHandler{.name = L"app", .hold_thread_ref = true}}}});
  const auto opened = open_file_with_application(file_, "app");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(handlers.log().thread_ref_taken);
  // The reference is dropped from a timer message on this thread: only the pump delivers it.
  EXPECT_TRUE(handlers.log().thread_ref_released);
}

}  // namespace
}  // namespace brinkmoor
