/*
 * Checks how a download started in the web view gets its destination, and how its end becomes an
 * event. The tests ask allow_webview_download for a path, where nothing means refused, write the
 * file themselves as the browser would, then report the end through finish_webview_download. Both
 * calls share one Downloads registry, which ties an end without a path back to the destination
 * chosen for that URL. The last test takes the same route through the app's own handlers and looks
 * for the event among the fake backend's calls.
 */
#include <gtest/gtest.h>

#include "desktop-shell/src/downloads/webview_download.h"

#include "desktop-shell/src/app/shell_window.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tests/desktop-shell/fake_shell_app.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;

TEST(WebViewDownload, OnlyTheWebUiPageStartsDownloadsIntoFreeNames) {
  TempDir dir;
  testing::write_file(dir / L"report.pdf", "mine");
  const DownloadFolderSource folder = [&] { return std::expected<Path, std::string>(dir.path()); };
  Downloads registry;
  const std::string web = "http://127.0.0.1:4400/?token=t";
  // The page shown and the Web URL differ in path and query but share an origin, which is enough
  // for the requests below to be allowed.
  const WebViewDownloadScene shown{"http://127.0.0.1:4400/sessions/1", web, true};
  const std::string file_url = "http://127.0.0.1:4400/files/report.pdf";

  // Nothing is proposed, so the name comes from the URL's last segment; report.pdf already exists,
  // which gives "report (1).pdf".
  EXPECT_EQ(allow_webview_download(registry, shown, file_url, std::nullopt, folder), dir / L"report (1).pdf");
  // A data URL holds no file name, so the proposed path supplies it.
  EXPECT_EQ(allow_webview_download(registry, shown, "data:text/plain,hi", dir / L"note.txt", folder), dir / L"note.txt");
  EXPECT_EQ(allow_webview_download(registry, shown, "blob:http://127.0.0.1:4400/9f2c", dir / L"b.bin", folder), dir / L"b.bin");

  struct Case {
    const char* name;
    WebViewDownloadScene scene;
    std::string url;
    std::optional<Path> proposed;
  };
  // A proposed path is given for the foreign blob, so its refusal can't come from a missing name.
  // "x%3Ay" decodes to "x:y", and Windows reads a colon there as naming a stream of the file x.
  const std::vector<Case> refused = {
      {"preview media shown", {"http://127.0.0.1:4400/api/workspace-file/media?path=a.png", web, true}, file_url, {}},
      {"web UI not active", {"http://127.0.0.1:4400/", web, false}, file_url, {}},
      {"no Web URL", {"http://127.0.0.1:4400/", std::nullopt, true}, file_url, {}},
      {"other origin", shown, "https://example.com/report.pdf", {}},
      {"user information", shown, "http://u:p@127.0.0.1:4400/report.pdf", {}},
      {"blob of another origin", shown, "blob:https://example.com/9f2c", dir / L"b.bin"},
      {"other scheme", shown, "ftp://127.0.0.1:4400/x", {}},
      {"encoded colon", shown, "http://127.0.0.1:4400/files/x%3Ay", {}},
      {"device name", shown, "http://127.0.0.1:4400/files/CON.txt", {}},
      {"empty last segment", shown, "http://127.0.0.1:4400/files/", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allow_webview_download(registry, c.scene, c.url, c.proposed, folder), std::nullopt);
  }

  std::vector<DownloadEvent> events;
  const DownloadEventSink sink = [&](const DownloadEvent& e) { events.push_back(e); };
  // Five bytes on disk: the finish call is given no size, so the event's byte counts must come
  // from the file.
  testing::write_file(dir / L"report (1).pdf", "12345");
  finish_webview_download(registry, sink, file_url, std::nullopt, true);
  finish_webview_download(registry, sink, "data:text/plain,hi", std::nullopt, false);
  // No download was allowed for this URL, yet its end is still reported, without a name or path.
  // It gets number 3 although b.bin was the third one allowed: numbers follow the finishes.
  finish_webview_download(registry, sink, "blob:unknown", std::nullopt, true);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(download_event_json(events[0]).dump(),
            fw::Json({{"id", "webview-download-1"}, {"phase", "completed"}, {"fileName", "report (1).pdf"},
                      {"downloadedBytes", 5}, {"totalBytes", 5}, {"savedPath", narrow((dir / L"report (1).pdf").native())}})
                .dump());
  EXPECT_EQ(download_event_json(events[1]).dump(),
            R"({"id":"webview-download-2","phase":"failed","fileName":"note.txt","error":"Download failed"})");
  EXPECT_EQ(download_event_json(events[2]).dump(), R"({"id":"webview-download-3","phase":"completed"})");
  EXPECT_EQ(registry.finished_path("webview-download-1"), dir / L"report (1).pdf");
}

