// `brinkmoor launch` end to end: the staged launcher, shim, Node.js runtime and stand-in scripts
// against a stand-in Vexal Desktop folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "launcher/desktop_attachment.h"
#include "launcher/launch_driver.h"
#include "launcher/shared_host.h"
#include "launcher/staged_services.h"
#include "launcher/startup_record.h"
#include "launcher/web_ready_record.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/desktop_install.h"
#include "support/recording_browser.h"
#include "support/started_processes.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "update_operation.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::read_file;
using brinkmoor::testing::TempDir;

struct Finished {
  uint32_t exit_code = 999;
  std::string out;
  std::string err;
};

// A launcher started with its output in files.
struct RunningLauncher {
  StartedProcess process;
  Path out;
  Path err;
  Clock::time_point started = Clock::now();
  // Why the launcher could not be started, when it could not.
  std::string start_error{};

  [[nodiscard]] std::string output() const { return read_file(out); }
  [[nodiscard]] std::string errors() const { return read_file(err); }

  bool wait_for_output(std::string_view text, std::chrono::seconds limit = 90s) const {
    return poll_until(50ms, Clock::now() + limit, [&] {
             // By the handle the test holds, not by a lookup of the id in a process snapshot; a
             // launcher that could not be started has none and counts as ended.
             return output().find(text) != std::string::npos ||
                    ::WaitForSingleObject(process.process.get(), 0) != WAIT_TIMEOUT;
           }) == PollOutcome::Done &&
           output().find(text) != std::string::npos;
  }

  // Ends it from outside, as a crash or End task would; false for a launcher that never started.
  bool end() const { return process.process && ::TerminateProcess(process.process.get(), 1); }

