/*
 * Drives the notification commands as the Web UI page would and compares their answers with what
 * the fake notifier showed, what the settings file holds and which system page was opened. The
 * first test is one long sequence: the enabled flag, the mode and the count of recent balloons
 * carry over from step to step, so its calls cannot be reordered freely.
 */
#include "desktop-shell/src/commands/notification_commands.h"

#include <gtest/gtest.h>

#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

using NotificationCommands = CommandApp;

TEST_F(NotificationCommands, SettingsDecideWhatIsShownAndSaveOnlyChanges) {
  on_web_ui();
  const Path file = standin_.data() / L"desktop-shell-notifications-v1.json";
  const auto send = [&](fw::Json payload) { return call(kWebPage, "notification_send", {{"payload", std::move(payload)}}); };
  const fw::Json hello = {{"title", "Hello"}, {"body", "there"}, {"sessionId", "s1"}, {"roomId", " "}};
  const fw::Json test = {{"title", "Test"}, {"kind", "test"}};

  EXPECT_EQ(call(kWebPage, "notification_get_state").second.dump(),
            R"({"enabled":false,"permission":"granted","mode":"banner","badgeSupported":false})");
  EXPECT_EQ(send(hello), std::pair(true, fw::Json(false))) << "disabled";
  EXPECT_EQ(call(kWebPage, "notification_set_badge_count", {{"count", 3}}), std::pair(true, fw::Json(false)));

  EXPECT_EQ(call(kWebPage, "notification_set_enabled", {{"enabled", true}}), std::pair(true, fw::Json(true)));
  // Waits for the shell's saved marker before reading, since the command's answer alone does not
  // prove the file is written.
  EXPECT_EQ(saved_file(*shell_->saved_notifications, NotificationPair{true, NotificationMode::Banner}, file),
            "{\"enabled\":true,\"mode\":\"banner\"}\n");
  EXPECT_EQ(send({{"title", "   "}, {"body", "\t"}}), std::pair(true, fw::Json(false))) << "nothing to show";
  // The payload may also be an array of title and body; the 300-character title is shown cut to
  // 200.
  EXPECT_EQ(send(fw::Json::array({std::string(300, 'x'), "array form"})), std::pair(true, fw::Json(true)));
  // The array-form balloon already took one of the ten places, so sends 0 to 8 are shown and send
  // 9 answers false. The steps must run within the five-second window for this to hold.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(hello), std::pair(true, fw::Json(i < 9))) << i;
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 10u) << "ten balloons within five seconds";
  EXPECT_EQ(shown[0].title, std::string(200, 'x'));
  EXPECT_EQ(shown[0].body, "array form");
  // The blank roomId is dropped, and the sessionId value arrives as JSON text, quotes included.
  EXPECT_EQ(shown[1].extra, (std::vector<std::pair<std::string, std::string>>{{"sessionId", "\"s1\""}}));
  EXPECT_EQ(send(test), std::pair(true, fw::Json(false))) << "banner mode has no badge for a test";

  // Both: a test payload past the limit still answers true, for its badge.
  EXPECT_EQ(call(kWebPage, "notification_set_mode", {{"mode", "both"}}), std::pair(true, fw::Json("both")));
  EXPECT_EQ(send(test), std::pair(true, fw::Json(true)));
  EXPECT_EQ(notifier_->shown().size(), 10u);

  EXPECT_EQ(call(kWebPage, "notification_set_mode", {{"mode", "badge"}}), std::pair(true, fw::Json("badge")));
  EXPECT_EQ(saved_file(*shell_->saved_notifications, NotificationPair{true, NotificationMode::Badge}, file),
            "{\"enabled\":true,\"mode\":\"badge\"}\n");
  // With the file gone, any new write would show up as the file existing again.
  std::filesystem::remove(file);
  EXPECT_EQ(call(kWebPage, "notification_set_mode", {{"mode", "badge"}}), std::pair(true, fw::Json("badge")));
  EXPECT_EQ(send(test), std::pair(true, fw::Json(true)));
  EXPECT_EQ(send(hello), std::pair(true, fw::Json(false)));
  EXPECT_EQ(call(kWebPage, "notification_set_badge_count", {{"count", 3}}), std::pair(true, fw::Json(true)));
  EXPECT_EQ(notifier_->shown().size(), 10u) << "badge mode shows no balloon";
  // Saving can finish after the command has answered, so a stray write gets time to appear before
  // the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(file)) << "the same mode is not written again";
}

TEST_F(NotificationCommands, PermissionAndTheSystemSettingsPage) {
  on_web_ui();
  RecordedOpens opens;
  SystemOpenCalls::Override seam(opens);
  EXPECT_EQ(call(kWebPage, "notification_request_permission"), std::pair(true, fw::Json("granted")));
  EXPECT_EQ(call(kWebPage, "notification_open_settings"), std::pair(true, fw::Json(nullptr)));
  EXPECT_EQ(opens.opened, std::vector<std::string>{"ms-settings:notifications"});
  // The recorder now notes the target and then fails, which must reach the page as an error with
  // the command's own prefix.
  opens.refuse = true;
  auto [ok, refused] = call(kWebPage, "notification_open_settings");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refused.get<std::string>().starts_with("Could not open system notification settings: cannot open ms-settings"))
      << refused;

  // A facility that is not granted shows nothing and says so.
  notifier_->set_permission("denied");
  // Enabling succeeds even when permission is denied; it is the send that answers false.
  EXPECT_EQ(call(kWebPage, "notification_set_enabled", {{"enabled", true}}), std::pair(true, fw::Json(true)));
  EXPECT_EQ(call(kWebPage, "notification_send", {{"payload", {{"title", "t"}}}}), std::pair(true, fw::Json(false)));
  EXPECT_EQ(call(kWebPage, "notification_get_state").second["permission"], "denied");
  EXPECT_TRUE(notifier_->shown().empty());
}

}  // namespace
}  // namespace brinkmoor::shell
