/*
 * Pins down which page in which window may call which desktop command. shell_access_table()
 * supplies the resolved table, and its shape is counted first. Then concrete requests, each a
 * command, a window label and a page URL, go through both command_allowed and
 * check_command_access, which must agree. The last test covers the URL patterns and label globs by
 * themselves. The expected counts are literals, so adding or removing a command or grant means
 * changing them here too.
 */
#include "desktop-shell/src/context/access_table.h"

#include <gtest/gtest.h>

#include <set>

namespace brinkmoor::shell::context {
namespace {

// No port is given, so this URL stands for port 80. It carries a query, so grants have to match
// with one present.
constexpr std::string_view kLoading = "http://app.brinkmoor.localhost/loading.html?status=error";
constexpr std::string_view kWebUi = "http://127.0.0.1:4400/?token=abc";

// The totals have to agree with each other: 8 + 19 + 12 = 39 commands, and 8*1 + 19*2 + 12*3 = 82
// grants. With 64 of them remote, 18 are local.
TEST(AccessTable, ResolvesThirtyNineCommandsWithEightyTwoGrants) {
  const auto& table = shell_access_table();
  ASSERT_EQ(table.commands().size(), 39u);
  size_t grants = 0;
  size_t remote = 0;
  // The index is a command's number of grants, 0 to 3. Slot 0 has to stay empty, which follows
  // from the other three slots adding up to 39.
  size_t by_count[4] = {};
  for (const auto& command : table.commands()) {
    grants += command.grants.size();
    // This must stay an ASSERT ahead of the increment, because a fourth grant would index past the
    // end of by_count.
    ASSERT_LE(command.grants.size(), 3u);
    ++by_count[command.grants.size()];
    for (const auto& grant : command.grants) {
      EXPECT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_TRUE(grant.webview_patterns.empty());
      if (!grant.local) ++remote;
    }
  }
  EXPECT_EQ(grants, 82u);
  EXPECT_EQ(remote, 64u);
  EXPECT_EQ(by_count[1], 8u);  // 6 of the built-in pages, 2 of the extension window
  EXPECT_EQ(by_count[2], 19u);
  EXPECT_EQ(by_count[3], 12u);
  EXPECT_TRUE(table.denied().empty());

  // 78 is twice 39, room for an allow- and a deny- identifier per command. Identifiers use hyphens
  // where commands use underscores: window_zoom_step appears as deny-window-zoom-step.
  const auto permissions = app_permissions();
  ASSERT_EQ(permissions.size(), 78u);
  // The set drops duplicates, so a size of 78 proves that no identifier occurs twice.
  std::set<std::string> identifiers;
  for (const auto& p : permissions) identifiers.insert(p.identifier);
  EXPECT_EQ(identifiers.size(), 78u);
  EXPECT_TRUE(identifiers.contains("allow-choose-surface"));
  EXPECT_TRUE(identifiers.contains("deny-window-zoom-step"));
  EXPECT_TRUE(identifiers.contains("allow-vexal-desktop-installed"));

  const auto capabilities = shell_capabilities();
  // Stops the test on a wrong count, so front() and back() below never run on an empty list.
  ASSERT_EQ(capabilities.size(), 9u);
  EXPECT_EQ(capabilities.front().identifier, "embedded-pages");
  EXPECT_EQ(capabilities.back().identifier, "system-fonts");
}

TEST(AccessTable, GrantsByWindowAndOrigin) {
  struct Case {
    std::string_view command;
    std::string_view window;
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      // The loading page in the main window.
      {"get_state", "main", kLoading, true},
      {"retry", "main", kLoading, true},
      {"open_console", "main", kLoading, true},
      {"window_close", "main", kLoading, true},
      {"notification_send", "main", kLoading, false},
      {"download_start", "main", kLoading, false},
      {"get_state", "main", "http://app.brinkmoor.localhost:8080/loading.html", false},
      {"get_state", "main", "https://app.brinkmoor.localhost/loading.html", false},
      {"get_state", "extension", kLoading, false},
      // The Web UI, at 127.0.0.1 or localhost with any port.
      {"window_zoom_step", "main", kWebUi, true},
      {"notification_send", "main", kWebUi, true},
      {"download_start", "main", kWebUi, true},
      {"choose_surface", "main", kWebUi, false},
      {"get_state", "main", kWebUi, false},
      {"retry", "main", kWebUi, false},
      {"notification_send", "main", "http://localhost:5173/extensions", true},
      {"notification_send", "main", "http://LOCALHOST:1/", true},
      {"list_system_fonts", "main", "http://127.0.0.1/", true},
      {"list_system_fonts", "main", "http://127.0.0.1:80/", true},
      // No other origin gets anything.
      {"window_close", "main", "http://[::1]:4400/", false},
      {"window_close", "main", "https://127.0.0.1:4400/", false},
      {"window_close", "main", "http://127.0.0.2:4400/", false},
      {"window_close", "main", "http://127.0.0.1.evil.test:4400/", false},
      {"window_close", "main", "http://example.com/", false},
      {"window_close", "main", "not a url", false},
      // The extension window and the others.
      {"extension_window_drag", "extension", "http://127.0.0.1:9000/", true},
      {"extension_window_hit_regions", "extension", "http://127.0.0.1:9000/", true},
      {"extension_window_drag", "extension", "http://localhost:9000/", false},
      {"extension_window_hit_regions", "extension", "http://localhost:9000/", false},
      {"extension_window_drag", "main", "http://127.0.0.1:9000/", false},
      {"window_close", "extension", "http://127.0.0.1:9000/", false},
      {"window_close", "preview-1", "http://127.0.0.1:4400/", false},
      // Commands outside the table, the framework's own included.
      {"plugin:window|close", "main", kWebUi, false},
      {"unknown", "main", kLoading, false},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since the EXPECT lines alone would not tell which case
    // broke.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.window) + " " + std::string(c.url));
    EXPECT_EQ(command_allowed(c.command, c.window, c.url), c.allowed);
    const auto checked = check_command_access(c.command, c.window, c.url);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!c.allowed) {
      // The text names the command but neither the window nor the URL, so a page can't learn from
      // it which part of the request failed.
      EXPECT_EQ(checked.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(acl_refusal_message("notification_send"), "Command notification_send not allowed by ACL");

  // No command at all for these pages, nor for a window without a grant.
  for (const auto& access : shell_access_table().commands()) {
    // Runs over the table itself rather than a fixed list, so a command added later is covered
    // without a change here.
    SCOPED_TRACE(access.command);
    for (const auto url : {"http://[::1]:4400/", "https://127.0.0.1:4400/", "http://192.168.1.2:4400/"}) {
      EXPECT_FALSE(command_allowed(access.command, "main", url)) << url;
      EXPECT_FALSE(command_allowed(access.command, "extension", url)) << url;
    }
    // Both URLs are good enough for some commands in the main window; here the label alone has to
    // cause the refusal.
    EXPECT_FALSE(command_allowed(access.command, "preview-1", kWebUi));
    EXPECT_FALSE(command_allowed(access.command, "preview-1", kLoading));
  }
}

// Patterns are parsed strictly, while the URLs matched against them are normalized first.
TEST(AccessTable, UrlPatternsAndLabelGlobs) {
  // Each entry breaks the pattern form in its own way: no scheme, no host, no path, user info, an
  // IPv6 literal, a port that is neither a number nor *, and a host with a capital letter.
  for (const auto bad : {"127.0.0.1:*/*", "http://", "http://127.0.0.1:*", "http://user@127.0.0.1/*",
                         "http://[::1]:*/*", "http://127.0.0.1:x/*", "http://Localhost/*"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UrlPattern::parse(bad).has_value());
  }
  const auto pattern = UrlPattern::parse("http://127.0.0.1:*/*");
  ASSERT_TRUE(pattern.has_value());
  // User info, query and fragment don't hinder a match.
  EXPECT_TRUE(pattern->matches("http://user:pw@127.0.0.1:1/a?b#c"));
  EXPECT_TRUE(pattern->matches("http://127.1:65535/"));
  EXPECT_FALSE(pattern->matches("ws://127.0.0.1:1/"));
  const auto fixed = UrlPattern::parse("http://localhost:8080/app/*");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_TRUE(fixed->matches("http://localhost:8080/app/x"));
  // Without a port the URL means 80, which is not the pattern's 8080.
  EXPECT_FALSE(fixed->matches("http://localhost/app/x"));
  EXPECT_FALSE(fixed->matches("http://localhost:8080/other"));

  EXPECT_TRUE(label_glob_matches("main", "main"));
  // A glob must cover the whole label, so a plain name does not match as a prefix.
  EXPECT_FALSE(label_glob_matches("main", "main-2"));
  EXPECT_TRUE(label_glob_matches("preview-*", "preview-12"));
  // A question mark takes exactly one character: "a" fits, "ab" does not.
  EXPECT_TRUE(label_glob_matches("sidebar-?", "sidebar-a"));
  EXPECT_FALSE(label_glob_matches("sidebar-?", "sidebar-ab"));
}

}  // namespace
}  // namespace brinkmoor::shell::context
