/*
 * Checks which routes the shell accepts, how a route is merged into the Web UI's login URL, and
 * where a navigation is sent. The checks are tables of plain strings run through the functions,
 * with no window or server behind them.
 */
#include "desktop-shell/src/shell_routes.h"

#include <gtest/gtest.h>

namespace brinkmoor::shell {
namespace {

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
  // The two leading characters make this 2049 long; length alone refuses it.
  EXPECT_FALSE(is_root_relative_route("/?" + std::string(2047, 'a')));
  const std::string login = "http://127.0.0.1:4100/?token=a%2Bb";
  // The login's token goes after the route's own query and before its fragment, with its %2B left
  // escaped. A refused route, as in the last check, gives the login URL back unchanged.
  EXPECT_EQ(web_ui_url_for_route(login, "/?tab=x#y"), "http://127.0.0.1:4100/?tab=x&token=a%2Bb#y");
  EXPECT_EQ(web_ui_url_for_route(login, "/"), "http://127.0.0.1:4100/?token=a%2Bb");
  EXPECT_EQ(web_ui_url_for_route("http://127.0.0.1:4100/", "/?tab=x"), "http://127.0.0.1:4100/?tab=x");
  EXPECT_EQ(web_ui_url_for_route(login, "/x"), login);
}

TEST(ShellRoutes, ClassifiesNavigations) {
  const std::optional<std::string> web = "http://127.0.0.1:4100/?token=t";
  // Origin decides first: port 81 turns the built-in page's address into an external one, and
  // without a Web UI address a local URL is external too.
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
