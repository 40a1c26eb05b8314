/*
 * Checks the rules that decide which routes, navigations, new windows and dropped folder paths the
 * shell accepts, and the scripts and log text built from them. Almost all tests are tables of
 * input and expected result, with no window or server involved. The active Web URL is passed in as
 * an optional: its origin tells the Web UI from foreign sites, and without it no address counts as
 * the Web UI. Some functions take a parsed Url and some take text; routes and navigations are
 * checked in both forms.
 */
#include "desktop-shell/src/core/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace brinkmoor::shell {
namespace {

// Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. A text that does not
// parse is recorded as a failure and the test goes on with an empty Url.
Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Url{});
}

// A route is "/" alone or followed by a query or fragment. Backslashes, white space (U+3000
// included) and a parameter named token in any letter case rule it out, while "tokens" is a
// different name and passes. The limit counts the leading "/?": 2 + 2046 = 2048 bytes pass, 2049
// do not.
TEST(Routes, FollowTheRootRelativeRule) {
  const struct {
    std::string route;
    bool ok;
  } cases[] = {
      {"/", true},
      {"", false},
      {"/?tab=x", true},
      {"/#connect-devices", true},
      {"/?", true},
      {"/#", true},
      {"/settings", false},
      {"//evil.example/", false},
      {"/?a=b\\c", false},
      {"/?a=b c", false},
      {"/?a=b\tc", false},
      {"/?a=\xE3\x80\x80", false},  // U+3000
      {"/?token=x", false},
      {"/?TOKEN=x", false},
      {"/?a=1&Token=2", false},
      {"/?tokens=1", true},
      {"http://127.0.0.1/", false},
      {"/?" + std::string(2046, 'a'), true},
      {"/?" + std::string(2047, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.substr(0, 40) + " (" + std::to_string(c.route.size()) + " bytes)");
    EXPECT_EQ(is_root_relative_route(c.route), c.ok);
  }
}

// The route's own query comes first and the login token is added after it, ahead of the fragment.
// Other login parameters, such as key, are not carried over. The token is decoded and encoded
// again, which is why a%20b turns into a+b with the same meaning.
TEST(Routes, WebUiUrlKeepsTheLoginToken) {
  const struct {
    const char* login;
    const char* route;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:4400/?token=t", "/?tab=x#y", "http://127.0.0.1:4400/?tab=x&token=t#y"},
      {"http://127.0.0.1:4400/?token=t", "/", "http://127.0.0.1:4400/?token=t"},
      {"http://127.0.0.1:4400/?token=a%20b", "/#connect-devices", "http://127.0.0.1:4400/?token=a+b#connect-devices"},
      {"http://127.0.0.1:4400/?key=t", "/?tab=x", "http://127.0.0.1:4400/?tab=x"},
      {"http://127.0.0.1:4400/?token=t", "/settings", "http://127.0.0.1:4400/?token=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " + " + c.route);
    Url u = url(c.login);
    // Changes u in place. A route that breaks the rule, such as /settings, leaves the login URL as
    // it was.
    web_ui_url_for_route(u, c.route);
    EXPECT_EQ(u.serialize(), c.expected);
  }
}

TEST(Navigation, LoopbackAndBundledPredicates) {
  // The whole 127.x.x.x range counts, as do [::1] and localhost in any letter case, over http or
  // https. The name with a trailing dot and the IPv4-mapped IPv6 form do not. The function takes
  // text, so input that is no URL is simply false.
  const struct {
    const char* text;
    bool loopback;
  } loopback[] = {
      {"http://127.0.0.1:4400/", true},  {"https://127.9.8.7/", true},   {"http://LocalHost:1/", true},
      {"http://[::1]:80/x", true},       {"http://localhost./", false},  {"http://[::ffff:127.0.0.1]/", false},
      {"ws://127.0.0.1/", false},        {"not a url", false},           {"http://128.0.0.1/", false},
  };
  for (const auto& c : loopback) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_loopback_http_url(c.text), c.loopback);
  }
  // Port 80 is the default for http, so naming it changes nothing. Another port, a user name or
  // https makes it a different place, even under the same host name.
  const struct {
    const char* text;
    bool bundled;
  } bundled[] = {
      {"http://app.brinkmoor.localhost/loading.html", true},
      {"http://app.brinkmoor.localhost:80/x", true},
      {"http://app.brinkmoor.localhost:8080/x", false},
      {"http://u@app.brinkmoor.localhost/x", false},
      {"https://app.brinkmoor.localhost/x", false},
  };
  for (const auto& c : bundled) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_bundled_page_url(url(c.text)), c.bundled);
  }
}

