/*
 * Checks the notification settings file, the limit on banners, the cleaning of payloads, the click
 * script and the registration of the application identity. Settings go through real files in
 * temporary directories, while the banner limit gets its time as an argument, so no test has to
 * sleep. A payload is cleaned first, its ids then become the extra data, and a click turns such
 * data back into a script for the page. The registration test writes to the registry, but under a
 * sandbox key.
 */
#include "desktop-shell/src/core/notifications.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/text.h"
#include "support/registry_sandbox.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A missing or broken file means off, with banners. An unknown mode name falls back to Banner and
// keeps enabled, but a mode of the wrong type voids the whole record, so its enabled:true is lost.
// The same happens when enabled is absent: "both" is not taken over.
TEST(Notifications, LoadsAndSavesTheSettings) {
  const struct {
    const char* file;
    bool enabled;
    NotificationMode mode;
  } cases[] = {
      {nullptr, false, NotificationMode::Banner},
      {R"({"enabled":true})", true, NotificationMode::Banner},
      {R"({"mode":"both"})", false, NotificationMode::Banner},
      {R"({"enabled":true,"mode":"silent"})", true, NotificationMode::Banner},
      {R"({"enabled":true,"mode":"badge","x":1})", true, NotificationMode::Badge},
      {R"({"enabled":true,"mode":3})", false, NotificationMode::Banner},
      {R"({"enabled":"yes"})", false, NotificationMode::Banner},
      {"not json", false, NotificationMode::Banner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    TempDir dir;
    if (c.file) testing::write_file(dir / kNotificationsName, c.file);
    const auto settings = load_notification_record(dir.path());
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.mode, c.mode);
  }
  TempDir dir;
  // The data folder does not exist yet; saving has to create it.
  ASSERT_TRUE(save_notification_record(dir / L"data", true, NotificationMode::Both));
  EXPECT_EQ(testing::read_file(dir / L"data" / kNotificationsName), "{\"enabled\":true,\"mode\":\"both\"}\n");
  EXPECT_EQ(serialize_notification_state({true, NotificationPermission::Granted, NotificationMode::Both, false}),
            R"({"enabled":true,"permission":"granted","mode":"both","badgeSupported":false})");
}

TEST(Notifications, AllowsTenBannersInFiveSeconds) {
  NotificationSettings settings;
  settings.enabled = true;
  const auto start = std::chrono::steady_clock::time_point{} + 100s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(allow_banner(settings, start + i * 10ms)) << i;
  // Ten banners at 0 to 90 ms fill the window. This attempt and the next are refused and must not
  // be recorded, or they would push the next free slot back.
  EXPECT_FALSE(allow_banner(settings, start + 100ms));
  EXPECT_FALSE(allow_banner(settings, start + 4999ms)) << "4.999 s after the first still counts it";
  // At exactly 5 s the first banner no longer counts: nine remain, and this one makes ten again.
  EXPECT_TRUE(allow_banner(settings, start + 5s));
  EXPECT_EQ(settings.recent_banners.size(), 10u);

  NotificationSettings badge;
  badge.enabled = true;
  badge.mode = NotificationMode::Badge;
  NotificationSettings off;
  for (auto* s : {&badge, &off}) {
    EXPECT_FALSE(allow_banner(*s, start));
    EXPECT_TRUE(s->recent_banners.empty());
  }
}