  Finished wait(std::chrono::seconds limit = 90s) {
    Finished finished;
    if (::WaitForSingleObject(process.process.get(), static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) {
      (void)end();
      ADD_FAILURE() << "the launcher did not end in time";
    }
    finished.exit_code = wait_exit_code(process.process.get()).value_or(999);
    finished.out = output();
    finished.err = errors();
    return finished;
  }
};

class StagedLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_desktop_folder(desktop_);
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(local_);
    std::filesystem::create_directories(profile_);
  }

  void TearDown() override {
    // The Web service and the tray that a launch brings up outlive it. What `stop` leaves (the
    // services of launchers ended while they started them) ends with the launchers' job.
    (void)testing::run_staged_launcher({L"stop"}, [&](Environment& env) { environment(env); });
    (void)testing::end_processes_running_from(desktop_);
    launchers_.end();
  }

  // The environment of every launcher this test runs.
  void environment(Environment& env) const {
    for (const wchar_t* variable : {L"SSH_CONNECTION", L"SSH_TTY", L"BRINKMOOR_STARTUP_TRACE", L"BRINKMOOR_INSTALL_ROOT",
                                    L"BRINKMOOR_DESKTOP_SHELL_PATH", L"VEXAL_ELECTRON_USER_DATA_PATH",
                                    L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_NPM_NODE_PATH"}) {
      env.remove(variable);
    }
    // The tray is the stand-in shell, which records its starts and publishes its ready record.
    env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", testing::fixture_path(L"brinkmoor-shell").native());
    env.set(L"BRINKMOOR_DATA_DIR", data_.native());
    env.set(L"LOCALAPPDATA", local_.native());
    env.set(L"USERPROFILE", profile_.native());
  }

  void scenario(std::string_view text) { testing::make_desktop_stand_in(desktop_, text); }
  // A desktop app that runs until the test ends it, then exits with `exit_code`.
  void scenario_ended_by_test(uint32_t exit_code = 0) {
    scenario("exit-event=" + narrow(desktop_exit_.name()) + "\nexit-code=" + std::to_string(exit_code) + "\n");
  }
  void end_desktop_app() const { desktop_exit_.set(); }

  RunningLauncher start(const std::wstring& name, std::vector<std::wstring> args = {}, bool with_output = true) {
    std::vector<std::wstring> command_line = {L"launch", L"--custom-install", desktop_.native()};
    for (auto& a : args) command_line.push_back(std::move(a));
    return start_command(name, std::move(command_line), with_output);
  }

  // The launcher with exactly these arguments.
  RunningLauncher start_command(const std::wstring& name, std::vector<std::wstring> args, bool with_output = true) {
    RunningLauncher running{{}, dir_ / (name + L".out"), dir_ / (name + L".err")};
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    const auto open = [&](const Path& path) {
      return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    UniqueHandle out = open(running.out);
    UniqueHandle err = open(running.err);
    PreparedCommand command(testing::staged_program(L"bin\\brinkmoor.exe"));
    for (auto& a : args) command.arg(std::move(a));
    environment(command.env);
    if (edit_) edit_(command.env);
    // The official CLI at the end of the Host chain keeps running while the desktop app does.
    command.env.set(L"VEXAL_STANDIN_SLEEP_MS", L"600000");
    command.std_in = Stdio::null();
    command.std_out = Stdio::from_handle(with_output ? out.get() : nullptr);
    command.std_err = Stdio::from_handle(err.get());
    auto started = launchers_.start(std::move(command));
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
    if (started) {
      running.process = std::move(*started);
    } else {
      running.start_error = started.error().to_string();
    }
    return running;
  }

  [[nodiscard]] Path descriptor_path() const {
    ScopedEnv env;
    env.set(L"LOCALAPPDATA", local_.native());
    return runtime_descriptor_path().value_or(Path());
  }

  // What a launch that did not get ready left to see: its state, its output and the data
  // folder's records.
  [[nodiscard]] std::string launch_report(const RunningLauncher& launcher) const {
    if (!launcher.start_error.empty()) return "the launcher could not be started: " + launcher.start_error + "\n";
    std::string report = "launcher " + std::to_string(launcher.process.pid);
    if (auto code = try_exit_code(launcher.process.process.get()); code && *code) {
      report += " exited with " + exit_status_text(**code);
    } else {
      report += code ? " still runs" : " has no exit state: " + code.error().to_string();
    }
    report += " after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launcher.started).count()) +
              " ms\nstdout: [" + launcher.output() + "]\nstderr: [" + launcher.errors() + "]\n";
    if (auto record = startup_record_of(launcher.process.pid)) {
      report += "startup record: " + json::write_compact(*record) + "\n";
    } else {
      report += "no startup record\n";
    }
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const Path& path = it->path();
      if (!it->is_regular_file(ec) || path.filename() == L"launcher-startup-v1.json") continue;
      const Path relative = path.lexically_relative(data_);
      const bool text = path.extension() == L".json" || path.extension() == L".txt" || path.extension() == L".ready";
      report += narrow(relative.native()) + (text ? ": " + read_file(path) + "\n" : "\n");
    }
    for (const uint32_t pid : launchers_.processes()) {
      if (auto identity = capture_process_identity(pid)) {
        report += "in the job: " + std::to_string(pid) + " (parent " + std::to_string(identity->parent_pid) + ") " +
                  narrow(identity->executable.native()) + "\n";
      }
    }
    return report;
  }

  [[nodiscard]] std::optional<StartupRecord> startup_record_of(uint32_t pid) const {
    auto file = json::read<StartupRecordFile>(read_file(data_ / L"diagnostics" / L"launcher-startup-v1.json"));
    if (!file) return std::nullopt;
    for (auto& record : file->records) {
      if (record.pid == pid) return record;
    }
    return std::nullopt;
  }

  // The desktop app, the shim below it, the Node.js Host Runtime below that and the Controller.
  std::vector<ProcessIdentity> launch_processes() {
    std::vector<ProcessIdentity> found;
    auto roots = find_desktop_roots(desktop_ / L"Parlune.exe");
    EXPECT_TRUE(roots && roots->size() == 1);
    if (!roots || roots->size() != 1) return found;
    // The chain below the desktop app.
    auto tree = collect_process_tree(roots->front());
    EXPECT_TRUE(tree);
    if (!tree) return found;
    const auto named = [&](std::string_view name, uint32_t parent) -> std::optional<ProcessIdentity> {
      for (const auto& member : *tree) {
        if (member.parent_pid == parent && executable_names_match(narrow(member.executable.filename().native()), name)) {
          return member;
        }
      }
      return std::nullopt;
    };
    const auto root = std::ranges::find_if(*tree, [&](const auto& m) { return m.pid == roots->front(); });
    EXPECT_NE(root, tree->end());
    if (root == tree->end()) return found;
    found.push_back(*root);
    auto shim = named("brinkmoor-shim.exe", root->pid);
    EXPECT_TRUE(shim) << "no shim below the desktop app";
    if (!shim) return found;
    EXPECT_TRUE(same_path_key(shim->executable, testing::staged_program(L"libexec\\brinkmoor-shim.exe")));
    found.push_back(*shim);
    auto host = named("node.exe", shim->pid);
    EXPECT_TRUE(host) << "no Node.js Host Runtime below the shim";
    if (!host) return found;
    EXPECT_TRUE(same_path_key(host->executable, testing::staged_program(L"runtime\\node.exe")));
    found.push_back(*host);
    auto status = json::parse_strict(read_file(data_ / L"diagnostics" / L"desktop-controller-v1.json"));
    EXPECT_TRUE(status);
    if (status && status->contains("pid") && (*status)["pid"].is_number_unsigned()) {
      if (auto controller = capture_process_identity((*status)["pid"].get<uint32_t>())) found.push_back(*controller);
    }
    EXPECT_EQ(found.size(), 4u) << "the Controller's status file names no running process";
    return found;
  }

  static bool is_wine_system_program(const Path& executable) {
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    return n > 0 && n < MAX_PATH && same_path_key(executable.parent_path(), Path(std::wstring(system, n)));
  }

  // Every process below the launcher `root` now, the direct children of an ended one included.
  // A process counts only when it started no earlier than its parent: the children of an id's
  // earlier holder are not the launch's. With `ended_at` (an ended parent's exit time): Wine
  // gives an ended process's pid to the next one at once, so only processes started before it
  // are its descendants.
  static std::vector<ProcessIdentity> descendants_of(const StartedProcess& root,
                                                     std::optional<uint64_t> ended_at = std::nullopt) {
    std::vector<ProcessIdentity> found;
    auto rows = snapshot_processes();
    auto root_started = read_start_time(root.process.get());
    if (!rows || !root_started) return found;
    // Each parent with its start time (0 when it could not be read).
    std::vector<std::pair<uint32_t, uint64_t>> parents{{root.pid, *root_started}};
    for (size_t i = 0; i < parents.size(); ++i) {
      for (const auto& row : *rows) {
        if (row.parent_pid != parents[i].first || row.pid == root.pid) continue;
        if (std::ranges::any_of(parents, [&](const auto& p) { return p.first == row.pid; })) continue;
        auto identity = capture_process_identity(row.pid);
        if (identity && ended_at && identity->started_at_micros > *ended_at) continue;
        if (identity && identity->started_at_micros < parents[i].second) continue;
        parents.emplace_back(row.pid, identity ? identity->started_at_micros : 0);
        if (!identity) continue;
        // Wine's own programs (a console host it was starting for a child when the launcher was
        // ended, the shell it starts for a window) are not the launch's; a lingering console host
        // is ended here.
        if (is_wine_system_program(identity->executable)) {
          if (ascii_iequals(narrow(identity->executable.filename().native()), "conhost.exe")) {
            (void)terminate_identified_process(*identity);
          }
          continue;
        }
        found.push_back(*identity);
      }
    }
    return found;
  }

  static uint64_t exit_time_micros(HANDLE process) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return UINT64_MAX;
    return started_at_micros_from_file_time(exit);
  }

  static void expect_all_gone(const std::vector<ProcessIdentity>& processes) {
    const auto gone = poll_until(50ms, Clock::now() + 20s, [&] {
      return std::ranges::none_of(processes, [](const ProcessIdentity& p) {
        return match_process_stamp(p.pid, p.started_at_micros).has_value();
      });
    });
    EXPECT_EQ(gone, PollOutcome::Done);
    for (const auto& p : processes) {
      EXPECT_FALSE(match_process_stamp(p.pid, p.started_at_micros)) << narrow(p.executable.native()) << " still runs";
    }
  }

  // Starts a launch, ends its launcher after `moment` and gives what ran below it then.
  std::vector<ProcessIdentity> end_launcher_after(const std::wstring& name, std::chrono::milliseconds moment) {
    RunningLauncher launcher = start(name);
    ::Sleep(static_cast<DWORD>(moment.count()));
    (void)launcher.end();
    (void)launcher.wait();
    return descendants_of(launcher.process, exit_time_micros(launcher.process.process.get()));
  }

  // The launches record the console server stand-in's actions and what the browser is asked to
  // open; `more` changes their environment further.
  void record_console(const std::function<void(Environment&)>& more = {}) {
    testing::use_recording_browser();
    edit_ = [this, more](Environment& env) {
      env.set(L"CONSOLE_SERVER_LOG", console_log_.native());
      env.set(L"RECORDING_BROWSER_LOG", browser_log_.native());
      if (more) more(env);
    };
  }

  // The console server stand-in's actions, in the order they ran.
  [[nodiscard]] std::vector<std::string> console_actions() const {
    std::vector<std::string> actions;
    for (const auto& line : testing::read_json_lines(console_log_)) actions.push_back(line["action"].get<std::string>());
    return actions;
  }

  TempDir dir_;
  Path desktop_ = dir_ / L"desktop";
  Path data_ = dir_ / L"data";
  Path local_ = dir_ / L"local";
  Path profile_ = dir_ / L"profile";
  Path console_log_ = dir_ / L"console.jsonl";
  Path browser_log_ = dir_ / L"browser.log";
  // Changes to the environment of the launches this test starts.
  std::function<void(Environment&)> edit_;
  // Every launcher this test starts, and all they start.
  testing::ProcessJob launchers_;
  testing::TestEvent desktop_exit_;
};

