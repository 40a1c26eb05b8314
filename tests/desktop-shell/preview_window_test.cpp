/*
 * Checks how preview windows are titled, where navigations inside a preview go, and how window
 * labels are handed out up to the limit. The functions are called directly with strings, so no
 * browser or window is needed. The label steps share one counter and one list of open labels, so
 * each step depends on those before it.
 */
#include <gtest/gtest.h>

#include "desktop-shell/src/preview_window.h"

namespace brinkmoor::shell {
namespace {

TEST(PreviewWindow, TitlesFollowTheResourceAndTheLocale) {
  const std::string web = "http://127.0.0.1:4400";
  const std::string image = "Image Preview \xE2\x80\x94 Brinkmoor";
  // Rows are URL, locale, expected title. The name is the last part of the `path` value or of the
  // URL's path. An invalid escape such as %FF leaves it undecoded, 100 letters are cut to 80, and
  // a name with nothing printable falls back to the generic title.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {web + "/api/workspace-file/media?path=C:\\work\\team logo.png", "en", "team logo.png \xE2\x80\x94 Brinkmoor"},
      {web + "/api/file?path=C%3A%5Cwork%5Cdir%5C", "en", "dir \xE2\x80\x94 Brinkmoor"},
      {web + "/api/file", "en", image},
      {web + "/api/file?path=%2F%2F", "en", image},
      {web + "/api/brinkmoor/groups/image?path=a.png", "en", image},
      {"blob:" + web + "/2b1c", "en", image},
      {web + "/avatars/team%20logo.png", "en", "team logo.png \xE2\x80\x94 Brinkmoor"},
      {web + "/avatars/bad%FF.png", "en", "bad%FF.png \xE2\x80\x94 Brinkmoor"},
      {web + "/x/" + std::string(100, 'n'), "en", std::string(80, 'n') + " \xE2\x80\x94 Brinkmoor"},
      {web + "/x/%01%20%02", "en", image},
      {web + "/api/file?path=..", "en", image},
      {web + "/api/file", "zh-CN", "\xE5\x9B\xBE\xE7\x89\x87\xE9\xA2\x84\xE8\xA7\x88 \xE2\x80\x94 Brinkmoor"},
      {web + "/api/file", "ZH", "\xE5\x9B\xBE\xE7\x89\x87\xE9\xA2\x84\xE8\xA7\x88 \xE2\x80\x94 Brinkmoor"},
      {web + "/api/file", "z", image},
      {web + "/api/file", "", image},
  };
  for (const auto& [url, locale, title] : cases) {
    SCOPED_TRACE(url + " " + locale);
    EXPECT_EQ(preview_window_title(url, locale), title);
  }
}

TEST(PreviewWindow, NavigationsAndTheWindowLimit) {
  const std::optional<std::string> web = "http://127.0.0.1:4400/?token=t";
  const std::string own = "http://127.0.0.1:4400/api/file?path=a.png";
  EXPECT_EQ(classify_preview_url("about:blank", own, web), PreviewNavigation::Stay);
  EXPECT_EQ(classify_preview_url(own, own, web), PreviewNavigation::Stay);
  EXPECT_EQ(classify_preview_url("https://example.com/", own, web), PreviewNavigation::External);
  EXPECT_EQ(classify_preview_url("http://127.0.0.1:4400/", own, web), PreviewNavigation::Refused);
  EXPECT_EQ(classify_preview_url("http://app.brinkmoor.localhost/loading.html", own, web), PreviewNavigation::Refused);
  EXPECT_EQ(classify_preview_url("file:///C:/x", own, web), PreviewNavigation::Refused);

  // "main" and "preview" do not count towards the limit: the refusal comes with 14 labels open, 12
  // of them numbered.
  std::atomic<uint64_t> counter{1};
  std::vector<std::string> open = {"main", "preview"};
  for (int i = 1; i <= 12; ++i) {
    auto slot = next_preview_label(open, counter);
    ASSERT_TRUE(slot.label.has_value());
    EXPECT_EQ(*slot.label, "preview-" + std::to_string(i));
    open.push_back(*slot.label);
  }
  auto refused = next_preview_label(open, counter);
  EXPECT_FALSE(refused.label.has_value());
  EXPECT_EQ(refused.refusal, "Brinkmoor: refused to open another preview window (limit 12 reached)");
  // Index 5 is "preview-4". Its number is not reused, and the refused call used none up, so 13
  // follows.
  open.erase(open.begin() + 5);
  EXPECT_EQ(next_preview_label(open, counter).label, "preview-13");
}

}  // namespace
}  // namespace brinkmoor::shell
