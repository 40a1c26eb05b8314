// The whole shell under Wine: brinkmoor-shell-test.exe (the relay's chromium) with the staged
// launcher, whose `web --background` runs the Web server stand-in on the Windows Node.js
// runtime, in one data directory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tests/desktop-shell/shell_probe.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;

class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Path& p : {data_, profile_, local_}) std::filesystem::create_directories(p);
  }
  void TearDown() override {
    // Nothing the run started may stay behind.
    const auto stopped = testing::run_staged_launcher({L"stop"}, [&](Environment& env) { environment(env); });
    EXPECT_EQ(stopped.out, "No brinkmoor services are running\n") << stopped.err;
  }
  void environment(Environment& env) const {
    for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT",
                                L"BRINKMOOR_DESKTOP_SHELL_PATH", L"BRINKMOOR_STARTUP_TRACE"})
      env.remove(name);
    env.set(L"BRINKMOOR_DATA_DIR", data_.native());
    env.set(L"USERPROFILE", profile_.native());
    env.set(L"LOCALAPPDATA", local_.native());
    env.set(L"BRINKMOOR_CONSOLE", L"0");
  }
  TempDir dir_;
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path local_ = dir_ / L"local";
};

TEST_F(ShellEndToEnd, WebUiDownloadAndQuitWithTheRealLauncher) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  const auto run = testing::run_shell_probe(L"end-to-end", [&](Environment& env) {
    environment(env);
    env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", testing::staged_program(L"bin\\brinkmoor.exe").native());
  });
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return testing::probe_line(run.out, prefix); };
  EXPECT_TRUE(line("web ui: ").starts_with("http://127.0.0.1:")) << run.out;
  EXPECT_NE(line("web ui: ").find("token="), std::string::npos) << run.out;
  EXPECT_LE(std::stoll("0" + line("after record ms: ")), 2000) << run.out;

  // The second start's route reached the running shell, with the login token kept.
  EXPECT_EQ(line("second start: "), "0");
  const std::string web = line("web ui: ");
  const std::string token = web.substr(web.find("token="));
  EXPECT_EQ(line("routed: "), web.substr(0, web.find('/', 7)) + "/?tab=x&" + token + "#y") << run.out;

  const auto download = nlohmann::json::parse(line("download: "), nullptr, false);
  ASSERT_TRUE(download.is_object()) << run.out;
  EXPECT_EQ(download["id"], "e2e-1");
  EXPECT_EQ(download["phase"], "completed") << download;
  ASSERT_TRUE(download["savedPath"].is_string()) << download;
  const Path saved(widen(download["savedPath"].get<std::string>()));
  EXPECT_EQ(saved.filename().extension(), L".txt");
  EXPECT_EQ(testing::read_file(saved), "workspace file docs/report.txt of s 1\n");
  std::error_code ec;
  std::filesystem::remove(saved, ec);

  // A download the page started itself is saved under the name the page gave it.
  const auto own = nlohmann::json::parse(line("web view download: "), nullptr, false);
  ASSERT_TRUE(own.is_object()) << run.out;
  EXPECT_TRUE(own["id"].get<std::string>().starts_with("webview-download-")) << own;
  EXPECT_EQ(own["phase"], "completed") << own;
  if (own["savedPath"].is_string()) {
    const Path page_saved(widen(own["savedPath"].get<std::string>()));
    EXPECT_TRUE(page_saved.filename().wstring().starts_with(L"page note")) << page_saved;
    EXPECT_EQ(testing::read_file(page_saved), "made by the page\n");
    std::filesystem::remove(page_saved, ec);
  }

  // The tray's quit stopped the services and took the ready record back; the Web service's
  // supervisor and its Node.js server are gone.
  const std::string pids = line("web pids: ");
  ASSERT_NE(pids.find(' '), std::string::npos) << run.out;
  for (const std::string& pid : {pids.substr(0, pids.find(' ')), pids.substr(pids.find(' ') + 1)}) {
    SCOPED_TRACE(pid);
    EXPECT_NE(pid, "0");
    EXPECT_FALSE(is_process_running(static_cast<uint32_t>(std::stoul(pid))));
  }

  EXPECT_FALSE(std::filesystem::exists(data_ / L"desktop-shell-ready.json", ec));
  EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service-ready.json", ec));
}

}  // namespace
}  // namespace brinkmoor::shell