// Two API paths and two folders count whatever the extension, except for presentation.json among
// the harness icons. Elsewhere the last extension decides, in any letter case: cat.PNG counts,
// cat.png.txt does not. Under /api/ an extension is not enough.
TEST(Navigation, PreviewMediaPaths) {
  const struct {
    const char* path;
    bool media;
  } cases[] = {
      {"/api/file", true},
      {"/api/brinkmoor/groups/image", true},
      {"/role-avatars/", true},
      {"/harness-icons/a.json", true},
      {"/harness-icons/presentation.json", false},
      {"/pictures/cat.PNG", true},
      {"/.webp", true},
      {"/api/cat.png", false},
      {"/cat.png.txt", false},
      {"/cat", false},
      {"/cat.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_preview_media_path(c.path), c.media);
  }
}

TEST(Navigation, ClassifiersOnTheWebOrigin) {
  // The token in the query plays no part in the comparison; only scheme, host and port do. That is
  // why localhost:4400 is a foreign site here although it may reach the same machine.
  const std::optional<Url> web = url("http://127.0.0.1:4400/?token=t");
  const struct {
    // A blob URL is judged by the origin inside it: the Web origin's own is a preview, one from
    // port 9 is refused. User info in the address makes even the right host and port external.
    const char* text;
    bool with_web;
    // Stricter than a navigation: /sessions/1 may load in the existing window but gets no new one,
    // and the bundled pages are refused here as well.
    NewWindowTarget new_window;
    // Of the bundled origin, the loading and onboarding pages are allowed, with or without a Web
    // URL; shell.js from the same origin is refused.
    NavigationTarget navigation;
  } cases[] = {
      {"http://127.0.0.1:4400/", false, NewWindowTarget::External, NavigationTarget::External},
      {"http://127.0.0.1:4400/", true, NewWindowTarget::WebUi, NavigationTarget::WebUi},
      {"http://127.0.0.1:4400/extensions", true, NewWindowTarget::WebUi, NavigationTarget::WebUi},
      {"http://127.0.0.1:4400/index.html", true, NewWindowTarget::WebUi, NavigationTarget::WebUi},
      {"http://127.0.0.1:4400/sessions/1", true, NewWindowTarget::Refused, NavigationTarget::WebUi},
      {"http://127.0.0.1:4400/api/file?path=x", true, NewWindowTarget::Preview, NavigationTarget::PreviewMedia},
      {"http://localhost:4400/api/file", true, NewWindowTarget::External, NavigationTarget::External},
      {"blob:http://127.0.0.1:4400/0b7e", true, NewWindowTarget::Preview, NavigationTarget::PreviewMedia},
      {"blob:http://127.0.0.1:9/0b7e", true, NewWindowTarget::Refused, NavigationTarget::Refused},
      {"http://u:p@127.0.0.1:4400/", true, NewWindowTarget::External, NavigationTarget::External},
      {"https://example.com/", true, NewWindowTarget::External, NavigationTarget::External},
      {"mailto:a@b.c", true, NewWindowTarget::Refused, NavigationTarget::Refused},
      {"about:blank", true, NewWindowTarget::Refused, NavigationTarget::Refused},
      {"http://app.brinkmoor.localhost/loading.html?status=x", true, NewWindowTarget::Refused,
       NavigationTarget::BuiltinPage},
      {"http://app.brinkmoor.localhost/onboarding.html#a", false, NewWindowTarget::Refused,
       NavigationTarget::BuiltinPage},
      {"http://app.brinkmoor.localhost/shell.js", true, NewWindowTarget::Refused, NavigationTarget::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.with_web ? " with" : " without") + " a Web URL");
    const std::optional<Url> w = c.with_web ? web : std::nullopt;
    EXPECT_EQ(classify_new_window_url(url(c.text), w), c.new_window);
    EXPECT_EQ(classify_navigation(url(c.text), w), c.navigation);
  }
}

