/*
 * Covers the windows that show a single image or file from the Web UI. The first two tests call
 * the plain functions for titles, navigation classes and labels. The PreviewWindows fixture then
 * drives the whole path: the main page asks for a new window, the shell opens a preview, sends the
 * URL to the main window or refuses, and the fake app records which of these happened. Because
 * labels come from a running counter, the fixture tests count from the first label they receive.
 */
#include <gtest/gtest.h>

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/windows/preview_window.h"
#include "tests/desktop-shell/fake_shell_app.h"

namespace brinkmoor::shell {
namespace {

TEST(PreviewWindow, TitlesFollowTheResourceAndTheLocale) {
  const std::string web = "http://127.0.0.1:4400";
  const std::string image = "Image Preview \xE2\x80\x94 Brinkmoor";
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
  // Upper-case "ZH" selects Chinese as "zh-CN" does, while a lone "z" or an empty locale falls
  // back to English.
  for (const auto& [url, locale, title] : cases) {
    SCOPED_TRACE(url + " " + locale);
    EXPECT_EQ(preview_window_title(url, locale), title);
  }
}

TEST(PreviewWindow, NavigationsAndTheWindowLimit) {
  const std::optional<std::string> web = "http://127.0.0.1:4400/?token=t";
  // This URL shares the Web UI's origin, so its exact match has to win over the rule that refuses
  // that origin.
  const std::string own = "http://127.0.0.1:4400/api/file?path=a.png";
  EXPECT_EQ(classify_preview_url("about:blank", own, web), PreviewNavigation::Stay);
  EXPECT_EQ(classify_preview_url(own, own, web), PreviewNavigation::Stay);
  EXPECT_EQ(classify_preview_url("https://example.com/", own, web), PreviewNavigation::External);
  EXPECT_EQ(classify_preview_url("http://127.0.0.1:4400/", own, web), PreviewNavigation::Refused);
  EXPECT_EQ(classify_preview_url("http://app.brinkmoor.localhost/loading.html", own, web), PreviewNavigation::Refused);
  EXPECT_EQ(classify_preview_url("file:///C:/x", own, web), PreviewNavigation::Refused);

  std::atomic<uint64_t> counter{1};
  // Neither entry has the "preview-" prefix, so they take no place in the limit: twelve more
  // labels fit although the list then holds fourteen.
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
  // Index 5 holds "preview-4". Removing it frees a place but not its number, and the next label is
  // 13 rather than 14 because the refusal above used none up.
  open.erase(open.begin() + 5);
  EXPECT_EQ(next_preview_label(open, counter).label, "preview-13");
}

}  // namespace
}  // namespace brinkmoor::shell

namespace brinkmoor::shell {
namespace {

class PreviewWindows : public FakeShellApp {
 protected:
  // The English locale fixes the generic title the tests compare with, and the shown Web UI
  // supplies the origin that requests are judged against.
  void SetUp() override {
    FakeShellApp::SetUp();
    shell_->locale = "en";
    show_web_ui("http://127.0.0.1:4400/?token=t");
  }
  // Asks for a window from the main page and returns the label it opened, or "".
  std::string request(const std::string& url) {
    // The fake's call list keeps growing, so only entries added after this index belong to this
    // request.
    const size_t before = fake_->calls().size();
    fake_->fire_new_window("main", url);
    // An empty task on the main thread gives work posted by the request its turn before the calls
    // are read.
    on_main([] {});
    const auto calls = fake_->calls();
    // The prefix "open_new_window " is 16 characters long, so the label starts at 16 and ends
    // before the next space.
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].starts_with("open_new_window ")) return calls[i].substr(16, calls[i].find(' ', 16) - 16);
    return "";
  }
  std::vector<std::string> preview_labels() {
    std::vector<std::string> labels;
    for (const auto& label : app_->window_labels())
      if (label.starts_with("preview-")) labels.push_back(label);
    return labels;
  }
};

