/*
 * Tests the Web service supervisor at three levels: its options, the command and error text it
 * builds for the server, and the complete supervisor run as a staged program. For the last,
 * WebServe writes a scenario file, starts the supervisor in a job and reads back the log in which
 * the scripted server notes its starts and exits. Supervisor and test otherwise talk through files
 * in the data directory, so the tests poll for those files. A usual run starts the supervisor,
 * waits for the ready file, inspects the state, then requests a stop and waits for the exit.
 */
#include "launcher/web_service_supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/commands.h"
#include "launcher/service_lifecycle.h"
#include "launcher/ssh_handshake.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service_command.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/scoped_env.h"
#include "support/started_processes.h"
#include "support/linux_peer.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::read_file;
using brinkmoor::testing::staged_program;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

// --- Options ---

TEST(WebServiceOptions, RefuseBadWordsBeforeTheAction) {
  // The five required options with absolute paths, ten words in all, so a case built on them fails
  // only for what it adds or leaves out.
  const std::vector<std::string> five = {"--node", "C:\\n.exe", "--host-node", "C:\\h.exe", "--web-runtime",
                                         "C:\\w.mjs", "--host-runtime", "C:\\a\\h.mjs", "--data", "C:\\d"};
  // The head goes in front, where the action belongs, and the tail goes last, so a case can spoil
  // either end of an otherwise complete command.
  const auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    std::vector<std::string> args = std::move(head);
    args.insert(args.end(), five.begin(), five.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases also fix the order of the checks. For each option a missing value is reported first,
  // then a relative path, then an unknown name, so "--bogus relative" complains about the path.
  // Required options follow, and the action is judged last. In the case without an action,
  // "--node" is taken for it, which makes "C:\n.exe" the first option and "--host-node" its
  // relative value.
  const Case cases[] = {
      {{}, "--node is required"},
      {{"ensure", "--node"}, "Web service option requires a value"},
      {{"ensure", "--data", "data"}, "Web service paths must be absolute"},
      {{"ensure", "--bogus", "relative"}, "Web service paths must be absolute"},
      {{"ensure", "--bogus", "C:\\x"}, "Unknown Web service option"},
      {{"ensure", "--node", "C:\\n.exe", "--host-node", "C:\\h.exe", "--web-runtime", "C:\\w.mjs", "--host-runtime",
        "C:\\a\\h.mjs"},
       "--data is required"},
      {{"ensure", "--data", "C:\\d", "--web-runtime", "C:\\w.mjs"}, "--node is required"},
      {with({"restart"}), std::string(kWebServiceUsage)},
      {with({}), "Web service paths must be absolute"},  // "--node" taken as the action
      {with({"restart"}, {"--data"}), "Web service option requires a value"},
      {with({"serve"}), "Internal Web startup requires --ready-file"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The cases carry no names, so the joined words identify the one that failed.
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto result = run_web_service_command(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The usage text offers only ensure and stop, although serve is accepted as an internal action,
  // as the last case above shows.
  EXPECT_EQ(kWebServiceUsage,
            "usage: brinkmoor web-service <ensure|stop> --node <file> --host-node <file> --web-runtime <file> "
            "--host-runtime <file> --data <directory>");
}

TEST(WebServiceOptions, KeepTheLastValueOfAnOption) {
  const std::vector<std::string> words = {
      "--node",       "C:\\first.exe", "--host-node",  "C:\\h.exe", "--web-runtime", "C:\\w.mjs",
      "--host-runtime", "C:\\a\\h.mjs", "--data",      "C:\\d",     "--node",        "C:\\second.exe",
      "--ready-file", "C:\\d\\r.ready", "--dev-web-ui", "\\\\server\\share\\ui"};
  // The words hold no action, since this function takes only what follows it. The second --node
  // replaces the first without an error, and a network share counts as an absolute path.
  auto config = parse_web_service_options(words);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->node, Path(L"C:\\second.exe"));
  EXPECT_EQ(config->data, Path(L"C:\\d"));
  EXPECT_EQ(config->ready_file, Path(L"C:\\d\\r.ready"));
  EXPECT_EQ(config->dev_web_ui, Path(L"\\\\server\\share\\ui"));
}

// --- The server's command and its standard error ---

TEST(WebServerCommand, RunsTheScriptWithItsOptionsInOrder) {
  ScopedEnv env;
  // These go into the test's own environment, from which the command's environment is built. Some
  // must be dropped on the way, one must survive, and the proxy variable must lead to a further
  // setting.
  env.set(L"VEXAL_DESKTOP_MANAGED", L"1").set(L"BRINKMOOR_LAUNCHER_PID", L"7").set(L"NODE_OPTIONS", L"--inspect");
  env.set(L"BRINKMOOR_WEB_SERVICE", L"1").set(L"HTTPS_PROXY", L"http://proxy.example:8080");
  WebServiceConfig config;
  config.node = L"C:\\runtime\\node.exe";
  config.host_node = L"C:\\host\\node.exe";
  config.web_runtime = L"\\\\?\\C:\\app\\web-server.mjs";
  config.host_runtime = L"C:\\app\\host-runtime.mjs";
  config.data = L"C:\\Users\\me\\.brinkmoor";
  config.dev_web_ui = L"C:\\checkout\\ui";
  auto command = web_server_command(config, L"C:\\brinkmoor\\bin\\brinkmoor.exe");
  ASSERT_TRUE(command) << command.error().message();
  EXPECT_EQ(command->program, config.node);
  // The first two arguments come before the script because Node.js takes options there as its own;
  // everything after the script goes to the script. Two paths are derived: the ready file from the
  // data directory, and the plugins folder from the Host Runtime's parent, so
  // C:\app\host-runtime.mjs gives C:\app\plugins.
  EXPECT_EQ(command->args,
            (std::vector<std::wstring>{L"--disable-warning=UNDICI-EHPA", L"--use-system-ca", L"C:\\app\\web-server.mjs",
                                       L"--background", L"--ready-file",
                                       L"C:\\Users\\me\\.brinkmoor\\web-service-node-ready.json", L"--ch-data",
                                       L"C:\\Users\\me\\.brinkmoor", L"--ch-node", L"C:\\host\\node.exe",
                                       L"--ch-host-runtime", L"C:\\app\\host-runtime.mjs", L"--ch-plugins",
                                       L"C:\\app\\plugins", L"--ch-launcher", L"C:\\brinkmoor\\bin\\brinkmoor.exe"}));
  EXPECT_EQ(command->env.get(L"BRINKMOOR_DATA_DIR"), L"C:\\Users\\me\\.brinkmoor");
  // The development UI reaches the server through the environment only; it is not among the
  // arguments above.
  EXPECT_EQ(command->env.get(L"BRINKMOOR_DEV_WEB_UI"), L"C:\\checkout\\ui");
  EXPECT_EQ(command->env.get(L"BRINKMOOR_WEB_SERVICE"), L"1");
  EXPECT_EQ(command->env.get(L"NODE_USE_ENV_PROXY"), L"1");  // from the proxy variables
  // Inherited values of these must not reach the server. The --inspect set above, for example,
  // would otherwise apply to the server's Node.js process as well.
  for (const wchar_t* name : {L"VEXAL_DESKTOP_MANAGED", L"BRINKMOOR_LAUNCHER_PID", L"NODE_OPTIONS"}) {
    EXPECT_FALSE(command->env.contains(name)) << narrow(name);
  }
  EXPECT_EQ(command->working_directory, config.data);
  EXPECT_EQ(command->std_in.mode, Stdio::Mode::Null);
  EXPECT_EQ(command->std_out.mode, Stdio::Mode::Null);
  // Only standard error is piped, because its text becomes the failure message when the server
  // exits.
  EXPECT_EQ(command->std_err.mode, Stdio::Mode::Pipe);

  config.dev_web_ui.reset();
  // Without a development UI the variable is absent, not set to an empty string.
  EXPECT_FALSE(web_server_command(config, L"C:\\b.exe")->env.contains(L"BRINKMOOR_DEV_WEB_UI"));
  // A bare file name has no parent folder from which the plugins path could be derived, so
  // building the command fails instead of using a relative path.
  config.host_runtime = L"host-runtime.mjs";
  auto orphan = web_server_command(config, L"C:\\b.exe");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "Host Runtime has no parent");
}

// The stand-in's standard error: letters A to Z, each 100 times, in turn.
std::string stand_in_stderr(size_t n) {
  std::string text;
  // Bytes 0 to 99 are A, 100 to 199 are B, and after 2600 bytes the letters start over. Because
  // the letter changes with the position, a tail cut at the wrong place shows up in a comparison.
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + (i / 100) % 26);
  return text;
}

TEST(CollectWebStderr, KeepsTheLastBytesAsText) {
  struct Case {
    const char* name;
    std::string written;
    std::string collected;
    bool empty_writes = false;  // a zero-byte write after each part: not the end of the pipe
  };
  const std::string long_text = stand_in_stderr(20000);
  // Of the 20000 bytes only the last 8192 are kept, so the first 11808 are dropped and the tail
  // begins with O, since 118 % 26 is 14. A byte that is not valid UTF-8 becomes the three-byte
  // replacement character instead of failing the collection.
  const Case cases[] = {
      {"nothing", "", ""},
      {"a line", "listen EADDRINUSE\n", "listen EADDRINUSE\n"},
      {"more than the tail", long_text, long_text.substr(20000 - 8192)},
      {"invalid UTF-8", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"zero-byte writes between the parts", long_text, long_text.substr(20000 - 8192), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (c.empty_writes) {
      // Wine's anonymous pipes swallow an empty write; a message-mode pipe passes it on as the
      // zero-byte read it is on Windows.
      const std::wstring name = L"\\\\.\\pipe\\brinkmoor-stderr-test-" + std::to_wstring(::GetCurrentProcessId());
      read_end = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                    0, 65536, 0, nullptr);
      // Both named-pipe calls report failure as INVALID_HANDLE_VALUE and not as null, so a null
      // check would miss it.
      ASSERT_NE(read_end, INVALID_HANDLE_VALUE);
      write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(write_end, INVALID_HANDLE_VALUE);
    } else {
      ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    }
    UniqueHandle writer(write_end);
    // The writes need a thread of their own: a pipe holds a limited amount, and writing the long
    // text with nobody reading yet could block forever.
    std::thread pump([&] {
      // Small writes, so that the reader sees many chunks.
      for (size_t at = 0; at < c.written.size(); at += 1000) {
        DWORD n = 0;
        // substr shortens the last part to what is left, so a text that is not a multiple of 1000
        // bytes is still written whole.
        const std::string_view part = std::string_view(c.written).substr(at, 1000);
        ::WriteFile(writer.get(), part.data(), static_cast<DWORD>(part.size()), &n, nullptr);
        // The reader sees a successful read of zero bytes here and must carry on. Taking it for
        // the end would lose everything after the first 1000 bytes.
        if (c.empty_writes) ::WriteFile(writer.get(), part.data(), 0, &n, nullptr);
      }
      // Closing the last write handle is what ends the pipe for the reader; without it, collecting
      // would never return.
      writer.reset();
    });
    auto collected = collect_web_stderr(UniqueHandle(read_end));
    // Joined before the assertion, because an early return with the thread still joinable would
    // terminate the program.
    pump.join();
    ASSERT_TRUE(collected) << collected.error().message();
    EXPECT_EQ(*collected, c.collected);
  }
}

TEST(WebExitFailureText, IsTheStderrOrTheExitStatus) {
  // Standard error wins whenever there is any, and is passed on unchanged with its newline.
  // Otherwise the status is spelled out: 3 in decimal, but 0xC0000005, the Windows status for an
  // access violation, in hexadecimal.
  EXPECT_EQ(web_exit_failure_text("", 3), "Web exited: exit code: 3");
  EXPECT_EQ(web_exit_failure_text("", 0xC0000005u), "Web exited: exit code: 0xc0000005");
  EXPECT_EQ(web_exit_failure_text("Error: boom\n", 1), "Error: boom\n");
}

// --- The supervisor as `brinkmoor web-service serve` with the Node.js Web server stand-in ---

struct ServerEvent {
  std::string event;
  uint32_t pid = 0;
  int64_t at = 0;  // milliseconds since 1970
  // The whole parsed log line, kept because a start event also carries the arguments, working
  // directory and environment that the server saw.
  json::Value entry;
};

// One supervisor started as the staged launcher, in a data folder and a profile of its own,
// running the stand-in Web server with the given runs (a JSON array of run objects).
class WebServe {
 public:
  // `runs` is pasted into the scenario as it stands and must be valid JSON, while the log path
  // goes through the JSON writer so that its backslashes are escaped. Recording of process
  // creations is switched on here, before anything can be started, so that the first server is
  // noted too.
  explicit WebServe(const std::string& runs) {
    std::filesystem::create_directories(data_ / L"service-launches");
    std::filesystem::create_directories(profile_);
    const auto text = [](const Path& p) { return json::dump_compact(json::Value(narrow(p.native()))); };
    write_file(scenario_, "{\"log\":" + text(log_) + ",\"runs\":" + runs + "}");
    job_.record_creations();
  }

  [[nodiscard]] std::vector<std::wstring> args(bool with_ready_file = true) const {
    std::vector<std::wstring> args = {L"web-service",    L"serve",
                                      L"--node",         node().native(),
                                      L"--host-node",    node().native(),
                                      L"--web-runtime",  web_runtime().native(),
                                      L"--host-runtime", staged_program(L"app\\host-runtime.mjs").native(),
                                      L"--data",         data_.native()};
    // Leaving the option out exists for the one test that expects the supervisor to refuse to
    // start.
    if (with_ready_file) {
      args.push_back(L"--ready-file");
      args.push_back(ready_file_.native());
    }
    return args;
  }

  void edit(Environment& env) const {
    // Values from the machine running the tests would otherwise leak into the supervisor. The
    // profile is redirected so that process registrations land in the temporary folder, and the
    // scenario variable is passed down through the supervisor to the server.
    for (const wchar_t* name : {L"SSH_CONNECTION", L"SSH_TTY", L"BRINKMOOR_DATA_DIR", L"BRINKMOOR_STARTUP_TRACE"}) {
      env.remove(name);
    }
    env.set(L"USERPROFILE", profile_.native());
    env.set(L"WEB_SERVER_SCENARIO", scenario_.native());
  }

  // Starts the supervisor in a job of this test, so that it never outlives the test, and notes
  // when each of its processes is created.
  bool start(const std::function<void(Environment&)>& more = {}) {
    PreparedCommand command(staged_program(L"bin\\brinkmoor.exe"));
    command.args = args();
    edit(command.env);
    // The caller's changes come after the common ones, so a test can override them.
    if (more) more(command.env);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // Read sharing lets err() open the file while this handle is still held for writing.
    err_file_.reset(::CreateFileW((dir_ / L"err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    command.std_in = command.std_out = Stdio::null();
    command.std_err = Stdio::from_handle(err_file_.get());
    auto child = job_.start(std::move(command));
    if (!child) return false;
    supervisor_.emplace(std::move(*child));
    return true;
  }

  // The launch ready file's content once it appears, or "<none>".
  std::string wait_for_ready_file(std::chrono::seconds limit = 30s) const {
    // A timeout gives a text that differs from an empty file, so a failed comparison shows which
    // of the two happened.
    const auto outcome = poll_until(25ms, Clock::now() + limit, [&] { return std::filesystem::exists(ready_file_); });
    return outcome == PollOutcome::Done ? read_file(ready_file_) : "<none>";
  }

  // The supervisor's exit code, or none while it still runs after `limit`.
  std::optional<uint32_t> wait_for_exit(std::chrono::milliseconds limit) const {
    if (!supervisor_) return std::nullopt;
    // The same empty result also covers a supervisor that was never started and an exit code that
    // could not be read. Comparing with an expected code fails in all of these cases.
    if (::WaitForSingleObject(supervisor_->process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    auto code = try_exit_code(supervisor_->process.get());
    return code ? *code : std::nullopt;
  }

  [[nodiscard]] std::vector<ServerEvent> events() const {
    std::vector<ServerEvent> events;
    std::istringstream lines(read_file(log_));
    std::string line;
    while (std::getline(lines, line)) {
      auto entry = json::parse_strict(line);
      // The log may be read while the server is appending to it. A half-written line does not
      // parse and is skipped, and a later call reads it in full.
      if (!entry) continue;
      events.push_back({(*entry)["event"].get<std::string>(), (*entry)["pid"].get<uint32_t>(),
                        (*entry)["at"].get<int64_t>(), *entry});
    }
    return events;
  }
  // When the process of a stand-in's event was created.
  [[nodiscard]] std::optional<int64_t> created_at(const ServerEvent& e) const { return job_.created_at(e.pid, e.at); }
  [[nodiscard]] std::vector<ServerEvent> starts() const {
    std::vector<ServerEvent> starts;
    for (auto& e : events()) {
      if (e.event == "start") starts.push_back(e);
    }
    return starts;
  }
  // Waits until the stand-in has logged `count` events of the kind.
  bool wait_for_events(const std::string& kind, size_t count, std::chrono::seconds limit = 30s) const {
    // The log is read again from the beginning on every poll, so the count includes events from
    // before the call.
    return poll_until(25ms, Clock::now() + limit, [&] {
             size_t n = 0;
             for (const auto& e : events()) n += e.event == kind ? 1 : 0;
             return n >= count;
           }) == PollOutcome::Done;
  }

  // A file in the data directory is the whole stop request; no signal or handle is involved.
  void request_stop() const { write_file(data_ / L"web-service.stop", "stop\n"); }

  [[nodiscard]] std::vector<Path> independent_records() const {
    std::vector<Path> files;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list instead of an
    // exception. Tests can thus check for "no registrations" whether or not the folder was ever
    // created.
    for (const auto& entry : std::filesystem::directory_iterator(profile_ / L".brinkmoor\\independent-processes", ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  [[nodiscard]] std::string err() const { return read_file(dir_ / L"err.txt"); }
  [[nodiscard]] uint32_t pid() const { return supervisor_ ? supervisor_->pid : 0; }
  [[nodiscard]] const Path& data() const { return data_; }
  [[nodiscard]] const Path& profile() const { return profile_; }
  [[nodiscard]] const Path& ready_file() const { return ready_file_; }
  [[nodiscard]] Path in_data(const wchar_t* name) const { return data_ / name; }
  [[nodiscard]] std::string record_text() const { return read_file(in_data(L"web-service-ready.json")); }

  static Path node() { return staged_program(L"runtime\\node.exe"); }
  static Path web_runtime() { return staged_program(L"app\\web-server.mjs"); }

 private:
  // Must stay first: the paths below are initialized from it in declaration order. Destruction
  // runs the other way, so the process handles, the job and the open error file are released
  // before the folder goes.
  TempDir dir_;
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path scenario_ = dir_ / L"scenario.json";
  Path log_ = dir_ / L"web-server.log";
  // The supervisor does not choose this name but is told it through --ready-file.
  Path ready_file_ = data_ / L"service-launches" / L"web-1-2.ready";
  UniqueHandle err_file_;
  testing::ProcessJob job_;
  std::optional<StartedProcess> supervisor_;
};

// When a file was last written, in milliseconds since 1970.
std::optional<int64_t> written_at(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // Brings file times to the same scale as the server's log, so the two can be compared. For
  // example, 13400000000000000 microseconds since 1601 become 13400000000000 ms, and less the
  // 11644473600000 ms up to 1970 that is 1755526400000.
  return static_cast<int64_t>(started_at_micros_from_file_time(data.ftLastWriteTime) / 1000) -
         static_cast<int64_t>(kMicrosFrom1601To1970 / 1000);
}

bool runs_as(uint32_t pid, uint64_t started_at_micros) { return match_process_stamp(pid, started_at_micros).has_value(); }

TEST(WebServe, PublishesTheRecordAndLeavesNothingBehindOnStop) {
  // An empty run object changes nothing about the server's behaviour: it becomes ready and keeps
  // running until it is stopped.
  WebServe serve("[{}]");
  // Planted so that the check after readiness can show that an old failure is removed.
  write_file(serve.in_data(L"web-service-failure.txt"), "an earlier failure");
  ASSERT_TRUE(serve.start([](Environment& env) {
    env.set(L"BRINKMOOR_WEB_SERVICE", L"1");
    env.set(L"BRINKMOOR_LAUNCHER_PID", L"99");
    env.set(L"NODE_OPTIONS", L"--max-old-space-size=64");
  }));
  // The record is read right after this without further waiting, so it must be in place before the
  // ready file appears.
  ASSERT_EQ(serve.wait_for_ready_file(), "ready\n") << serve.err();
  EXPECT_FALSE(std::filesystem::exists(serve.in_data(L"web-service-failure.txt")));

  const std::string text = serve.record_text();
  auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed) << text;
  // Writing the parsed value again must give the same bytes, which shows that the file is compact
  // JSON with nothing around it.
  EXPECT_EQ(json::dump_compact(*parsed), text);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "started_at_micros", "executable", "web_pid", "web_started_at_micros",
                                            "version", "runtime", "address", "loginUrl"}));
  auto record = parse_web_ready_record(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, serve.pid());
  EXPECT_EQ(record->runtime, narrow(WebServe::web_runtime().native()));
  EXPECT_TRUE(runs_as(record->web_pid, record->web_started_at_micros));
  // The address is taken over as the server reported it, here with the http scheme in front. Code
  // that uses it cannot count on a bare host and port.
  EXPECT_TRUE(record->address.starts_with("http://127.0.0.1:")) << record->address;
  EXPECT_TRUE(record->loginUrl.starts_with(record->address + "/?token=")) << record->loginUrl;
  // Reading through the ordinary function also checks that the recorded supervisor is running,
  // which the plain parse above does not.
  auto read_back = read_web_ready_record(serve.data());
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_TRUE(web_child_running(**read_back).value());

  const std::vector<Path> registered = serve.independent_records();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].filename().native().starts_with(std::to_wstring(serve.pid()) + L"-"));

  // The server's command line and environment.
  const auto starts = serve.starts();
  // Exactly one start, so the server was not restarted on the way to readiness, and its pid must
  // be the one in the record.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].pid, record->web_pid);
  const json::Value& start = starts[0].entry;
  const Path data = serve.data();
  const auto shown = [](const Path& p) { return narrow(p.native()); };
  // Node.js reports its own options in execArgv, apart from those of the script, so this confirms
  // that both were placed on the correct side of the script path.
  EXPECT_EQ(start["execArgv"], json::Value({"--disable-warning=UNDICI-EHPA", "--use-system-ca"}));
  const Path host_runtime = staged_program(L"app\\host-runtime.mjs");
  EXPECT_EQ(start["argv"], json::Value({shown(WebServe::web_runtime()), "--background", "--ready-file",
                                        shown(data / L"web-service-node-ready.json"), "--ch-data", shown(data),
                                        "--ch-node", shown(WebServe::node()), "--ch-host-runtime", shown(host_runtime),
                                        "--ch-plugins", shown(host_runtime.parent_path() / L"plugins"),
                                        "--ch-launcher", shown(staged_program(L"bin\\brinkmoor.exe"))}));
  EXPECT_EQ(start["cwd"], shown(data));
  const json::Value& env = start["env"];
  EXPECT_EQ(env["BRINKMOOR_DATA_DIR"], shown(data));
  EXPECT_EQ(env["BRINKMOOR_WEB_SERVICE"], "1");
  EXPECT_FALSE(env.contains("BRINKMOOR_LAUNCHER_PID"));
  EXPECT_FALSE(env.contains("NODE_OPTIONS"));

  serve.request_stop();
  EXPECT_EQ(serve.wait_for_exit(15s), 0u) << serve.err();
  // The stop request itself is among the files that must be gone, and so is the server's own ready
  // file, not just the supervisor's record.
  for (const wchar_t* name : {L"web-service-ready.json", L"web-service-node-ready.json", L"web-service.stop",
                              L"web-service-failure.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(serve.in_data(name))) << narrow(name);
  }
  EXPECT_TRUE(serve.independent_records().empty());
  EXPECT_FALSE(runs_as(record->web_pid, record->web_started_at_micros));
  EXPECT_EQ(serve.err(), "");
}

TEST(WebServe, TheSshHandshakeFollowsThePublishedLoginUrl) {
  std::string why;
  auto routes = brinkmoor::testing::LinuxPeer::start(why);
  if (!routes) GTEST_SKIP() << why;
  // Each reply is a list with a single response in it, the form in which the peer's script is
  // given.
  const auto reply = [](const std::string& body) { return json::Value::array({{{"status", 200}, {"body", body}}}); };
  ASSERT_TRUE(routes->script({{"POST /api/brinkmoor/accessTokenGet", reply(R"({"result":{"ok":true,"value":{"secret":"R"}}})")},
                              {"GET /api/peer/v1/manifest", reply(R"({"version":"1","nodeId":"n1"})")}}));
  const std::string port = std::to_string(routes->port());
  // The scripted login URL points to the peer's port instead of the server's own. The handshake
  // can reach the peer only by following the URL that the supervisor published.
  WebServe serve(R"([{"loginUrl":"http://127.0.0.1:)" + port + R"(/?token=L0cal"}])");
  ASSERT_TRUE(serve.start());
  ASSERT_EQ(serve.wait_for_ready_file(), "ready\n") << serve.err();

  // The callback has nothing to do but report success, because the supervisor is already running
  // and ready.
  DataDirectoryWebService web(serve.data(), [] { return Result<void>(); });
  const auto line = ssh_handshake_line(serve.data(), web);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  // The token in the line is the secret R that the peer returned, not the local one from the login
  // URL.
  EXPECT_TRUE(line->starts_with("__BRINKMOOR_SSH_HANDSHAKE__={\"port\":" + port + R"(,"token":"R","nodeId":"n1")"))
      << *line;
  // The first request carries the token from the login URL as its bearer credential, which links
  // the published record to the call that fetches the secret.
  EXPECT_NE(routes->next_request().value_or("").find("\r\nAuthorization: Bearer L0cal\r\n"), std::string::npos);

  serve.request_stop();
  EXPECT_EQ(serve.wait_for_exit(15s), 0u) << serve.err();
}

TEST(WebServe, ARestartRequestIsHonouredAtOnceWithoutAFailure) {
  // Exit code 42 asks for a restart. The first run exits that way before it was ever ready, and
  // still the starter must see "ready" from the second run and not a failure.
  WebServe serve(R"([{"ready":false,"exitCode":42},{}])");
  ASSERT_TRUE(serve.start());
  ASSERT_EQ(serve.wait_for_ready_file(), "ready\n") << serve.err();
  const auto starts = serve.starts();
  ASSERT_EQ(starts.size(), 2u);
  // The record must name the second server; a pid kept from the first run would point to a process
  // that has exited.
  EXPECT_EQ(parse_web_ready_record(serve.record_text()).value().web_pid, starts[1].pid);
  EXPECT_FALSE(std::filesystem::exists(serve.in_data(L"web-service-failure.txt")));
  serve.request_stop();
  EXPECT_EQ(serve.wait_for_exit(15s), 0u) << serve.err();
}

TEST(WebServe, FailuresAfterReadinessBackOffAndAStopEndsTheDelay) {
  // A restart request, then failures a moment after readiness: the waits are 0, 1, 2 and 4 s.
  WebServe serve(R"([{"exitCode":42,"exitAfterMs":200},{"exitCode":1,"exitAfterMs":200}])");
  ASSERT_TRUE(serve.start());
  ASSERT_EQ(serve.wait_for_ready_file(), "ready\n") << serve.err();
  // The waits alone add up to 7 s and each run adds at least 200 ms, so the limit leaves ample
  // room for a slow machine.
  ASSERT_TRUE(serve.wait_for_events("start", 5, 60s)) << serve.err();
  ASSERT_TRUE(serve.wait_for_events("exit", 5, 30s));

  // Each wait runs from a server's exit to the creation of the next one's process, so a start
  // that a busy machine stalls is not counted as the supervisor's.
  std::vector<int64_t> starts, exits;
  for (const auto& e : serve.events()) {
    if (e.event == "start") {
      const auto created = serve.created_at(e);
      ASSERT_TRUE(created) << "no creation noted for " << e.pid;
      starts.push_back(*created);
    } else if (e.event == "exit") {
      exits.push_back(e.at);
    }
  }
  ASSERT_GE(exits.size(), 5u);
  std::vector<int64_t> gaps;
  // Gap i runs from exit i to the creation of server i + 1, so five runs give the four gaps
  // compared below.
  for (size_t i = 0; i < 4; ++i) gaps.push_back(starts[i + 1] - exits[i]);
  SCOPED_TRACE("gaps in ms: " + std::to_string(gaps[0]) + " " + std::to_string(gaps[1]) + " " +
               std::to_string(gaps[2]) + " " + std::to_string(gaps[3]));
  const int64_t delays[] = {0, 1000, 2000, 4000};
  for (size_t i = 1; i < 4; ++i) {
    // The 50 ms below allow for the two times coming from different sources; the 2500 ms above
    // allow for noticing the exit and creating the process. Even so, the bounds stay narrow enough
    // to show the delay growing.
    EXPECT_GE(gaps[i], delays[i] - 50);
    EXPECT_LT(gaps[i], delays[i] + 2500);
  }
  // The first gap is judged against the second and not against zero, because process creation
  // takes time of its own. Gaps of 150 and 1150 ms pass, since 450 is less than 1150.
  EXPECT_LT(gaps[0] + 300, gaps[1]);  // the restart request waited for nothing
  // The record as the supervisor wrote it for the fifth exit.
  const Path failure = serve.in_data(L"web-service-failure.txt");
  // Earlier failures left a file with the same text, so its content alone proves nothing. Only a
  // write time at or after the fifth exit shows that this failure was recorded.
  const auto rewritten = poll_until(25ms, Clock::now() + 10s, [&] {
    const auto at = written_at(failure);
    return at && *at >= exits[4];
  });
  EXPECT_EQ(rewritten, PollOutcome::Done) << "the failure record was not written after the fifth exit";
  EXPECT_EQ(read_file(failure), "Web exited: exit code: 1");

  // The fifth run fails too; a stop request during its 8 s delay ends the supervisor at once.
  std::this_thread::sleep_for(300ms);
  serve.request_stop();
  const auto stop_requested = Clock::now();
  EXPECT_EQ(serve.wait_for_exit(5s), 0u) << serve.err();
  // Well below the 8 s delay, so the wait must have been cut short. The start count below confirms
  // that no sixth server was created on the way out.
  EXPECT_LT(Clock::now() - stop_requested, 2s);
  EXPECT_FALSE(std::filesystem::exists(serve.in_data(L"web-service-ready.json")));
  EXPECT_EQ(serve.starts().size(), 5u);
}

TEST(WebServe, AServerThatFailsBeforeReadinessIsReportedToTheStarter) {
  struct Case {
    const char* name;
    std::string runs;
    uint32_t exit_code;
    std::string failure;  // empty: checked below
  };
  // A server that exits by itself counts as reported through the files, so the supervisor ends
  // with 0. A ready file it cannot parse is an error of the supervisor's own run, which ends with
  // 1 and also prints the message.
  const Case cases[] = {
      {"stderr", R"([{"ready":false,"exitCode":3,"stderrBytes":20000}])", 0, stand_in_stderr(20000).substr(20000 - 8192)},
      {"silent", R"([{"ready":false,"exitCode":3}])", 0, "Web exited: exit code: 3"},
      {"unparsable ready file", R"([{"ready":"garbage"}])", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebServe serve(c.runs);
    ASSERT_TRUE(serve.start());
    EXPECT_EQ(serve.wait_for_exit(30s), c.exit_code) << serve.err();
    const std::string failure = read_file(serve.in_data(L"web-service-failure.txt"));
    if (c.failure.empty()) {
      // Only the beginning is fixed, since the rest is the parser's wording. The text found is
      // then used to check the other places where it must appear unchanged.
      EXPECT_TRUE(failure.starts_with("invalid web-service-node-ready.json: ")) << failure;
      EXPECT_EQ(serve.err(), "brinkmoor launcher: " + failure + "\n");
    } else {
      EXPECT_EQ(failure, c.failure);
      EXPECT_EQ(serve.err(), "");
    }
    // The starter watches this one file, so it gets the failure text where "ready" would have
    // been.
    EXPECT_EQ(read_file(serve.ready_file()), failure);
    EXPECT_FALSE(std::filesystem::exists(serve.in_data(L"web-service-ready.json")));
    EXPECT_FALSE(std::filesystem::exists(serve.in_data(L"web-service-node-ready.json")));
    EXPECT_TRUE(serve.independent_records().empty());
    // This matters most for the unparsable case: its run sets no exit code, yet no server may be
    // left behind when the supervisor gives up.
    for (const auto& start : serve.starts()) EXPECT_FALSE(is_process_running(start.pid));
  }
}

TEST(WebServe, WithoutAReadyFileNothingStarts) {
  WebServe serve("[{}]");
  // Runs the launcher to its end instead of using start(), which always passes the ready file, but
  // with the same cleaned environment.
  auto run = brinkmoor::testing::run_staged_launcher(serve.args(false), [&](Environment& env) { serve.edit(env); });
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: Internal Web startup requires --ready-file\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(serve.data() / L"service-launches"));
  // The single entry is the service-launches folder made by the constructor, so the refused start
  // left no record, failure text or lock file in the data directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(serve.data()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(serve.profile() / L".brinkmoor"));
  EXPECT_TRUE(serve.starts().empty());
}

TEST(WebServe, AReadyLockHeldElsewhereFailsThePublication) {
  WebServe serve("[{}]");
  // Taken before the supervisor starts, so its publication meets the held lock from the first
  // attempt.
  auto held = acquire_lifecycle_lock(serve.data(), kWebServiceReadyLock);
  ASSERT_TRUE(held);
  ASSERT_TRUE(serve.start());
  const auto start = Clock::now();
  const std::string busy(kLifecycleBusyMessage);
  // The server itself becomes ready, but without a published record the starter must be told of a
  // failure. The limit is 70 s because publication keeps trying for at least 40 s before it gives
  // up.
  EXPECT_EQ(serve.wait_for_ready_file(70s), busy);
  EXPECT_GE(Clock::now() - start, 40s);
  EXPECT_EQ(read_file(serve.in_data(L"web-service-failure.txt")), busy);
  // The supervisor still removes its own record on the way out, under the same lock.
  held = std::unexpected(Error("released"));
  // The failed publication decides the exit code, even though the cleanup that follows can take
  // the lock again.
  EXPECT_EQ(serve.wait_for_exit(15s), 1u);
  EXPECT_EQ(serve.err(), "brinkmoor launcher: " + busy + "\n");
  EXPECT_TRUE(serve.independent_records().empty());
  // The server was running normally when publication failed, so the supervisor has to end it
  // before leaving.
  for (const auto& s : serve.starts()) EXPECT_FALSE(is_process_running(s.pid));
}

}  // namespace
}  // namespace brinkmoor::launcher