TEST(Navigation, RedactsUrlsForTheLog) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:4400/app/index.html?token=secret#x", "http://127.0.0.1:4400/app/index.html"},
      {"https://u:p@Example.COM:443/a", "https://example.com/a"},
      {"about:blank", "[redacted]"},
      {"file:///C:/x", "[redacted]"},
      {"not a url", "[redacted]"},
      {"http://h/" + std::string(16385 - 9, 'a'), "[redacted]"},
      {"http://h/" + std::string(3000, 'a'), "http://h/" + std::string(2048 - 9, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(redact_url_for_log(c.text), c.expected);
  }
}

// The given text ends inside an open call within an open function. The configuration becomes the
// call's argument, and the closing text ends both, so the script passed in must leave exactly
// these two open. The comparison is exact: a new key or another key order changes the expected
// text.
TEST(Navigation, InitScriptEndsWithTheConfiguration) {
  EXPECT_EQ(build_init_script("(()=>{__brinkmoorDesktopShellInit(", 110, "42-1700000000000000000"),
            "(()=>{__brinkmoorDesktopShellInit("
            "{\"appOrigin\":\"http://app.brinkmoor.localhost\",\"bootId\":\"42-1700000000000000000\","
            "\"initialZoomPercent\":110,\"isMacos\":false,\"isWindows\":true,\"loading\":\"/loading.html\","
            "\"onboarding\":\"/onboarding.html\",\"sidebarBrowserVersion\":1,\"supportsSidebarBrowser\":true,"
            "\"zoomLadder\":[50,67,75,80,90,100,110,125,150,175,200]});\n})();\n");
}

TEST(DroppedPath, SettlesOnlyUsablePaths) {
  // Drive paths and network shares pass, and a trailing backslash is kept. A drive root, a
  // relative path, a path that resolves to the root (C:\a\..) and one with a control character do
  // not. Those are still answered, with an empty string, so the page gets a reply either way.
  const struct {
    std::optional<std::wstring> path;
    std::string expected_text;
  } cases[] = {
      {L"C:\\Users\\me\\project", "\"C:\\\\Users\\\\me\\\\project\""},
      {L"C:\\Users\\me\\project\\", "\"C:\\\\Users\\\\me\\\\project\\\\\""},
      {L"\\\\server\\share\\dir", "\"\\\\\\\\server\\\\share\\\\dir\""},
      {std::nullopt, "\"\""},
      {L"C:\\", "\"\""},
      {L"project", "\"\""},
      {L"C:\\a\\..", "\"\""},
      {L"C:\\a\tb", "\"\""},
  };
  // 4096 UTF-16 units pass, 4097 do not.
  EXPECT_EQ(settle_dropped_path(7, L"C:\\" + std::wstring(4093, L'a')),
            "window.__brinkmoorSettleDroppedPath?.(7, \"C:\\\\" + std::string(4093, 'a') + "\");");
  EXPECT_EQ(settle_dropped_path(7, L"C:\\" + std::wstring(4094, L'a')), "window.__brinkmoorSettleDroppedPath?.(7, \"\");");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The id is the largest 64-bit unsigned value and has to be written out in full digits, with
    // no sign or exponent.
    EXPECT_EQ(settle_dropped_path(18446744073709551615ull, cases[i].path),
              "window.__brinkmoorSettleDroppedPath?.(18446744073709551615, " + cases[i].expected_text + ");");
  }
}