TEST_F(PreviewWindows, MediaOpensTitledPreviewsUpToTheLimit) {
  const std::string media = "http://127.0.0.1:4400/api/workspace-file/media?path=C:%5Cwork%5Cteam%20logo.png";
  const std::string first = request(media);
  ASSERT_TRUE(first.starts_with("preview-")) << first;
  auto view = fake_->view(first);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->url, media);
  EXPECT_EQ(view->title, "team logo.png \xE2\x80\x94 Brinkmoor");
  EXPECT_EQ(view->inner_size.width, 960);
  EXPECT_EQ(view->inner_size.height, 720);
  EXPECT_TRUE(view->user_agent.ends_with(" BrinkmoorShell/0.49.1")) << view->user_agent;
  EXPECT_TRUE(view->init_scripts.empty());
  EXPECT_TRUE(view->centered && view->within_work_area && !view->opened_at);
  EXPECT_FALSE(view->theme);  // the system's, as the shell's
  // Skips the eight characters of "preview-" to get the number that the later labels are counted
  // from.
  const uint64_t n = std::stoull(first.substr(8));

  // Inside the preview only the resource itself and the blank page load; the Web UI does not.
  EXPECT_TRUE(view->handlers.navigation(media));
  EXPECT_TRUE(view->handlers.navigation("about:blank"));
  EXPECT_FALSE(view->handlers.navigation("http://127.0.0.1:4400/"));

  // A size and a position the page asks for are the window's.
  fake_->fire_new_window("main", "blob:http://127.0.0.1:4400/5e1",
                         fw::NewWindowRequest{std::pair{30.0, 40.0}, fw::LogicalSize{400, 300}});
  on_main([] {});
  EXPECT_EQ(fake_->view("preview-" + std::to_string(n + 1))->inner_size.width, 400);
  EXPECT_EQ(fake_->view("preview-" + std::to_string(n + 1))->opened_at, (std::pair{30.0, 40.0}));
  EXPECT_FALSE(fake_->view("preview-" + std::to_string(n + 1))->centered);
  EXPECT_EQ(fake_->view("preview-" + std::to_string(n + 1))->title, "Image Preview \xE2\x80\x94 Brinkmoor");

  // A theme chosen for the shell is the preview's.
  {
    std::lock_guard lock(shell_->theme.mutex);
    shell_->theme.value = WindowTheme::Dark;
  }
  EXPECT_EQ(fake_->view(request(media))->theme, fw::Theme::Dark);

  // Three previews are open by now: the first, the blob and the themed one. Nine more, for i from
  // 3 to 11, make twelve.
  for (int i = 3; i < 12; ++i) ASSERT_FALSE(request(media).empty()) << i;
  EXPECT_EQ(preview_labels().size(), 12u);
  EXPECT_EQ(request(media), "");  // the thirteenth: refused, no number taken
  EXPECT_EQ(fake_->calls().back().rfind("refuse_new_window ", 0), 0u) << fake_->calls().back();
  // Closing one makes room again. The twelve windows took n to n + 11, so the next label is n +
  // 12.
  on_main([&] { (void)app_->get_webview(first)->close(); });
  EXPECT_EQ(request(media), "preview-" + std::to_string(n + 12));
}

TEST_F(PreviewWindows, OtherRequestsOpenNoWindow) {
  // A page of the Web UI goes to the main window; other same-origin pages and any request while
  // the Web UI is not shown are refused.
  EXPECT_EQ(request("http://127.0.0.1:4400/extensions"), "");
  EXPECT_EQ(fake_->view("main")->url, "http://127.0.0.1:4400/extensions");
  EXPECT_EQ(request("http://127.0.0.1:4400/api/sessions"), "");
  EXPECT_EQ(request("http://app.brinkmoor.localhost/loading.html"), "");
  {
    // The page state is changed under its mutex, in a block that ends before the request. The file
    // URL below is of a kind that opens a preview while the Web UI is shown, so the refusal comes
    // from the loading page alone.
    std::lock_guard lock(shell_->page_mutex);
    shell_->page_state.page = MainPage::loading();
  }
  EXPECT_EQ(request("http://127.0.0.1:4400/api/file?path=a.png"), "");
  EXPECT_TRUE(preview_labels().empty());
}

}  // namespace
}  // namespace brinkmoor::shell