TEST_F(StagedLaunch, PrintsReadySupervisesAndEndsCleanlyWhenTheDesktopAppExits) {
  scenario_ended_by_test();
  RunningLauncher launcher = start(L"first");
  ASSERT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);

  auto descriptor = read_runtime_descriptor(descriptor_path());
  ASSERT_TRUE(descriptor && *descriptor) << "no runtime descriptor while the launch runs";
  EXPECT_EQ((*descriptor)->launcher_pid, launcher.process.pid);
  const auto processes = launch_processes();

  end_desktop_app();
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  EXPECT_EQ(finished.out, "ready\n");
  EXPECT_FALSE(std::filesystem::exists(descriptor_path()));
  expect_all_gone(processes);

  auto record = startup_record_of(launcher.process.pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StartupOutcome::Ready);
  EXPECT_EQ(record->error, std::nullopt);
  std::vector<std::string> stages;
  for (const auto& stage : record->stages) stages.push_back(stage.name);
  const std::vector<std::string> expected = {
      "launch requested",
      "resources resolved",
      "Vexal Desktop installation discovered",
      "acquiring Launcher ownership",
      "Launcher ownership acquired",
      "launching Vexal Desktop",
      // The stand-in desktop carries no icon for the taskbar shortcut.
      "skipped Windows taskbar shortcut sync: File not found. (os error 2)",
      "Vexal Desktop launched",
      "spawning Desktop Controller",
      "waiting for Desktop Controller readiness",
      "Desktop Controller ready",
      "waiting for Host chain",
      "Host chain ready",
      "runtime descriptor published",
      "publishing ready",
  };
  EXPECT_EQ(stages, expected);
  ASSERT_TRUE(record->desktop);
  EXPECT_EQ(record->desktop->version, "7.8.9");
}