// No result means no script is run at all, unlike an unusable path, which is answered with an
// empty string. The source must share the Web URL's origin, whatever its path. The id must be a
// non-negative integer; a repeated key or text after the object voids the message, while an extra
// key does not.
TEST(DroppedPath, AnswersOnlyTheActiveWebOrigin) {
  const std::optional<Url> web = url("http://127.0.0.1:4400/?token=t");
  const std::wstring folder = L"C:\\work\\repo";
  const std::string answer = "window.__brinkmoorSettleDroppedPath?.(5, \"C:\\\\work\\\\repo\");";
  const struct {
    const char* source;
    const char* message;
    bool with_web;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://127.0.0.1:4400/sessions", "{\"brinkmoorDroppedPath\":5}", true, answer},
      {"http://127.0.0.1:4400/sessions", "{\"brinkmoorDroppedPath\":5,\"other\":1}", true, answer},
      {"http://127.0.0.1:5500/", "{\"brinkmoorDroppedPath\":5}", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":5}", false, std::nullopt},
      {"http://app.brinkmoor.localhost/loading.html", "{\"brinkmoorDroppedPath\":5}", true, std::nullopt},
      {"https://example.com/", "{\"brinkmoorDroppedPath\":5}", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":-5}", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":5.5}", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":5,\"brinkmoorDroppedPath\":6}", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":5} x", true, std::nullopt},
      {"http://127.0.0.1:4400/", "{}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.message);
    EXPECT_EQ(answer_path_request(c.source, c.message, c.with_web ? web : std::nullopt, folder), c.expected);
  }
  // Zero, several or unreadable objects reach the answer as no path.
  EXPECT_EQ(answer_path_request("http://127.0.0.1:4400/", "{\"brinkmoorDroppedPath\":5}", web, std::nullopt),
            "window.__brinkmoorSettleDroppedPath?.(5, \"\");");
}

// The text forms the shell's page rules use.
TEST(ShellRoutes, RouteRuleAndTheWebUiUrlForARoute) {
  struct Case {
    const char* route;
    bool accepted;
  } routes[] = {{"/", true}, {"/?tab=x", true}, {"/#connect-devices", true}, {"", false}, {"x", false},
                {"/x", false}, {"//host", false}, {"/? a", false}, {"/?a\\b", false}, {"/?Token=1", false},
                {"/?a=1&TOKEN=2", false}};
  for (const auto& c : routes) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(is_root_relative_route(c.route), c.accepted);
  }
  EXPECT_FALSE(is_root_relative_route("/?" + std::string(2047, 'a')));
  // %2B is an encoded plus sign. It must come out as %2B again, because a bare + in a query reads
  // as a space and would change the token.
  const std::string login = "http://127.0.0.1:4100/?token=a%2Bb";
  EXPECT_EQ(web_ui_url_for_route(login, "/?tab=x#y"), "http://127.0.0.1:4100/?tab=x&token=a%2Bb#y");
  EXPECT_EQ(web_ui_url_for_route(login, "/"), "http://127.0.0.1:4100/?token=a%2Bb");
  EXPECT_EQ(web_ui_url_for_route("http://127.0.0.1:4100/", "/?tab=x"), "http://127.0.0.1:4100/?tab=x");
  // The refused route gives back the login URL untouched, so the caller still has an address that
  // opens.
  EXPECT_EQ(web_ui_url_for_route(login, "/x"), login);
}

// Takes both URLs as text. Port 81 turns the bundled host into an ordinary foreign site, hence
// external, while an unknown page on the real bundled origin is refused. Without a Web URL the
// same local address is external too.
TEST(ShellRoutes, ClassifiesNavigations) {
  const std::optional<std::string> web = "http://127.0.0.1:4100/?token=t";
  struct Case {
    const char* url;
    std::optional<std::string> web;
    NavigationTarget target;
  } cases[] = {
      {"http://app.brinkmoor.localhost/loading.html?status=starting", web, NavigationTarget::BuiltinPage},
      {"http://app.brinkmoor.localhost/other.html", web, NavigationTarget::Refused},
      {"http://app.brinkmoor.localhost:81/loading.html", web, NavigationTarget::External},
      {"http://127.0.0.1:4100/settings", web, NavigationTarget::WebUi},
      {"http://127.0.0.1:4100/api/file?path=x", web, NavigationTarget::PreviewMedia},
      {"http://127.0.0.1:4100/a/b.PNG", web, NavigationTarget::PreviewMedia},
      {"http://127.0.0.1:4100/", std::nullopt, NavigationTarget::External},
      {"https://example.com/", web, NavigationTarget::External},
      {"file:///c:/x", web, NavigationTarget::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(classify_navigation(c.url, c.web), c.target);
  }
}

}  // namespace
}  // namespace brinkmoor::shell
