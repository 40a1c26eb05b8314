/*
 * Checks the application context that the shell starts from, along with the pieces it is put
 * together from. The first test builds it and compares identity, capabilities, access table and
 * assets with fixed values, so a version bump or a new capability has to be repeated here. The
 * others cover the window icon, version parsing and the script injected into pages, each through
 * its own function and without a context.
 */
#include "desktop-shell/src/context/application_context.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/context/page_script.h"

namespace brinkmoor::shell::context {
namespace {

TEST(ApplicationContext, BuildsOnItsOwnThreadWithTheShellsIdentity) {
  const auto context = build_generated_context_on_big_stack();
  // Stops here with the builder's own error text, as nothing below can be read without a context.
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->product_name, "Brinkmoor");
  EXPECT_EQ(context->version, "0.49.1");
  EXPECT_EQ(context->identifier, "com.brinkmoor.shell");
  EXPECT_EQ(context->package_info.name, "Brinkmoor");
  EXPECT_EQ(context->package_info.package_name, "brinkmoor-shell");
  EXPECT_EQ(context->package_info.version, (SemanticVersion{0, 49, 1, "", ""}));
  EXPECT_TRUE(context->package_info.authors.empty());
  EXPECT_EQ(context->frontend_dist, "../../ui");
  EXPECT_EQ(context->icons, (std::vector<std::string>{"icons/icon.ico", "icons/tray.png"}));
  // Comparing vectors checks the order as well as the names.
  EXPECT_EQ(context->capabilities,
            (std::vector<std::string>{"embedded-pages", "window-chrome", "desktop-notifications", "startup-diagnostics",
                                      "desktop-downloads", "vexal-desktop", "extension-window", "sidebar-browser",
                                      "system-fonts"}));
  ASSERT_TRUE(context->manifests.contains("__app-acl__"));
  EXPECT_EQ(context->manifests.at("__app-acl__").permissions.size(), 78u);
  EXPECT_EQ(context->access_table.commands().size(), 39u);
  EXPECT_EQ(context->assets.size(), 9u);
  EXPECT_EQ(context->global_script_hashes.size(), 3u);
  EXPECT_TRUE(context->access_table.allows("get_state", "main", "http://app.brinkmoor.localhost/loading.html"));
}

// The expected size is computed from the same system metrics, so the test holds at whatever icon
// size the machine uses.
TEST(ApplicationContext, DefaultWindowIconComesFromTheIconGroupAtTheStandardSize) {
  const auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, static_cast<uint32_t>(standard_icon_dimension(::GetSystemMetrics(SM_CXICON))));
  EXPECT_EQ(icon->height, static_cast<uint32_t>(standard_icon_dimension(::GetSystemMetrics(SM_CYICON))));
  // Four bytes per pixel with no row padding: a 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes. The
  // loop below relies on this layout.
  ASSERT_EQ(icon->rgba.size(), size_t{icon->width} * icon->height * 4);
  bool transparent = false;
  bool opaque = false;
  // Starts at 3 and steps by 4 to visit the alpha byte of each RGBA pixel.
  for (size_t i = 3; i < icon->rgba.size(); i += 4) {
    transparent = transparent || icon->rgba[i] == 0;
    opaque = opaque || icon->rgba[i] == 255;
  }
  // Needing both extremes catches an icon whose alpha was lost, which would be uniformly 0 or 255.
  EXPECT_TRUE(transparent && opaque);

  // GetSystemMetrics returns 0 on failure, so zero and negative metrics fall back to 32; positive
  // ones, even 1, are kept.
  for (const auto& [metric, size] : std::vector<std::pair<int, int>>{{0, 32}, {-4, 32}, {1, 1}, {48, 48}}) {
    SCOPED_TRACE(metric);
    EXPECT_EQ(standard_icon_dimension(metric), size);
  }
}

TEST(ApplicationContext, SemanticVersions) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
  // Exactly three numeric parts are required. A leading zero (01) and an empty pre-release after
  // the hyphen are refused, as semantic versioning demands. In the second row the hyphen starts
  // the pre-release and the plus sign the build part.
  const Case cases[] = {
      {"0.49.1", SemanticVersion{0, 49, 1, "", ""}},
      {"1.2.3-beta.1+build.5", SemanticVersion{1, 2, 3, "beta.1", "build.5"}},
      {"0.49", std::nullopt},
      {"0.49.1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parse_semantic_version(c.text);
    // Has to be an ASSERT: past it, a row with a version implies a parsed value, so both
    // dereferences below are valid.
    ASSERT_EQ(parsed.has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ(*parsed, *c.version);
    }
  }
}

TEST(ApplicationContext, PageScriptIsOneAsciiTextEndingInTheInitCall) {
  const std::string_view script = injected_page_script();
  EXPECT_TRUE(script.starts_with("window.__BRINKMOOR_DESKTOP_SHELL__ = true;"));
  EXPECT_TRUE(script.ends_with(kPageScriptInitCall));
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  EXPECT_TRUE(std::ranges::all_of(script, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // The JSON argument lands unquoted inside the init call, so the page receives an object literal
  // and not a string.
  const std::string complete = complete_page_script(R"({"appOrigin":"http://app.brinkmoor.localhost"})");
  EXPECT_TRUE(complete.ends_with("__brinkmoorDesktopShellInit({\"appOrigin\":\"http://app.brinkmoor.localhost\"});\n})();\n"));
}

}  // namespace
}  // namespace brinkmoor::shell::context