TEST_F(StagedLaunch, ACrashOfTheDesktopAppFailsTheLaunchWithItsHexadecimalStatus) {
  scenario_ended_by_test(3221225477u);
  // A descriptor left behind that does not parse, with nothing running: deleted, and the launch goes on.
  std::filesystem::create_directories(descriptor_path().parent_path());
  testing::write_file(descriptor_path(), "{not a descriptor");
  RunningLauncher launcher = start(L"crash");
  EXPECT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
  end_desktop_app();
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 1u);
  EXPECT_EQ(finished.out, "ready\n");
  EXPECT_NE(finished.err.find("brinkmoor launcher: Vexal Desktop exited unsuccessfully: exit code: 0xc0000005\n"),
            std::string::npos)
      << finished.err;
  EXPECT_FALSE(std::filesystem::exists(descriptor_path()));
  auto record = startup_record_of(launcher.process.pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StartupOutcome::Failed);
  EXPECT_EQ(record->error, "Vexal Desktop exited unsuccessfully: exit code: 0xc0000005");
}

TEST_F(StagedLaunch, ADesktopAppRunningOutsideIsRestartedUnderSupervisionWithoutAsking) {
  scenario("run-ms=60000\n");
  PreparedCommand outside(desktop_ / L"Parlune.exe");
  outside.std_in = outside.std_out = outside.std_err = Stdio::null();
  auto running = start_process(outside);
  ASSERT_TRUE(running);
  ASSERT_EQ(poll_until(20ms, Clock::now() + 30s,
                       [&] {
                         return !find_desktop_roots(desktop_ / L"Parlune.exe").value_or(std::vector<uint32_t>{}).empty();
                       }),
            PollOutcome::Done);

  RunningLauncher launcher = start(L"restart");
  ASSERT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
  EXPECT_EQ(wait_exit_code(running->process.get()).value_or(999), 1u) << "the outside desktop app was not ended";
  auto roots = find_desktop_roots(desktop_ / L"Parlune.exe");
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_NE(roots->front(), running->pid);
  ASSERT_TRUE(launcher.end());
  (void)launcher.wait();
}

