/*
 * Runs the launcher's default action against recording callbacks, so a test sees which way the
 * action went without opening anything. The fixture points the data directory and the install root
 * into a temporary folder. The with_ helpers then add a shell, a desktop or stored preferences,
 * and run() performs the action. run() leaves the decision in chosen_ and the text sent to
 * standard error in errors_, which the tests compare. State on disk and in the environment stays
 * between runs of one test, so a later run builds on the earlier ones.
 */
#include "launcher/launch_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/commands.h"
#include "launcher/launch_preferences.h"
#include "platform/environment.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::read_file;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

// Standard error of this process goes to a file while it lives.
class CapturedStandardError {
 public:
  // Members are initialised in the order of their declaration: path_ before CreateFileW reads it,
  // and previous_ before the body replaces the standard handle. Reordering the fields would break
  // this.
  explicit CapturedStandardError(Path file)
      : path_(std::move(file)),
        previous_(::GetStdHandle(STD_ERROR_HANDLE)),
        file_(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    ::SetStdHandle(STD_ERROR_HANDLE, file_.get());
  }
  // The body runs before file_ is destroyed, so the old handle is back in place before the file's
  // handle closes.
  ~CapturedStandardError() { ::SetStdHandle(STD_ERROR_HANDLE, previous_); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // Reads the file while the write handle is still open, which is why that handle was opened with
  // FILE_SHARE_READ.
  [[nodiscard]] std::string text() const { return read_file(path_); }

 private:
  Path path_;
  // Borrowed from the process and just put back, so it is a plain HANDLE, while file_ owns what it
  // holds.
  HANDLE previous_;
  UniqueHandle file_;
};

// What the default action ended in.
struct Chosen {
  // The open_web callback in run() stores a third value, "web".
  std::string call;  // "app" or "launch"
  // Empty when the app callback got no shell path, and also for the other two callbacks.
  std::optional<Path> shell;
  bool onboarding = false;
  bool installation_found = false;
  bool ask_first = false;
};

// Holds the whole surroundings of the default action: environment, data folder, shell file and
// desktop folder. The starting state has none of the last two and no stored preferences.
class DefaultAction : public ::testing::Test {
 protected:
  void SetUp() override {
    // An SSH variable inherited from the session running the tests would send the action to the
    // web command, as the SSH test at the end shows.
    env_.unset(L"SSH_CONNECTION").unset(L"SSH_TTY").unset(L"BRINKMOOR_STARTUP_TRACE");
    for (const wchar_t* name : {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY",
                                L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", L"BRINKMOOR_PROBE_APP_USER_MODEL_ID",
                                L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT",
                                L"BRINKMOOR_DESKTOP_SHELL_PATH"}) {
      env_.unset(name);
    }
    std::filesystem::create_directories(data_);
    env_.set(L"BRINKMOOR_DATA_DIR", data_.native());
    // This folder is not created, so no desktop is found there until with_desktop() points the
    // variable elsewhere.
    env_.set(L"BRINKMOOR_INSTALL_ROOT", (dir_ / L"no-desktop").native());
  }

  void with_shell() {
    write_file(shell_, "stand-in shell");
    env_.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", shell_.native());
  }
  void with_desktop() {
    testing::make_desktop_folder(desktop_);
    env_.set(L"BRINKMOOR_INSTALL_ROOT", desktop_.native());
  }
  void with_preferences(std::string_view text) { write_file(data_ / L"launch-preferences-v1.json", text); }

  Result<void> run(bool start_menu = false) {
    // Cleared first, so an empty chosen_ after the run means that no callback was reached.
    chosen_.reset();
    DefaultActionCalls calls;
    calls.open_app = [&](std::optional<Path> shell, bool onboarding) -> Result<void> {
      chosen_ = Chosen{"app", std::move(shell), onboarding, false, false};
      return {};
    };
    calls.launch = [&](LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first) -> Result<void> {
      // The default action has to hand over plain options; a flag set here would mean it made up a
      // command-line choice.
      EXPECT_FALSE(options.custom_install || options.shim || options.windows_direct || options.update_recovery);
      chosen_ = Chosen{"launch", std::nullopt, false, installation.has_value(), ask_first};
      return {};
    };
    calls.open_web = [&]() -> Result<void> {
      chosen_ = Chosen{"web", std::nullopt, false, false, false};
      return {};
    };
    // CREATE_ALWAYS empties the file on each run, so errors_ holds the text of the latest run
    // alone.
    CapturedStandardError err(dir_ / L"stderr.txt");
    auto result = run_default_action_with(start_menu, calls);
    // Read while the capture is still alive; its destructor restores standard error on return.
    errors_ = err.text();
    return result;
  }