TEST(Notifications, PreparesPayloadsAndClicks) {
  const std::string spaces = "   ";
  auto content = sanitize_notification_payload(
      {"  " + std::string(300, 't') + " ", std::string(600, 'b'), "group", spaces, "room-1", "test"});
  ASSERT_TRUE(content);
  // Spaces are trimmed before the cut, so the two leading ones do not use up any of the 200
  // characters.
  EXPECT_EQ(content->title, std::string(200, 't'));
  EXPECT_EQ(content->body, std::string(500, 'b'));
  EXPECT_EQ(content->tag, "group");
  // Three spaces count as no id, so only the room reaches the extra data below.
  EXPECT_EQ(content->session_id, std::nullopt);
  EXPECT_EQ(content->room_id, "room-1");
  EXPECT_EQ(json::dump_compact(notification_extra_data(*content)), R"({"roomId":"room-1"})");
  // With neither a title nor a body there is nothing to show, even though a session id is given.
  EXPECT_EQ(sanitize_notification_payload({"", "   ", std::nullopt, "s", std::nullopt, std::nullopt}), std::nullopt);
  auto payload = json::read<NotificationSendPayload>(R"({"title":"t","tag":null,"other":1})");
  ASSERT_TRUE(payload);
  EXPECT_FALSE(json::read<NotificationSendPayload>(R"({"title":null})"));

  const auto script = [](const char* extra) {
    auto v = extra ? json::parse_strict(extra) : std::expected<json::Value, std::string>(json::Value());
    // A null pointer stands for a notification without extra data, which still gives a call, with
    // an empty object.
    return notification_click_script(notification_click_from_extra(extra ? &*v : nullptr));
  };
  EXPECT_EQ(script(nullptr), "window.__brinkmoorDispatchNotificationClick?.({});");
  EXPECT_EQ(script(R"({"sessionId":5,"roomId":"r"})"), R"(window.__brinkmoorDispatchNotificationClick?.({"roomId":"r"});)");
  // The literal is split after \xA8 because a hex escape would take the following b as another
  // digit. The line separator U+2028 comes out escaped, and the blank room id is left out.
  EXPECT_EQ(script("{\"sessionId\":\"a\xE2\x80\xA8" "b\",\"roomId\":\" \"}"),
            R"(window.__brinkmoorDispatchNotificationClick?.({"sessionId":"a\u2028b"});)");
}

std::optional<std::wstring> registered(const wchar_t* name) { return testing::registry_string(kAppUserModelIdKey, name); }

TEST(Notifications, RegistersTheApplicationIdentity) {
  // The registration lands in this test's own key, never in the user's real one.
  testing::CurrentUserSandbox sandbox;
  // Without the sandbox the registration would write to the user's real key, so the test stops
  // here.
  ASSERT_TRUE(sandbox.active());
  TempDir dir;
  const Path exe = testing::make_file(dir / L"install\\libexec\\brinkmoor-shell.exe");
  register_app_user_model_id(exe);
  EXPECT_EQ(registered(L"DisplayName"), L"Brinkmoor");
  EXPECT_EQ(registered(L"IconUri"), std::nullopt);
  testing::make_file(dir / L"install\\icons\\icon.ico");
  register_app_user_model_id(exe);
  // The path is stored as it was built, with the ".." still in it.
  EXPECT_EQ(registered(L"IconUri"), (dir / L"install\\libexec\\..\\icons\\icon.ico").native());
  // An icon beside the executable beats the one in the icons folder, and registering again
  // replaces the stored value.
  testing::make_file(dir / L"install\\libexec\\brinkmoor.ico");
  register_app_user_model_id(exe);
  EXPECT_EQ(registered(L"IconUri"), (dir / L"install\\libexec\\brinkmoor.ico").native());

  // Stored in the registry itself: another program of the session sees it.
  PreparedCommand reg(Path(L"C:\\windows\\system32\\reg.exe"));
  // reg.exe is a separate process, so it is given the sandbox key as part of the full path.
  reg.arg(L"query").arg(L"HKCU\\" + sandbox.key() + L"\\" + kAppUserModelIdKey).arg(L"/v").arg(L"DisplayName");
  const auto run = testing::run_program(reg);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_NE(run.out.find("DisplayName"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Brinkmoor"), std::string::npos) << run.out;

  // Wine does not implement reading the process's explicit AppUserModelID back (E_NOTIMPL).
}

}  // namespace
}  // namespace brinkmoor::shell