TEST_F(StagedLaunch, InvalidControllerReadinessEndsTheDesktopAppAndFailsTheLaunch) {
  scenario("run-ms=60000\n");
  // A private copy of the Controller stand-in, with its scenario beside it.
  const Path controller = dir_ / L"controller" / L"desktop-controller.mjs";
  std::filesystem::create_directories(controller.parent_path());
  const Path staged = testing::staged_program(L"bin\\brinkmoor.exe").parent_path().parent_path() / L"app" /
                      L"desktop-controller.mjs";
  ASSERT_TRUE(testing::copy_test_file(staged, controller));
  testing::write_file(controller.parent_path() / L"desktop-controller.scenario.json",
                      R"({"readiness":"{\"schemaVersion\":1}\n"})");

  RunningLauncher launcher = start(L"readiness", {L"--desktop-controller", controller.native()});
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 1u);
  EXPECT_EQ(finished.out, "");
  EXPECT_NE(finished.err.find("brinkmoor launcher: Desktop Controller returned invalid readiness: "), std::string::npos)
      << finished.err;
  EXPECT_TRUE(find_desktop_processes(desktop_ / L"Parlune.exe").value_or(std::vector<uint32_t>{1}).empty());
  EXPECT_FALSE(std::filesystem::exists(descriptor_path()));
}

TEST_F(StagedLaunch, AMissingDesktopOpensTheWebUiInstead) {
  std::filesystem::remove(desktop_ / L"Parlune.exe");
  testing::use_recording_browser();
  const Path browser_log = dir_ / L"browser.log";
  edit_ = [&](Environment& env) { env.set(L"RECORDING_BROWSER_LOG", browser_log.native()); };
  RunningLauncher launcher = start(L"missing");
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  auto web = parse_web_ready_record(read_file(data_ / L"web-service-ready.json"));
  ASSERT_TRUE(web) << finished.out;
  // `launch` is interactive: the end of the launch reports the login URL, and nothing is opened.
  EXPECT_EQ(finished.out, "Vexal Desktop is not installed; opening Web instead\nready\n");
  EXPECT_EQ(finished.err, "brinkmoor web: " + web->loginUrl + "\n");
  EXPECT_FALSE(testing::wait_for_recording(browser_log, 1s));
  const auto tray_started = [&] {
    return read_file(data_ / L"shell-standin-runs.jsonl").find("\"args\":[\"--tray\"]") != std::string::npos;
  };
  EXPECT_EQ(poll_until(50ms, Clock::now() + 20s, tray_started), PollOutcome::Done);
  auto record = startup_record_of(launcher.process.pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StartupOutcome::Ready);
}

TEST_F(StagedLaunch, TheWebServiceAndTheTrayComeAlongUnlessSwitchedOff) {
  struct Case {
    const wchar_t* variable;  // set for the launch
    const wchar_t* value;
    bool web;
    bool tray;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, true},
      {L"BRINKMOOR_WEB_SERVICE", L"0", false, true},
      {L"SSH_TTY", L"", true, false},
  };
  scenario("run-ms=60000\n");
  const Path tray_runs = data_ / L"shell-standin-runs.jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable ? narrow(c.variable) : "plain");
    edit_ = [&](Environment& env) {
      if (c.variable) env.set(c.variable, c.value);
    };
    RunningLauncher launcher = start(L"services");
    ASSERT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
    std::optional<WebReadyOwner> web;
    if (c.web) {
      ASSERT_EQ(poll_until(50ms, Clock::now() + 40s,
                           [&] {
                             auto record = read_web_ready_record(data_);
                             if (record && *record) web = **record;
                             return web.has_value();
                           }),
                PollOutcome::Done)
          << read_file(data_ / L"web-service-failure.txt");
      EXPECT_TRUE(web_child_running(*web).value_or(false));
      // Joined before ready, the background ensure's login URL is reported once.
      EXPECT_EQ(launcher.errors(), "brinkmoor web: " + web->loginUrl + "\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service-lifecycle.lock"));
    }
    const auto tray_started = [&] { return read_file(tray_runs).find("\"args\":[\"--tray\"]") != std::string::npos; };
    if (c.tray) (void)poll_until(50ms, Clock::now() + 20s, tray_started);
    EXPECT_EQ(tray_started(), c.tray) << read_file(tray_runs);

    ASSERT_TRUE(launcher.end());
    (void)launcher.wait();
    TearDown();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
  }
}

TEST_F(StagedLaunch, ASecondLaunchAttachesAndAnEndedLauncherLeavesNothingBehind) {
  scenario("run-ms=120000\n");
  RunningLauncher first = start(L"first");
  ASSERT_TRUE(first.wait_for_output("ready\n")) << launch_report(first);
  const auto processes = launch_processes();

  RunningLauncher second = start(L"second");
  const Finished attached = second.wait();
  EXPECT_EQ(attached.exit_code, 0u) << attached.err;
  EXPECT_EQ(attached.out, "");
  auto record = startup_record_of(second.process.pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StartupOutcome::Attached);
  ASSERT_FALSE(record->stages.empty());
  EXPECT_EQ(record->stages.back().name, "attached to existing controlled Desktop");

  // Ended from outside in the middle of its launch, the first launcher takes its tree along.
  ASSERT_TRUE(first.end());
  (void)first.wait();
  expect_all_gone(processes);
}