// The same link twice before either has finished: the first name stays reserved until its
// finish, so the second lands beside it and neither replaces nor deletes the other.
TEST(WebViewDownload, TwoDownloadsOfOneNameLandUnderTheirOwnNames) {
  TempDir dir;
  const DownloadFolderSource folder = [&] { return std::expected<Path, std::string>(dir.path()); };
  Downloads registry;
  const WebViewDownloadScene shown{"http://127.0.0.1:4400/sessions/1", "http://127.0.0.1:4400/?token=t", true};
  const std::string url = "http://127.0.0.1:4400/files/report.pdf";
  // Neither file exists on disk yet, so only the registry's reservation can push the second
  // request to "report (1).pdf".
  const auto first = allow_webview_download(registry, shown, url, dir / L"report.pdf", folder);
  const auto second = allow_webview_download(registry, shown, url, dir / L"report.pdf", folder);
  EXPECT_EQ(first, dir / L"report.pdf");
  EXPECT_EQ(second, dir / L"report (1).pdf");

  std::vector<DownloadEvent> events;
  const DownloadEventSink sink = [&](const DownloadEvent& e) { events.push_back(e); };
  testing::write_file(dir / L"report (1).pdf", "second");
  finish_webview_download(registry, sink, url, std::nullopt, true);  // the browser names neither
  testing::write_file(dir / L"report.pdf", "first");
  finish_webview_download(registry, sink, url, std::nullopt, true);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event.phase, DownloadPhase::Completed);
  // Which finish reports which path is left open; it matters only that one file isn't reported
  // twice.
  EXPECT_NE(events[0].saved_path, events[1].saved_path);
  // Once both finished, the first name is free again.
  std::filesystem::remove(dir / L"report.pdf");
  EXPECT_EQ(allow_webview_download(registry, shown, url, std::nullopt, folder), dir / L"report.pdf");
}

}  // namespace
}  // namespace brinkmoor::shell

namespace brinkmoor::shell {
namespace {

TEST_F(FakeShellApp, MainViewDownloadsGoThroughTheHandlersToOneEvent) {
  show_web_ui("http://127.0.0.1:4400/?token=t");
  fake_->set_url("main", "http://127.0.0.1:4400/sessions/1");
  // Blocks until the handler answers, so a refusal must also call back, with nothing, or the test
  // would hang.
  const auto ask = [&](const std::string& url) {
    std::promise<std::optional<Path>> chosen;
    fake_->fire_download("main", url, std::nullopt, [&](std::optional<Path> p) { chosen.set_value(std::move(p)); });
    return chosen.get_future().get();
  };
  EXPECT_FALSE(ask("http://127.0.0.1:4500/other.txt"));
  const std::string url = "http://127.0.0.1:4400/files/notes%20today.txt";
  std::promise<std::optional<Path>> chosen;
  fake_->fire_download("main", url, std::nullopt, [&](std::optional<Path> p) { chosen.set_value(std::move(p)); });
  const auto destination = chosen.get_future().get();
  ASSERT_TRUE(destination);
  // Only the start is compared, so a numbered name such as "notes today (1).txt" passes too.
  EXPECT_TRUE(destination->filename().wstring().starts_with(L"notes today")) << destination->wstring();
  // A name that decodes to one Windows cannot hold is refused.
  EXPECT_FALSE(ask("http://127.0.0.1:4400/files/x%3Ay"));

  fake_->fire_download_finished("main", url, std::nullopt, false);
  on_main([] {});
  // The text stops where the file name begins, since that name may carry a number. The id is 1
  // although another request was refused earlier: refusals use up no number.
  const std::string expected =
      R"(eval main window.__brinkmoorDispatchDownloadEvent?.({"id":"webview-download-1","phase":"failed","fileName":")";
  bool seen = false;
  for (const auto& line : fake_->calls()) seen = seen || (line.starts_with(expected) && line.find("\"error\":\"Download failed\"") != std::string::npos);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace brinkmoor::shell
