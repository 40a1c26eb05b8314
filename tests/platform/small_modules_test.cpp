// The small platform modules: screenshot arguments, local signing, Harness broker ids.

#include <gtest/gtest.h>

#include "platform/desktop_screenshot_args.h"
#include "platform/local_signing.h"
#include "platform/native_harness_broker.h"

namespace brinkmoor {
namespace {

TEST(DesktopScreenshotArgs, Table) {
  using Kind = DesktopScreenshotRequest::Kind;
  struct Case {
    std::vector<std::string> args;
    std::optional<DesktopScreenshotRequest> request;
    std::string error;
  };
  const Case cases[] = {
      {{}, DesktopScreenshotRequest{Kind::Primary, 0}, ""},
      {{"--list-displays"}, DesktopScreenshotRequest{Kind::ListDisplays, 0}, ""},
      {{"--display", "00042"}, DesktopScreenshotRequest{Kind::Display, 42}, ""},
      {{"--display", "4294967295"}, DesktopScreenshotRequest{Kind::Display, 4294967295u}, ""},
      {{"--display"}, std::nullopt, "desktop-screenshot --display requires a display id"},
      {{"--display", "+1"}, std::nullopt, "desktop-screenshot --display requires a numeric display id"},
      {{"--display", ""}, std::nullopt, "desktop-screenshot --display requires a numeric display id"},
      {{"--display", "4294967296"}, std::nullopt, "desktop-screenshot --display requires a valid display id"},
      {{"--display", "99999999999999999999999"}, std::nullopt, "desktop-screenshot --display requires a valid display id"},
      {{"--List-Displays"}, std::nullopt, "desktop-screenshot accepts only --list-displays or --display <id>"},
      {{"--display", "1", "2"}, std::nullopt, "desktop-screenshot accepts only --list-displays or --display <id>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = parse_desktop_screenshot_args(c.args);
    if (c.request) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.request);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LocalSigning, RefusesOnWindows) {
  EXPECT_EQ(setup_local_signing(), "macOS local signing is only supported on macOS");
  const MacosSigningStatus s = local_signing_status();
  EXPECT_FALSE(s.supported || s.enabled || s.certificatePresent || s.appSignedWithLocalCert);
  EXPECT_EQ(s.certificateName, "Brinkmoor Local Signer");
  EXPECT_FALSE(s.appPath || s.certificateSha1);
}

TEST(NativeHarnessBroker, Table) {
  EXPECT_EQ(native_harness_broker_id("tessel-code").value(), "ai.mossfeather.brinkmoor.native-harness-broker");
  EXPECT_EQ(native_harness_broker_id("a").value(), "ai.mossfeather.brinkmoor.a-broker");
  EXPECT_EQ(native_harness_broker_id(std::string(64, 'z')).value(), "ai.mossfeather.brinkmoor." + std::string(64, 'z') + "-broker");
  for (const std::string& bad : {std::string(65, 'a'), std::string("Upper"), std::string("9lives"), std::string(""),
                                std::string("under_score"), std::string("-lead")}) {
    SCOPED_TRACE(bad);
    auto r = native_harness_broker_id(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid native Harness broker id");
  }
}

}  // namespace
}  // namespace brinkmoor