TEST_F(StagedLaunch, WithoutStandardOutputTheLaunchStillSupervisesTheDesktopAppToItsEnd) {
  scenario_ended_by_test();
  // No Web service, whose address line would be the launch's only output.
  edit_ = [](Environment& env) { env.set(L"BRINKMOOR_WEB_SERVICE", L"0"); };
  RunningLauncher launcher = start(L"no-output", {}, false);
  const auto ready = [&] {
    auto record = startup_record_of(launcher.process.pid);
    return (record && record->outcome == StartupOutcome::Ready) || !is_process_running(launcher.process.pid);
  };
  EXPECT_EQ(poll_until(50ms, Clock::now() + 90s, ready), PollOutcome::Done);
  end_desktop_app();
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  EXPECT_EQ(finished.err, "");
  auto record = startup_record_of(launcher.process.pid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, StartupOutcome::Ready);
  EXPECT_FALSE(std::filesystem::exists(descriptor_path()));
}

TEST_F(StagedLaunch, EightLaunchersStartedTogetherLeaveEightStartupRecords) {
  scenario("run-ms=120000\n");
  std::vector<RunningLauncher> launchers;
  for (int i = 0; i < 8; ++i) launchers.push_back(start(L"racer" + std::to_wstring(i)));
  std::optional<size_t> owner;
  for (size_t i = 0; i < launchers.size(); ++i) {
    if (launchers[i].wait_for_output("ready\n", 120s)) owner = i;
    if (owner) break;
  }
  ASSERT_TRUE(owner) << "no launcher printed ready";
  const auto processes = launch_processes();
  for (size_t i = 0; i < launchers.size(); ++i) {
    if (i == *owner) continue;
    const Finished attached = launchers[i].wait(120s);
    EXPECT_EQ(attached.exit_code, 0u) << attached.err;
  }
  auto file = json::read<StartupRecordFile>(read_file(data_ / L"diagnostics" / L"launcher-startup-v1.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->records.size(), 8u);
  size_t ready = 0, attached = 0;
  for (const auto& record : file->records) {
    ready += record.outcome == StartupOutcome::Ready && record.pid == launchers[*owner].process.pid;
    attached += record.outcome == StartupOutcome::Attached;
  }
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(attached, 7u);
  ASSERT_TRUE(launchers[*owner].end());
  (void)launchers[*owner].wait();
  expect_all_gone(processes);
}

// Ended from outside at any moment of its start, a launcher leaves nothing of its launch running,
// and the next launch starts cleanly.
TEST_F(StagedLaunch, ALauncherEndedAtAnyMomentOfItsStartLeavesNothingRunning) {
  scenario("run-ms=120000\n");
  // The Web service outlives a launch by design; the tray shell does too and is left out below.
  edit_ = [](Environment& env) { env.set(L"BRINKMOOR_WEB_SERVICE", L"0"); };
  const auto launch_only = [](std::vector<ProcessIdentity> processes) {
    std::erase_if(processes, [](const ProcessIdentity& p) {
      return executable_names_match(narrow(p.executable.filename().native()), "brinkmoor-shell.exe");
    });
    return processes;
  };
  constexpr int kMoments = 8;
  for (int i = 0; i < kMoments; ++i) {
    const auto moment = std::chrono::milliseconds(1200 * i / (kMoments - 1));
    SCOPED_TRACE(std::to_string(moment.count()) + " ms");
    expect_all_gone(launch_only(end_launcher_after(L"ended" + std::to_wstring(i), moment)));
  }
  RunningLauncher next = start(L"next");
  ASSERT_TRUE(next.wait_for_output("ready\n")) << launch_report(next);
  const auto processes = launch_processes();
  ASSERT_TRUE(next.end());
  (void)next.wait();
  expect_all_gone(processes);
}

TEST_F(StagedLaunch, ALauncherEndedEarlyLeavesOnlyTheServicesItStartedOnPurpose) {
  scenario("run-ms=120000\n");
  // The console server's `ensure` takes its time, as the real one does while it starts the server.
  const Path console_scenario = dir_ / L"console-scenario.json";
  testing::write_file(console_scenario, R"({"ensure":{"sleepMs":60000}})");
  edit_ = [&](Environment& env) { env.set(L"CONSOLE_SERVER_SCENARIO", console_scenario.native()); };
  // The Web and Shared Host supervisors (copies of the launcher) and their Node.js children
  // outlive a launch by design, and so does the tray shell; nothing else may.
  const Path launcher_exe = testing::staged_program(L"bin\\brinkmoor.exe");
  const auto unintended = [&](std::vector<ProcessIdentity> processes) {
    std::vector<uint32_t> supervisors;
    for (const auto& p : processes) {
      if (same_path_key(p.executable, launcher_exe)) supervisors.push_back(p.pid);
    }
    std::erase_if(processes, [&](const ProcessIdentity& p) {
      const bool service_child = executable_names_match(narrow(p.executable.filename().native()), "node.exe") &&
                                 std::ranges::find(supervisors, p.parent_pid) != supervisors.end();
      return service_child || std::ranges::find(supervisors, p.pid) != supervisors.end() ||
             executable_names_match(narrow(p.executable.filename().native()), "brinkmoor-shell.exe");
    });
    return processes;
  };
  constexpr int kMoments = 10;
  for (int i = 0; i < kMoments; ++i) {
    const auto moment = 200ms + 30ms * i;
    SCOPED_TRACE(std::to_string(moment.count()) + " ms");
    expect_all_gone(unintended(end_launcher_after(L"early" + std::to_wstring(i), moment)));
  }
}

// A launch ended while its background Web ensure starts the services leaves the next launch
// exactly one supervisor of each kind, and `stop` ends them.
TEST_F(StagedLaunch, ALaunchEndedWhileItStartsTheServicesLeavesTheNextOneSupervisorOfEachKind) {
  scenario("run-ms=120000\n");
  for (const auto moment : {300ms, 500ms, 700ms}) {
    SCOPED_TRACE(std::to_string(moment.count()) + " ms");
    (void)end_launcher_after(L"ended" + std::to_wstring(moment.count()), moment);
    RunningLauncher next = start(L"next" + std::to_wstring(moment.count()));
    ASSERT_TRUE(next.wait_for_output("ready\n")) << launch_report(next);
    const auto web = poll_until(50ms, Clock::now() + 30s, [&] {
      auto record = parse_web_ready_record(read_file(data_ / L"web-service-ready.json"));
      return record && match_process_stamp(record->pid, record->started_at_micros);
    });
    ASSERT_EQ(web, PollOutcome::Done);
    ::Sleep(1000);  // a supervisor the ended launcher left in its start ends by itself
    const auto record = parse_web_ready_record(read_file(data_ / L"web-service-ready.json"));
    const auto host = live_host_ready_owner(data_);
    ASSERT_TRUE(record && host);
    std::vector<uint32_t> expected{record->pid, host->parent_pid};
    std::ranges::sort(expected);
    // The running launcher's own Node.js child is its Desktop Controller.
    const auto supervisors = [&] {
      auto found = serving_supervisors(launchers_);
      std::erase(found, next.process.pid);
      return found;
    };
    EXPECT_EQ(supervisors(), expected);

    const auto stopped = testing::run_staged_launcher({L"stop"}, [&](Environment& env) { environment(env); });
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.err << launch_report(next);
    EXPECT_EQ(supervisors(), std::vector<uint32_t>{});
    (void)next.wait();
  }
}

TEST_F(StagedLaunch, AFailedInteractiveLaunchPrintsTheConsoleAddressOnce) {
  scenario_ended_by_test(3);
  record_console([](Environment& env) { env.set(L"BRINKMOOR_WEB_SERVICE", L"0"); });
  RunningLauncher launcher = start(L"failed");
  EXPECT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
  end_desktop_app();
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 1u);
  const std::string failure = "brinkmoor launcher: Vexal Desktop exited unsuccessfully: exit code: 3\n";
  const std::string line = "\nbrinkmoor console: http://127.0.0.1:4471/\n";
  EXPECT_TRUE(finished.err.ends_with(failure + line)) << finished.err;
  EXPECT_EQ(finished.err.find("brinkmoor console: "), finished.err.rfind("brinkmoor console: ")) << finished.err;
  EXPECT_EQ(console_actions(), (std::vector<std::string>{"ensure", "open"}));
  EXPECT_FALSE(testing::wait_for_recording(browser_log_, 1s));
}

TEST_F(StagedLaunch, AFailedLaunchWithoutATerminalOpensTheConsoleInTheBrowser) {
  testing::write_file(data_ / L"launch-preferences-v1.json", "not json");
  record_console();
  const Finished finished = start_command(L"bare", {}).wait();
  EXPECT_EQ(finished.exit_code, 1u);
  EXPECT_TRUE(finished.err.starts_with("brinkmoor launcher: Invalid launch-preferences-v1.json: ")) << finished.err;
  EXPECT_EQ(finished.err.find("brinkmoor console: "), std::string::npos) << finished.err;
  EXPECT_EQ(testing::wait_for_recording(browser_log_), "http://127.0.0.1:4471/\n");
  EXPECT_EQ(console_actions(), (std::vector<std::string>{"ensure", "open"}));
}

TEST_F(StagedLaunch, TheConsoleIsStoppedWhenTheLaunchEnds) {
  scenario_ended_by_test();
  record_console([](Environment& env) { env.set(L"BRINKMOOR_WEB_SERVICE", L"0"); });
  RunningLauncher launcher = start(L"ended");
  EXPECT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
  end_desktop_app();
  const Finished finished = launcher.wait();
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  EXPECT_EQ(finished.err.find("brinkmoor console: "), std::string::npos) << finished.err;
  EXPECT_EQ(console_actions(), (std::vector<std::string>{"ensure", "stop"}));
}

TEST_F(StagedLaunch, RepeatedRendererFailuresShowTheConsoleOfALaunchWithoutATerminal) {
  scenario("run-ms=60000\n");
  testing::write_file(data_ / L"launch-preferences-v1.json",
                      R"({"version":1,"defaultDesktopSurface":"vexal-desktop","onboardingCompleted":true})");
  record_console([&](Environment& env) {
    env.set(L"BRINKMOOR_INSTALL_ROOT", desktop_.native());
    env.set(L"BRINKMOOR_WEB_SERVICE", L"0");
  });
  RunningLauncher launcher = start_command(L"watched", {});
  const auto ready = [&] {
    auto record = startup_record_of(launcher.process.pid);
    return (record && record->outcome == StartupOutcome::Ready) || !is_process_running(launcher.process.pid);
  };
  ASSERT_EQ(poll_until(100ms, Clock::now() + 60s, ready), PollOutcome::Done);
  ASSERT_TRUE(is_process_running(launcher.process.pid)) << launcher.errors();
  // The renderer integration of this launch keeps failing.
  const Path status = data_ / L"diagnostics" / L"desktop-controller-v1.json";
  auto written = json::parse_strict(read_file(status));
  ASSERT_TRUE(written && written->is_object());
  (*written)["startedAt"] = unix_millis(std::chrono::system_clock::now());
  (*written)["renderer"] = json::Value{{"state", "unavailable"}, {"failures", 2}};
  testing::write_file(status, json::dump_compact(*written));
  EXPECT_EQ(testing::wait_for_recording(browser_log_, 30s), "http://127.0.0.1:4471/\n");
  EXPECT_EQ(console_actions(), (std::vector<std::string>{"ensure", "open"}));
  ASSERT_TRUE(launcher.end());
  (void)launcher.wait();
}

TEST_F(StagedLaunch, AnUpdateWaitingForTheLauncherEndsTheLaunchAndAnUnreadableLockIsShownOnce) {
  scenario("run-ms=120000\n");
  // Only the hand-off's lines on standard error: no Web service and its address line.
  edit_ = [](Environment& env) { env.set(L"BRINKMOOR_WEB_SERVICE", L"0"); };
  RunningLauncher launcher = start(L"update");
  ASSERT_TRUE(launcher.wait_for_output("ready\n")) << launch_report(launcher);
  const auto processes = launch_processes();

  testing_support::UpdateOperation update(local_);
  std::filesystem::create_directories(update.state());
  ASSERT_TRUE(write_file_atomic(update.lock(), std::string(5000, ' ')));
  const std::string reason = "update state exceeds its size limit: " + narrow(update.lock().native()) + "\n";
  // Each pass reads the lock twice, first for the hand-off: a lock written between the two reads
  // shows the second line first.
  const std::vector<std::string> both = {"brinkmoor launcher: pending update could not be started: " + reason,
                                         "brinkmoor launcher: pending update exit state could not be read: " + reason};
  const size_t both_size = both[0].size() + both[1].size();
  const auto lines_in_any_order = [](const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size() - 1);
      lines.push_back(text.substr(start, end + 1 - start));
      start = end + 1;
    }
    std::ranges::sort(lines);
    return lines;
  };
  ASSERT_EQ(poll_until(25ms, Clock::now() + 10s, [&] { return launcher.errors().size() >= both_size; }),
            PollOutcome::Done);
  std::this_thread::sleep_for(1s);  // ten more passes
  EXPECT_EQ(lines_in_any_order(launcher.errors()), both);

  update.prepare(launcher.process.pid, testing::staged_program(L"bin\\brinkmoor.exe"), json::Value::object(),
                 "waiting-for-exit");
  const Finished finished = launcher.wait(30s);
  EXPECT_EQ(finished.exit_code, 0u) << finished.err;
  EXPECT_EQ(lines_in_any_order(finished.err), both);
  EXPECT_EQ(update.log_text(), "") << "an updater was started";
  expect_all_gone(processes);
}

}  // namespace
}  // namespace brinkmoor::launcher
