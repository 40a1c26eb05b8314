/*
 * Checks that an exception thrown while showing a finished download becomes the command's error
 * answer, and that the same call then succeeds.
 */
#include "desktop-shell/src/commands/download_commands.h"

#include <gtest/gtest.h>

#include "desktop-shell/src/downloads/download_registry.h"
#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

using DownloadCommands = CommandApp;

TEST_F(DownloadCommands, AFailingRevealTaskAnswersItsTextAndTheShellGoesOn) {
  on_web_ui();
  const Path file = standin_.dir() / L"report.pdf";
  testing::write_file(file, "pdf");
  shell_->downloads->finish_download("d1", file);
  RecordedOpens opens;
  SystemOpenCalls::Override seam(opens);
  // The recorder throws before it notes the path, so the failed call leaves no entry and the final
  // list holds just the second call's reveal.
  opens.throw_on_reveal = true;
  EXPECT_EQ(call(kWebPage, "download_reveal", {{"id", "d1"}}),
            std::pair(false, fw::Json("Reveal download task failed: Explorer went away")));
  opens.throw_on_reveal = false;
  EXPECT_EQ(call(kWebPage, "download_reveal", {{"id", "d1"}}), std::pair(true, fw::Json(nullptr)));
  EXPECT_EQ(opens.opened, std::vector<std::string>{"reveal " + narrow(file.native())});
}

}  // namespace
}  // namespace brinkmoor::shell