  ScopedEnv env_;
  // Has to stay above the paths below, whose initialisers use it.
  TempDir dir_;
  Path data_ = dir_ / L"data";
  Path shell_ = dir_ / L"brinkmoor-shell.exe";
  Path desktop_ = dir_ / L"desktop";
  std::optional<Chosen> chosen_;
  std::string errors_;
};

TEST_F(DefaultAction, WithoutAChoiceTheShellOpensTheLaunchChooser) {
  with_shell();
  // The empty string stands for no preferences file at all, not an empty one. The second pass has
  // a stored surface, but with onboardingCompleted false it does not count as a choice yet.
  for (const char* preferences : {"", R"({"version":1,"defaultDesktopSurface":"vexal-desktop","onboardingCompleted":false})"}) {
    SCOPED_TRACE(preferences);
    if (*preferences != '\0') with_preferences(preferences);
    ASSERT_TRUE(run());
    ASSERT_TRUE(chosen_);
    EXPECT_EQ(chosen_->call, "app");
    EXPECT_EQ(chosen_->shell, shell_);
    EXPECT_TRUE(chosen_->onboarding);
  }
}

TEST_F(DefaultAction, WithoutShellOrDesktopTheChoiceIsStoredAndTheWebOpens) {
  ASSERT_TRUE(run());
  ASSERT_TRUE(chosen_);
  EXPECT_EQ(chosen_->call, "app");
  EXPECT_EQ(chosen_->shell, std::nullopt);
  EXPECT_FALSE(chosen_->onboarding);
  EXPECT_EQ(errors_, "Vexal Desktop is not installed; opening Web instead\n");
  // The outer Result tells whether reading worked, the inner optional whether a file was there,
  // hence the two checks and the double dereference.
  auto stored = read_preferences_file(data_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->defaultDesktopSurface, Surface::NativeShell);
  EXPECT_TRUE((*stored)->onboardingCompleted);
  EXPECT_EQ((*stored)->version, 1);

  // The next start takes the stored native-shell surface and says nothing.
  ASSERT_TRUE(run());
  ASSERT_TRUE(chosen_);
  EXPECT_EQ(chosen_->call, "app");
  EXPECT_EQ(chosen_->shell, std::nullopt);
  EXPECT_EQ(errors_, "");
}

TEST_F(DefaultAction, AnInstalledDesktopIsLaunchedWhenChosenOrWhenNothingElseIsThere) {
  with_desktop();
  struct Case {
    const char* name;
    const char* preferences;
    bool shell;
    bool start_menu;
  };
  // The fixture is not rebuilt between rows, so the row without preferences and shell has to come
  // first.
  const Case cases[] = {
      {"no choice, no shell", "", false, false},
      {"vexal-desktop stored, from the Start menu", R"({"version":1,"defaultDesktopSurface":"vexal-desktop","onboardingCompleted":true})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.preferences != '\0') with_preferences(c.preferences);
    if (c.shell) with_shell();
    ASSERT_TRUE(run(c.start_menu));
    ASSERT_TRUE(chosen_);
    EXPECT_EQ(chosen_->call, "launch");
    EXPECT_TRUE(chosen_->installation_found);
    EXPECT_EQ(chosen_->ask_first, c.start_menu);
    EXPECT_EQ(errors_, "");
  }
}

TEST_F(DefaultAction, AStoredSurfaceIsHonoured) {
  with_preferences(R"({"version":1,"defaultDesktopSurface":"native-shell","onboardingCompleted":true})");
  // The desktop is installed, yet the stored native-shell surface wins; with no shell file the app
  // callback gets an empty path.
  with_desktop();
  ASSERT_TRUE(run());
  EXPECT_EQ(chosen_->call, "app");
  EXPECT_EQ(chosen_->shell, std::nullopt);
  EXPECT_FALSE(chosen_->onboarding);
  with_shell();
  ASSERT_TRUE(run());
  EXPECT_EQ(chosen_->shell, shell_);
  EXPECT_FALSE(chosen_->onboarding);
}

TEST_F(DefaultAction, AMissingDefaultDesktopFallsBackWithAMessage) {
  with_preferences(R"({"version":1,"defaultDesktopSurface":"vexal-desktop","onboardingCompleted":true})");
  ASSERT_TRUE(run());
  EXPECT_EQ(chosen_->call, "app");
  EXPECT_EQ(chosen_->shell, std::nullopt);
  EXPECT_EQ(errors_, "Your default Vexal Desktop could not be found; opening Web instead\n");
  // The preferences are unchanged; adding the shell changes the fallback target and the wording of
  // the message.
  with_shell();
  ASSERT_TRUE(run());
  EXPECT_EQ(chosen_->call, "app");
  EXPECT_EQ(chosen_->shell, shell_);
  EXPECT_FALSE(chosen_->onboarding);
  EXPECT_EQ(errors_, "Your default Vexal Desktop could not be found; opening the brinkmoor desktop shell instead\n");
}

TEST_F(DefaultAction, FailuresAreReturnedUnchanged) {
  // A preferences file of another version.
  with_preferences(R"({"version":2,"defaultDesktopSurface":"native-shell","onboardingCompleted":true})");
  auto bad = run();
  ASSERT_FALSE(bad);
  // The error came back before any callback was called.
  EXPECT_FALSE(chosen_);

  // No data directory at all.
  env_.unset(L"BRINKMOOR_DATA_DIR").unset(L"USERPROFILE");
  // The version 2 file is still on disk, but with both variables gone its folder can't be located,
  // so a different error comes first.
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "User data directory is unavailable");
  EXPECT_FALSE(chosen_);
}

TEST_F(DefaultAction, OverSshOnlyTheWebServiceCommandRuns) {
  env_.set(L"SSH_TTY", L"/dev/pts/0");
  // Preferences that would fail to read are never looked at.
  with_preferences("not json");
  // Success in spite of the broken file shows that it was not read, and the Start menu flag makes
  // no difference here.
  ASSERT_TRUE(run(true));
  ASSERT_TRUE(chosen_);
  EXPECT_EQ(chosen_->call, "web");
}

}  // namespace
}  // namespace brinkmoor::launcher
