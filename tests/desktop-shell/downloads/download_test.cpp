/*
 * Tests workspace downloads from the naming rules up to whole transfers. The first tests call the
 * pure pieces: name cleaning, header parsing, part files, event JSON and the registry. The
 * DownloadTransfer tests then start downloads against a scripted peer on loopback; a worker
 * reports through an event sink, and the test waits on an EventLog for the phase that ends the
 * download. A start that returns success only means the checks passed, so later failures have to
 * be read from the last event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "desktop-shell/src/downloads/download.h"
#include "desktop-shell/src/downloads/download_names.h"
#include "desktop-shell/src/downloads/download_registry.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/linux_peer_test.h"
#include "support/loopback_ports.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;
using Json = fw::Json;

TEST(DownloadNames, SanitizeKeepsOnlyOneOrdinaryWindowsName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"report.pdf", "report.pdf"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"a\x01" "b\x7f.txt", "ab.txt"},
      {"\xC2\x85" "x\xE3\x80\x80", "x"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"c:x", std::nullopt},
      {"a?b", std::nullopt},
      {"a*b", std::nullopt},
      {"a<b>", std::nullopt},
      {"a|b", std::nullopt},
      {"say\"hi\"", std::nullopt},
      {"CON", std::nullopt},
      {"con.txt", std::nullopt},
      {"NUL.tar.gz", std::nullopt},
      {"COM1", std::nullopt},
      {"lpt9.log", std::nullopt},
      {"COM0", "COM0"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"notes.", std::nullopt},
      {".profile", ".profile"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(sanitize_download_name(input), expected);
  }
}

// A suggested name is used only if it is an acceptable file name. Otherwise the last part of the
// path is taken, split at either kind of slash, and "download" stands in when that part is empty.
TEST(DownloadNames, FallbackPercentDecodingAndCandidates) {
  EXPECT_EQ(fallback_download_name(std::nullopt, "docs/report.pdf"), "report.pdf");
  EXPECT_EQ(fallback_download_name(std::nullopt, "work\\a.txt"), "a.txt");
  EXPECT_EQ(fallback_download_name(std::nullopt, "docs/"), "download");
  EXPECT_EQ(fallback_download_name(std::nullopt, "plain"), "plain");
  for (const std::string bad : {"a/b", "a\\b", "a:b", ".", "..", "CON.txt", "a?b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fallback_download_name(bad, "docs/report.pdf"), "report.pdf");
  }
  EXPECT_EQ(fallback_download_name("Quarterly.pdf", "docs/report.pdf"), "Quarterly.pdf");

  // A plus sign stays a plus, unlike in a query string. Cut-off or non-hex escapes, bytes that are
  // not UTF-8 (%FF) and an empty name give no result.
  EXPECT_EQ(percent_decode_name("b%20c.txt"), "b c.txt");
  EXPECT_EQ(percent_decode_name("a+b"), "a+b");
  EXPECT_EQ(percent_decode_name("%C3%A9"), "\xC3\xA9");
  for (const std::string bad : {"%", "%2", "%zz", "%FF", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(percent_decode_name(bad), std::nullopt);
  }

  // Number 0 means the plain name; others go before the last extension, so archive.tar.gz becomes
  // "archive.tar (2).gz". A leading dot does not start an extension, and a trailing dot is
  // dropped.
  const Path folder = L"C:\\dl";
  const std::vector<std::tuple<std::string, uint32_t, std::wstring>> candidates = {
      {"report.pdf", 0, L"C:\\dl\\report.pdf"},       {"report.pdf", 2, L"C:\\dl\\report (2).pdf"},
      {"archive.tar.gz", 2, L"C:\\dl\\archive.tar (2).gz"}, {".profile", 2, L"C:\\dl\\.profile (2)"},
      {"notes.", 2, L"C:\\dl\\notes (2)"},
  };
  for (const auto& [name, n, expected] : candidates) {
    SCOPED_TRACE(name + " " + std::to_string(n));
    EXPECT_EQ(unique_download_path(folder, name, n), Path(expected));
  }
  // A relative folder is refused, since its meaning would depend on the current directory.
  EXPECT_EQ(unique_download_path(L"relative", "a.txt", 0), std::nullopt);
}

// The extended filename* parameter wins over a plain filename. Its bytes are read as UTF-8
// whatever charset it names, and the name rules apply after decoding: x%3Ay turns into x:y and is
// refused.
TEST(DownloadNames, ContentDispositionAndToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"attachment; filename=a.txt; filename*=UTF-8''b%20c.txt", "b c.txt"},
      {"attachment; filename=\"quoted \\\"x\\\".txt\"", std::nullopt},
      {"attachment; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; FILENAME = spaced.txt ", "spaced.txt"},
      {"attachment; filename*=iso-8859-1''caf%C3%A9.txt", "caf\xC3\xA9.txt"},
      {"attachment; filename=../x", std::nullopt},
      {"attachment; filename=CON.txt", std::nullopt},
      {"attachment; filename*=UTF-8''x%3Ay", std::nullopt},
      {"attachment", std::nullopt},
      {"inline; name=x.txt", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_content_disposition(value), expected);
  }
  // The empty first token is skipped. Query decoding applies to the second: %2B becomes a plus and
  // the bare plus a space, giving "t+1 2".
  EXPECT_EQ(find_query_token("http://127.0.0.1:4400/?a=1&token=&token=t%2B1+2"), "t+1 2");
  EXPECT_EQ(find_query_token("http://127.0.0.1:4400/?tok=1"), std::nullopt);
  EXPECT_EQ(find_query_token("http://[::1]:4400/"), std::nullopt);
}

// Part names keep only harmless characters of the ID: "../x y" leaves xy, and "?!." leaves
// nothing, so "item" is used. A second part file for the same ID gets a -1 instead of sharing the
// first.
TEST(DownloadFiles, PartFileNamesAndNonClashingCommit) {
  TempDir dir;
  auto first = create_download_part_file(dir.path(), "../x y");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path.filename(), L".brinkmoor-xy.part");
  auto second = create_download_part_file(dir.path(), "../x y");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path.filename(), L".brinkmoor-xy-1.part");
  auto punct = create_download_part_file(dir.path(), "?!.");
  ASSERT_TRUE(punct.has_value());
  EXPECT_EQ(punct->path.filename(), L".brinkmoor-item.part");
  // Both files are let go before the commits move them, because Windows can refuse to rename a
  // file that is still open.
  first->file.reset();
  second->file.reset();

  testing::write_file(dir / L"report.pdf", "old");
  // One lock serves both commits, so that picking a free name and moving the file there can be a
  // single step between downloads that finish together.
  std::mutex commit_lock;
  auto one = commit_download_file(commit_lock, dir.path(), first->path, "report.pdf");
  auto two = commit_download_file(commit_lock, dir.path(), second->path, "report.pdf");
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(one->filename(), L"report (1).pdf");
  EXPECT_EQ(two->filename(), L"report (2).pdf");
  EXPECT_FALSE(std::filesystem::exists(first->path));
  // The user's existing file must keep its content; a commit takes the next free number instead of
  // replacing it.
  EXPECT_EQ(testing::read_file(dir / L"report.pdf"), "old");
}

TEST(DownloadEvents, JsonKeysAndThrottle) {
  // Only id, phase and name are set. Fields without a value must be missing from the JSON, not
  // written as null.
  DownloadEvent cancelled;
  cancelled.id = "d1";
  cancelled.phase = DownloadPhase::Cancelled;
  cancelled.file_name = "a.txt";
  EXPECT_EQ(download_event_json(cancelled).dump(), R"({"id":"d1","phase":"cancelled","fileName":"a.txt"})");
  DownloadEvent failed;
  failed.id = "d2";
  failed.phase = DownloadPhase::Failed;
  failed.file_name = "a\xE2\x80\xA8.txt";
  failed.error = "Not found";
  failed.http_status = 404;
  EXPECT_EQ(download_event_script(failed),
            "window.__brinkmoorDispatchDownloadEvent?.({\"id\":\"d2\",\"phase\":\"failed\",\"fileName\":"
            "\"a\\u2028.txt\",\"error\":\"Not found\",\"httpStatus\":404});");
  DownloadEvent odd;
  odd.id = "d3";
  // JSON has no infinity, so a speed that is set but not finite is written as null.
  odd.speed_bytes_per_sec = std::numeric_limits<double>::infinity();
  EXPECT_EQ(download_event_json(odd).dump(), R"({"id":"d3","phase":"downloading","speedBytesPerSec":null})");

  std::vector<DownloadEvent> events;
  // The total is 1 MiB, fed as 16 pieces of 64 KiB. An event comes after each 256 KiB, that is
  // every fourth piece, so four events are due and the last one stands at the full total.
  DownloadProgress progress("p", "f", 1u << 20, [&](const DownloadEvent& e) { events.push_back(e); });
  for (int i = 0; i < 16; ++i) progress.add(65536);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].downloaded_bytes, 262144u);
  EXPECT_EQ(events[3].downloaded_bytes, 1u << 20);
  EXPECT_EQ(events[3].total_bytes, 1u << 20);
  EXPECT_TRUE(events[3].speed_bytes_per_sec.has_value());
}

// An ID is taken from registration until removal. Cancelling only raises the flag: the record
// stays until remove_download, after which the ID can be used again.
TEST(DownloadRegistry, FinishedRecordsCancelAndReveal) {
  Downloads registry;
  EXPECT_FALSE(registry.cancel_download("none"));
  ASSERT_TRUE(registry.register_download("a").has_value());
  EXPECT_EQ(registry.register_download("a").error(), "A download with this ID is already in progress");
  EXPECT_TRUE(registry.cancel_download("a"));
  registry.remove_download("a");
  EXPECT_FALSE(registry.cancel_download("a"));
  EXPECT_TRUE(registry.register_download("a").has_value());

  TempDir dir;
  // These are 201 finished records, one more than the registry keeps, so f0 has been pushed out.
  // The two messages tell the cases apart: f0 has no path any more, while f200 has one whose file
  // is missing.
  for (int i = 0; i <= 200; ++i) registry.finish_download("f" + std::to_string(i), dir / L"gone.txt");
  EXPECT_EQ(registry.reveal_download("f0").error(), "Download path is not available");
  EXPECT_EQ(registry.reveal_download("f200").error(), "Downloaded file no longer exists");
  EXPECT_EQ(registry.reveal_download("never").error(), "Download path is not available");
}

// Checks the refusals that come back from the start call itself. They must be decided without
// sending an event, since the sink passed here is null.
TEST(DownloadStart, RequestAndWebUrlChecks) {
  auto registry = new_download_registry();
  TempDir dir;
  const DownloadFolderSource folder = [&] { return std::expected<Path, std::string>(dir.path()); };
  const std::string web = "http://127.0.0.1:4400/?token=T";
  const WorkspaceDownloadRequest good{"id", "s", "docs/a.txt", std::nullopt};
  auto with_id = [&](std::string id) { auto r = good; r.id = std::move(id); return r; };
  auto with = [&](std::string session, std::string path) { auto r = good; r.session_id = session; r.path = path; return r; };
  const std::vector<std::tuple<std::string, WorkspaceDownloadRequest, std::string>> cases = {
      {web, with_id(std::string(129, 'a')), "Invalid download identifier"},
      {web, with_id("   "), "Invalid download identifier"},
      {web, with_id(std::string("a\0b", 3)), "Invalid download identifier"},
      {web, with(" ", "a"), "Invalid workspace file download request"},
      {web, with("s", " "), "Invalid workspace file download request"},
      {web, with("s", std::string("a\0b", 3)), "Invalid workspace file download request"},
      {"https://127.0.0.1:4400/?token=T", good, "Downloads require a local loopback HTTP Web server"},
      {"http://u:p@127.0.0.1:4400/?token=T", good, "Downloads require a local loopback HTTP Web server"},
      {"http://127.0.0.1:0/?token=T", good, "Invalid local Web server port"},
      {"http://127.0.0.2:4400/?token=T", good, "Downloads are restricted to the local loopback Web server"},
      {"http://example.com/?token=T", good, "Downloads are restricted to the local loopback Web server"},
      {"http://[::1]:4400/", good, "Missing local authentication token"},
  };
  for (const auto& [url, request, message] : cases) {
    SCOPED_TRACE(url + " " + request.id);
    auto started = start_workspace_download(registry, nullptr, url, request, folder);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), message);
  }
  // The folder source can fail too, and its text has to reach the caller unchanged.
  const DownloadFolderSource no_home = [] { return std::expected<Path, std::string>(std::unexpected("Could not resolve home directory: x")); };
  EXPECT_EQ(start_workspace_download(registry, nullptr, web, good, no_home).error(), "Could not resolve home directory: x");
  // A refused start must not leave its ID registered, or a second attempt with the same ID would
  // be turned away as already in progress.
  EXPECT_FALSE(registry->cancel_download("id"));
}

// Events of one download, waited for by the test.
class EventLog {
 public:
  // The returned function holds a pointer to this log, so the log has to outlive the last event
  // that a worker sends.
  DownloadEventSink sink() {
    return [this](const DownloadEvent& event) {
      // Called on the worker's thread. The notify happens with the lock held, so a waiting test
      // cannot see the event, return and destroy the log before the notify is done.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // Waits until the newest event has a phase other than Downloading. Returns nothing on a timeout,
  // so callers assert on the result before they read it.
  std::optional<DownloadEvent> wait_final(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_for(lock, timeout, [&] {
      return !events_.empty() && events_.back().phase != DownloadPhase::Downloading;
    });
    if (!done) return std::nullopt;
    return events_.back();
  }
  // True once at least n events are in, so further events arriving meanwhile do no harm.
  bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Returns a copy made under the lock, because a worker may still be adding events while the test
  // reads.
  std::vector<DownloadEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadEvent> events_;
};

// The Linux peer answers every request with one scripted reply.
class DownloadTransfer : public testing::LinuxPeerTest {
 protected:
  // Sets the reply before the port is handed out, so a download cannot connect ahead of its
  // script. Calling it again changes the reply, and the port stays the same.
  uint16_t serve(const Json& reply) {
    EXPECT_TRUE(peer_->script_all(reply));
    return peer_->port();
  }
  // The session "s 1" contains a space on purpose, so the request test can see how it is encoded.
  // The outcome of the transfer arrives in log_, not in the return value.
  std::expected<void, std::string> start(uint16_t port, const std::string& id, const std::string& path,
                                         std::optional<std::string> suggested = std::nullopt) {
    const DownloadFolderSource folder = [this] { return std::expected<Path, std::string>(dir_.path()); };
    return start_workspace_download(registry_, log_.sink(),
                                    "http://127.0.0.1:" + std::to_string(port) + "/?token=TOK", {id, "s 1", path, suggested},
                                    folder);
  }
  // Sorted because a directory iterator gives no fixed order.
  std::vector<std::wstring> files() const {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const std::wstring& name) const {
    return testing::read_file(dir_ / name);
  }
  TempDir dir_;
  std::shared_ptr<Downloads> registry_ = new_download_registry();
  // Declared last, so destroyed first. A test that uses this log has to see its download end
  // before it returns.
  EventLog log_;
};

// The whole request is compared byte by byte: the space in the session becomes a plus, the slash
// in the path %2F, and the token travels in a header rather than in the URL. The saved name comes
// from the response's filename*, not from report.pdf.
TEST_F(DownloadTransfer, SendsTheExactRequestAndSavesTheNamedFile) {
  const uint16_t port = serve(Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                          "Content-Disposition: attachment; filename=a.txt; filename*=UTF-8''b%20c.txt\r\n\r\nhello"}});
  ASSERT_TRUE(start(port, "d1", "docs/report.pdf").has_value());
  auto final_event = log_.wait_final();
  ASSERT_TRUE(final_event.has_value());
  EXPECT_EQ(peer_->next_request(), "GET /api/workspace-file/download?sessionId=s+1&path=docs%2Freport.pdf HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) +
                                 "\r\nAuthorization: Bearer TOK\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
                                 "User-Agent: BrinkmoorDesktop\r\n\r\n");
  // Comparing the complete JSON also shows which keys are absent at the end, such as speed, error
  // and status.
  EXPECT_EQ(download_event_json(*final_event).dump(),
            fw::Json({{"id", "d1"}, {"phase", "completed"}, {"fileName", "b c.txt"}, {"downloadedBytes", 5}, {"totalBytes", 5},
                  {"savedPath", narrow((dir_ / L"b c.txt").native())}})
                .dump());
  EXPECT_EQ(files(), std::vector<std::wstring>{L"b c.txt"});
  EXPECT_EQ(read(L"b c.txt"), "hello");
  const auto events = log_.events();
  ASSERT_GE(events.size(), 2u);
  // The first event comes before any body byte is counted and already carries the final name and
  // total, so a listener can show them at once.
  EXPECT_EQ(download_event_json(events[0]).dump(),
            R"({"id":"d1","phase":"downloading","fileName":"b c.txt","downloadedBytes":0,"totalBytes":5})");
  EXPECT_EQ(registry_->finished_path("d1"), dir_ / L"b c.txt");
}

// Runs one download per kind of response. A body ends at the connection's close, at the zero chunk
// or at its length; if a chunked reply also states a length, both must agree, so 2 bytes against 3
// fail. Error replies use their trimmed body as message, or "HTTP 500" if it is empty. Chunk sizes
// are hex, so 1a is the 26 letters.
TEST_F(DownloadTransfer, BodyFramingsAndFailures) {
  struct Case {
    const char* name;
    Json reply;
    DownloadPhase phase;
    std::string text;           // the error, or the saved body
    std::optional<uint16_t> status;
  };
  const std::vector<Case> cases = {
      {"until close, HTTP/1.0", Json{{"raw", "HTTP/1.0 200 OK\r\n\r\nabcdef"}}, DownloadPhase::Completed, "abcdef", {}},
      {"chunked with extension", Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                                        "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n"}},
       DownloadPhase::Completed, "abcdefghijklmnopqrstuvwxyz", {}},
      {"chunked length mismatch", Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                                                         "2\r\nab\r\n0\r\n\r\n"}},
       DownloadPhase::Failed, "Download ended early (2 of 3 bytes)", {}},
      {"short body", Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef"}}, DownloadPhase::Failed,
       "Download ended early (6 of 10 bytes)", {}},
      {"404 text", Json{{"raw", "HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\n  No such file\n"}},
       DownloadPhase::Failed, "No such file", 404},
      {"500 empty", Json{{"raw", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}}, DownloadPhase::Failed,
       "HTTP 500", 500},
      {"HTTP/2", Json{{"raw", "HTTP/2 200\r\n\r\n"}}, DownloadPhase::Failed, "Invalid HTTP response status", {}},
      {"not HTTP", Json{{"raw", "SSH-2.0 hi\r\n\r\n"}}, DownloadPhase::Failed, "Invalid HTTP response status", {}},
      {"bad chunk size", Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
       DownloadPhase::Failed, "Malformed chunked download stream", {}},
      {"stray byte after chunk", Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n"}},
       DownloadPhase::Failed, "HTTP header line too long", {}},
      {"truncated chunk", Json{{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab"}},
       DownloadPhase::Failed, "Download stream truncated", {}},
      {"closed at once", Json{{"raw", ""}}, DownloadPhase::Failed, "Connection closed unexpectedly", {}},
      {"head too large", Json{{"raw", "HTTP/1.1 200 OK\r\nX: " + std::string(32768, 'a') + "\r\n\r\n"}},
       DownloadPhase::Failed, "HTTP header line too long", {}},
  };
  // Gives each case its own ID and file name, so the files kept by completed cases cannot clash
  // with later ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = serve(c.reply);
    // A fresh log for each case. With a shared one, the end event of the previous case would
    // satisfy the wait at once.
    EventLog log;
    const DownloadFolderSource folder = [this] { return std::expected<Path, std::string>(dir_.path()); };
    const std::string id = "case" + std::to_string(n++);
    // Uses the name localhost, which the start check accepts besides the numeric loopback address.
    ASSERT_TRUE(start_workspace_download(registry_, log.sink(), "http://localhost:" + std::to_string(port) + "/?token=TOK",
                                         {id, "s", "dir/" + id + ".bin", std::nullopt}, folder)
                    .has_value());
    auto final_event = log.wait_final();
    ASSERT_TRUE(final_event.has_value());
    EXPECT_EQ(final_event->phase, c.phase);
    EXPECT_EQ(final_event->file_name, id + ".bin");
    if (c.phase == DownloadPhase::Completed) {
      EXPECT_EQ(read(widen(id + ".bin")), c.text);
      // Holds for replies without a Content-Length too: the last event of a completed download
      // reports the received size as the total.
      EXPECT_EQ(final_event->total_bytes, c.text.size());
    } else {
      ASSERT_TRUE(final_event->error.has_value());
      // Only the start is compared, which leaves room for further detail after the fixed text.
      EXPECT_TRUE(final_event->error->starts_with(c.text)) << *final_event->error;
      EXPECT_FALSE(std::filesystem::exists(dir_ / widen(id + ".bin")));
      // The status is set for 404 and 500 only. A reply that began with 200 and broke off later
      // reports none.
      EXPECT_EQ(final_event->http_status, c.status);
    }
  }
  // Checked once after the loop, so it covers the leftovers of completed and failed cases alike.
  for (const auto& name : files()) EXPECT_FALSE(name.ends_with(L".part")) << narrow(name);
}

// An aborted or reset connection is no end of a body without length: it fails the transfer
// ("Download interrupted: {}") and the part file goes. (Wine reads a peer's reset as an
// orderly close, so the socket's own errors are named here.)
TEST(DownloadTransferErrors, OnlyAnOrderlyCloseEndsABody) {
  for (const int error : {WSAECONNABORTED, WSAECONNRESET, WSAESHUTDOWN, WSAENETRESET, WSAETIMEDOUT}) {
    SCOPED_TRACE(error);
    const auto text = receive_failure_text(error);
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
  }
  // These two mean that the receive should be tried again, not that the connection is lost, so
  // they give no failure text.
  EXPECT_EQ(receive_failure_text(WSAEWOULDBLOCK), std::nullopt);
  EXPECT_EQ(receive_failure_text(WSAEINTR), std::nullopt);
}

TEST_F(DownloadTransfer, CancelDuringASilentBodyEndsAtOnce) {
  // Two of 100 bytes arrive and the connection then stays open without a word, so the worker sits
  // in a wait for data when the cancel comes.
  const uint16_t port = serve(Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"}, {"keepOpen", true}});
  ASSERT_TRUE(start(port, "c1", "a.bin").has_value());
  // The first event shows that the transfer is running; cancelling earlier could test only the
  // connect or the head.
  ASSERT_TRUE(log_.wait_count(1));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(registry_->cancel_download("c1"));
  auto final_event = log_.wait_final(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(final_event.has_value());
  // Far below what waiting for a time limit would take, so the cancel must interrupt the wait
  // itself.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  // The byte counts seen earlier are left out of the cancelled event.
  EXPECT_EQ(download_event_json(*final_event).dump(), R"({"id":"c1","phase":"cancelled","fileName":"a.bin"})");
  EXPECT_TRUE(files().empty());
  // The ID must already be free when the end event arrives, so a listener may start the same
  // download again right away.
  EXPECT_FALSE(registry_->cancel_download("c1"));
}

// The shell's end while a download streams and another's worker never returns: both part files
// go, no event follows the end, and a download started after it starts cancelled.
TEST_F(DownloadTransfer, TheEndCancelsEveryDownloadAndSilencesItsEvents) {
  const uint16_t port = serve(Json{{"raw", Json::array({"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "one", "two"})},
                                   {"gapMs", 200},
                                   {"keepOpen", true}});
  // The sink goes with the worker's job, once the worker has sent its last event.
  auto sink_alive = std::make_shared<int>(0);
  std::weak_ptr<int> worker_done = sink_alive;
  const DownloadFolderSource folder = [this] { return std::expected<Path, std::string>(dir_.path()); };
  ASSERT_TRUE(start_workspace_download(registry_, [sink = log_.sink(), sink_alive](const DownloadEvent& e) { sink(e); },
                                       "http://127.0.0.1:" + std::to_string(port) + "/?token=T", {"e1", "s", "a.bin", std::nullopt},
                                       folder)
                  .has_value());
  // Drops the test's own reference. From here only copies of the sink keep the counter alive, and
  // worker_done expires with the last of them.
  sink_alive.reset();
  ASSERT_TRUE(log_.wait_count(1));
  // Registered without a worker, so nothing will ever remove this record or its part file except
  // the end itself.
  auto stuck = registry_->register_download("stuck");
  ASSERT_TRUE(stuck.has_value());
  testing::write_file(dir_ / L".brinkmoor-stuck.part", "");
  // Hands the path to the record, which is how the registry knows what to delete for a worker that
  // does not come back.
  stuck->part_file->hold(dir_ / L".brinkmoor-stuck.part");
  // One part file belongs to the streaming download, the other to the stuck one.
  EXPECT_EQ(files().size(), 2u);

  // The wait has to be bounded, because the stuck record would otherwise hold it up forever.
  registry_->end_downloads(std::chrono::milliseconds(300));
  EXPECT_TRUE(stuck->cancel->load());
  EXPECT_TRUE(files().empty());
  // The events may be judged only after the worker is gone; before that, a late cancelled event
  // could still slip in after the check.
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), std::chrono::steady_clock::now() + std::chrono::seconds(10),
                       [&] { return worker_done.expired(); }),
            PollOutcome::Done);
  for (const auto& event : log_.events()) EXPECT_EQ(event.phase, DownloadPhase::Downloading);
  EXPECT_FALSE(registry_->cancel_download("e1"));

  // Registration still succeeds after the end, but the flag is already raised, so a worker that
  // starts with it stops by itself.
  auto late = registry_->register_download("late");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->cancel->load());
}

TEST_F(DownloadTransfer, OneMebibyteInOneBurstAndClashingNames) {
  // The head arrives alone, then the whole body at once.
  const uint16_t port = serve(Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"}, {"fill", 1048576}, {"gapMs", 50}});
  testing::write_file(dir_ / L"report.pdf", "mine");
  // CON.txt is a device name, so the suggestion is dropped and the path's report.pdf is used. That
  // name is taken by the file above, which leads to "report (1).pdf".
  ASSERT_TRUE(start(port, "big", "docs/report.pdf", "CON.txt").has_value());
  auto final_event = log_.wait_final();
  ASSERT_TRUE(final_event.has_value());
  ASSERT_EQ(final_event->phase, DownloadPhase::Completed) << final_event->error.value_or("");
  EXPECT_EQ(final_event->file_name, "report (1).pdf");
  const auto events = log_.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().downloaded_bytes, 0u);
  EXPECT_FALSE(events.front().speed_bytes_per_sec.has_value());
  // Counts only progress events with a speed; the opening event at 0 bytes has none and is left
  // out.
  size_t throttled = 0;
  for (const auto& e : events)
    if (e.phase == DownloadPhase::Downloading && e.speed_bytes_per_sec) ++throttled;
  // One event per 256 KiB: four when every receive fills the 64 KiB buffer, three when the
  // socket hands the body over in uneven pieces.
  EXPECT_GE(throttled, 3u);
  EXPECT_LE(throttled, 4u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / L"report (1).pdf"), 1048576u);

  // The same peer and port, now with a new reply. The ID "big" can be used again because the first
  // download has ended, and "a?b" is refused like CON.txt, so the next free number is 2.
  serve(Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"}});
  EventLog log;
  const DownloadFolderSource folder = [this] { return std::expected<Path, std::string>(dir_.path()); };
  ASSERT_TRUE(start_workspace_download(registry_, log.sink(), "http://127.0.0.1:" + std::to_string(port) + "/?token=T",
                                       {"big", "s", "docs/report.pdf", "a?b"}, folder)
                  .has_value());
  auto second = log.wait_final();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->file_name, "report (2).pdf");
}

// Calls fetch_workspace_file directly on the test's thread, since the job's fields allow time
// limits short enough for a test.
TEST_F(DownloadTransfer, ASilentServerRunsIntoTheTimeLimits) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  // The first reply never finishes its head and the second never sends a chunk size; both give the
  // plain timeout text. Only silence inside the body data counts as a stall.
  const std::vector<Case> cases = {
      {"no head", "HTTP/1.1 200 OK\r\n", "Download timed out"},
      {"no chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "Download timed out"},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", "Download stalled and timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = serve(Json{{"raw", c.raw}, {"keepOpen", true}});
    DownloadJob job;
    job.addresses = {{false, port}};
    job.host = "127.0.0.1:" + std::to_string(port);
    job.token = "T";
    job.folder = dir_.path();
    job.id = "slow";
    job.session_id = "s";
    job.path = "a.bin";
    job.fallback_name = "a.bin";
    // Both limits are 600 ms, so whichever applies, the call must return well within the 5 seconds
    // checked below.
    job.head_timeout = std::chrono::milliseconds(600);
    job.stall_limit = std::chrono::milliseconds(600);
    const auto began = std::chrono::steady_clock::now();
    auto outcome = fetch_workspace_file(job);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.error);
  }
  // A timeout has to clean up as well: the stalled case had already received two bytes of its
  // body.
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTransfer, AFolderThatCannotBeMadeIsNamedWithItsSystemError) {
  const uint16_t port = serve(Json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"}});
  // A plain file stands where a parent folder is needed, so the folder "sub" below it cannot be
  // created.
  testing::write_file(dir_ / L"plain", "a file");
  const DownloadFolderSource folder = [this] { return std::expected<Path, std::string>(dir_ / L"plain" / L"sub"); };
  // The start succeeds because the folder is made only later, by the worker; the failure therefore
  // arrives as an event.
  ASSERT_TRUE(start_workspace_download(registry_, log_.sink(), "http://127.0.0.1:" + std::to_string(port) + "/?token=T",
                                       {"f1", "s", "a.bin", std::nullopt}, folder)
                  .has_value());
  auto final_event = log_.wait_final();
  ASSERT_TRUE(final_event.has_value());
  EXPECT_EQ(final_event->error, "Could not access download folder: " + IoError::from_os(ERROR_DIRECTORY).to_string());
}

TEST(DownloadTransferErrors, NoServerGivesTheConnectError) {
  // A port that nothing listens on, so the connect itself fails.
  const uint16_t port = testing::unused_loopback_port();
  TempDir dir;
  EventLog log;
  const DownloadFolderSource folder = [&] { return std::expected<Path, std::string>(dir.path()); };
  // The test keeps no reference to this registry, so the transfer must get to its last event with
  // what it holds itself.
  ASSERT_TRUE(start_workspace_download(new_download_registry(), log.sink(), "http://127.0.0.1:" + std::to_string(port) + "/?token=T",
                                       {"n1", "s", "a.bin", std::nullopt}, folder)
                  .has_value());
  auto final_event = log.wait_final();
  ASSERT_TRUE(final_event.has_value());
  EXPECT_TRUE(final_event->error.value_or("").starts_with("Could not connect to local server: "))
      << final_event->error.value_or("");
  // A failed connect must not leave a part file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace brinkmoor::shell
