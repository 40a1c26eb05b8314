#include "desktop-shell/src/context/embedded_assets.h"

#include <gtest/gtest.h>

#include "desktop-shell/src/context/content_security_policy.h"
#include "platform/crypto.h"
#include "platform/png.h"
#include "support/test_support.h"

namespace brinkmoor::shell::context {
namespace {

std::string ui_file(std::string_view path) {
  return testing::read_file(testing::source_path(L"desktop-shell\\ui") / std::wstring(path.begin() + 1, path.end()));
}

// Builds a script hash in the form a content security policy expects: the Base64 digest after
// sha256-, inside single quotes.
std::string hash_source(const std::string& bytes) {
  const auto digest = sha256(bytes);
  EXPECT_TRUE(digest.has_value());
  return "'sha256-" + encode_base64(*digest) + "'";
}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsFrontEndFile) {
  // The order counts too, since entries are compared by index. A test further down takes entry 0
  // as the loading page.
  const std::vector<std::string_view> expected = {
      "/loading.html", "/vexal-desktop-logo.png", "/shell.css", "/shell.js", "/assets/cove-otter-day.webp",
      "/assets/cove-otter-night.webp", "/onboarding.html", "/loading.js", "/onboarding.js"};
  const auto table = embedded_asset_table();
  // Guards the indexing of expected in the loop.
  ASSERT_EQ(table.size(), expected.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(expected[i]));
    EXPECT_EQ(table[i].path, expected[i]);
    const std::string source = ui_file(table[i].path);
    // An empty source would let the comparisons below pass for an empty asset.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(table[i].plain_size, source.size());
    const auto asset = find_embedded_asset(table[i].path);
    ASSERT_TRUE(asset.has_value());
    // Comparing inside EXPECT_TRUE keeps whole images and scripts out of the failure output.
    EXPECT_TRUE(asset->bytes == source);
  }
}

TEST(EmbeddedAssets, LookupFallbacksAndMediaTypes) {
  struct Case {
    std::string_view request;
    std::optional<std::string_view> entry;
    std::string_view mime;
  };
  // There is no index page, so "/" finds nothing and neither does a directory name. A name without
  // extension may gain .html, query and fragment are cut off, and percent escapes are decoded:
  // /loading%2Ehtml becomes /loading.html.
  const Case cases[] = {
      {"/", std::nullopt, ""},
      {"/index.html", std::nullopt, ""},
      {"/missing.js", std::nullopt, ""},
      {"/assets", std::nullopt, ""},
      {"/loading", "/loading.html", "text/html; charset=utf-8"},
      {"/loading?status=error", "/loading.html", "text/html; charset=utf-8"},
      {"/loading.html?status=error&zoom=110", "/loading.html", "text/html; charset=utf-8"},
      {"/onboarding.html#top", "/onboarding.html", "text/html; charset=utf-8"},
      {"/loading%2Ehtml", "/loading.html", "text/html; charset=utf-8"},
      {"/shell.css", "/shell.css", "text/css; charset=utf-8"},
      {"/shell.js", "/shell.js", "text/javascript; charset=utf-8"},
      {"/vexal-desktop-logo.png", "/vexal-desktop-logo.png", "image/png"},
      {"/assets/cove-otter-night.webp", "/assets/cove-otter-night.webp", "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto entry = resolve_embedded_asset(c.request);
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    const auto asset = find_embedded_asset(c.request);
    ASSERT_EQ(asset.has_value(), c.entry.has_value());
    // Nothing was found, as expected, so there is no entry or asset to look into.
    if (!c.entry) continue;
    EXPECT_EQ(entry->path, *c.entry);
    EXPECT_EQ(asset->mime_type, c.mime);
  }
}

TEST(EmbeddedAssets, HtmlPagesCarryThePolicyWithTheThreeScriptHashes) {
  // The order is part of the expected text: onboarding, loading, then shell. Changing one of these
  // scripts changes its hash and with it the policy.
  const std::string hashes = hash_source(ui_file("/onboarding.js")) + " " + hash_source(ui_file("/loading.js")) +
                             " " + hash_source(ui_file("/shell.js"));
  const std::string expected = "default-src 'none'; script-src 'self' " + hashes +
                               "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                               "connect-src ipc: http://ipc.brinkmoor.localhost";
  for (const auto page : {"/loading.html", "/onboarding.html", "/loading"}) {
    SCOPED_TRACE(page);
    const auto asset = find_embedded_asset(page);
    ASSERT_TRUE(asset.has_value());
    ASSERT_TRUE(asset->csp.has_value());
    EXPECT_EQ(*asset->csp, expected);
  }
  // 53 characters: 8 for the opening quote and sha256-, 44 for 32 digest bytes in Base64, and 1
  // for the closing quote.
  for (const auto source : global_script_hash_sources()) EXPECT_EQ(source.size(), 53u);
  for (const auto other : {"/shell.css", "/shell.js", "/vexal-desktop-logo.png", "/assets/cove-otter-day.webp"}) {
    SCOPED_TRACE(other);
    const auto asset = find_embedded_asset(other);
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->csp.has_value());
  }
  // The configured policy is the one without hashes; in the served policy they follow 'self' in
  // script-src.
  EXPECT_EQ(configured_content_security_policy(),
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.brinkmoor.localhost");
}

// The plain size has to match exactly: one byte less or more is refused even though the stream
// itself is intact.
TEST(EmbeddedAssets, BrokenOrMisSizedStreamsAreRefused) {
  const auto& loading = embedded_asset_table()[0];
  EXPECT_FALSE(decompress_brotli(loading.brotli, loading.plain_size - 1).has_value());
  EXPECT_FALSE(decompress_brotli(loading.brotli, loading.plain_size + 1).has_value());
  std::vector<uint8_t> damaged(loading.brotli.begin(), loading.brotli.end());
  // Half a stream ends before its final block, so it must fail despite the correct plain size.
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(decompress_brotli(damaged, loading.plain_size).has_value());
}

TEST(EmbeddedAssets, TrayIconIsA32PixelRgbaPng) {
  const auto png = tray_icon_png();
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so the fixed offsets up to 25 stay in bounds.
  ASSERT_GT(png.size(), 33u);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // PNG stores integers with the high byte first, so the value is put together by shifts and not
  // read in the machine's own order.
  const auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  // The IHDR data starts at 16, after 8 bytes of signature, 4 of length and 4 of type.
  EXPECT_EQ(be32(16), 32u);  // IHDR width
  EXPECT_EQ(be32(20), 32u);  // IHDR height
  EXPECT_EQ(png[24], 8);     // bit depth
  EXPECT_EQ(png[25], 6);     // RGBA
}

}  // namespace
}  // namespace brinkmoor::shell::context
