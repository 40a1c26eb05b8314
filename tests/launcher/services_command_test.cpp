// `status`, `stop`, `stop-for-update`, `web --background` and `web-service ensure|stop`: the
// grammar in process, the rest end to end with the staged launcher, the Web server stand-in
// and the desktop shell stand-in.

#include "launcher/services_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/desktop_shell_control.h"
#include "launcher/service_lifecycle.h"
#include "launcher/shared_host.h"
#include "launcher/web_ready_record.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "launcher/staged_services.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::ProgramRun;
using brinkmoor::testing::read_file;
using brinkmoor::testing::staged_program;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

// --- Grammar ---

TEST(ServiceCommandGrammar, ParsesEveryForm) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string error;  // empty: parses
    ServiceCommandMode mode = ServiceCommandMode::Plain;
    std::vector<std::string> words = {};  // web_options in plain mode, pair_arguments in pair mode
  };
  using M = ServiceCommandMode;
  // The messages follow the order of the checks. An option's value is fetched before its name is
  // judged, so `stop --background` asks for a value and only `stop --background x` is unknown. In
  // the same way `--data d` fails as relative before `stop` refuses the option itself. `web --data
  // C:\d pair` never reaches pair mode: `--data` may not stand before a subcommand, so `pair` is
  // read as an option that lacks its value.
  const Case cases[] = {
      {"stop", {}, ""},
      {"stop", {"--data", "C:\\d"}, "Unknown stop option: --data"},
      {"stop", {"--data", "d"}, "--data must be absolute"},
      {"stop", {"--background"}, "--background requires a value"},
      {"stop", {"--background", "x"}, "Unknown stop option: --background"},
      {"stop-for-update", {"--data", "C:\\d", "--node", "C:\\n.exe"}, ""},
      {"web", {"--node"}, "--node requires a value"},
      {"web", {"--update-recovery"}, "--update-recovery requires --background"},
      {"web", {"--update-recovery", "--background"}, ""},
      {"web", {"--port", "8080", "--host", "0.0.0.0", "--background"}, "", M::Plain,
       {"--port", "8080", "--host", "0.0.0.0"}},
      {"web", {"--bogus", "1", "--background"}, "Unknown web option: --bogus"},
      {"web", {"--background", "--bogus"}, "--bogus requires a value"},
      {"web", {"--node", "C:\\n.exe", "pair", "--lan"}, "", M::Pair, {"--lan"}},
      {"web", {"--data", "C:\\d", "pair"}, "pair requires a value"},
      {"web", {"--pair", "--lang", "ZH", "--json"}, "", M::Pair, {"--lang", "zh", "--json"}},
      {"web", {"pair", "--lang", "--json"}, "--lang requires zh or en"},
      {"web", {"pair", "--lang"}, "--lang requires zh or en"},
      {"web", {"pair", "--lang", "fr"}, "--lang must be zh or en"},
      {"web", {"pair", "--relay"}, "--relay requires a control hostname"},
      {"web", {"pair", "--public-url", "--yes"}, "--public-url requires a URL"},
      {"web", {"pair", "--trusted-proxy", "--x"}, "--trusted-proxy requires an IP address list"},
      {"web", {"pair", "--relay", ""}, "", M::Pair, {"--relay", ""}},
      {"web", {"pair", "--data", "rel"}, "--data must be absolute"},
      {"web", {"pair", "--port", "1"}, "Unknown web pair option: --port"},
      {"web", {"ssh-handshake", "--json", "--node", "C:\\n.exe"}, "", M::SshHandshake},
      {"web", {"ssh-handshake", "--data"}, "--data requires a directory path"},
      {"web", {"ssh-handshake", "--data", ""}, "--data requires a directory path"},
      {"web", {"ssh-handshake", "--port", "1"}, "Unknown web ssh-handshake option: --port"},
      {"web", {"ssh-handshake", "--host-runtime", "rel"}, "--host-runtime must be absolute"},
  };
  for (const Case& c : cases) {
    // Brackets show where each argument begins and ends, which the trace of a failed row could not
    // show otherwise.
    std::string shown = c.command;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    auto parsed = parse_service_command(c.command, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      // A refused command has no parsed value, so the checks of mode and words below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->mode, c.mode);
    // Only one list is compared per row. In pair mode it holds what is left for pairing, so
    // `--node` and its path are missing from it; SSH handshake rows are compared through
    // `web_options`, which must then be empty.
    EXPECT_EQ(c.mode == M::Pair ? parsed->pair_arguments : parsed->web_options, c.words);
  }

  // A relative ssh-handshake --data lies below the current folder.
  const std::vector<std::string> relative = {"ssh-handshake", "--data", "sub"};
  auto parsed = parse_service_command("web", relative);
  ASSERT_TRUE(parsed);
  // `stop` and `web pair` refuse a relative `--data` in the table above, and this subcommand
  // refuses a relative `--host-runtime`. Its data directory is resolved instead, so the result
  // depends on the folder the command is run from.
  EXPECT_EQ(parsed->data, std::filesystem::current_path() / L"sub");
}

// Parsing lets options through that exclude each other; the conflict is found by a second call on
// the parsed command. A caller that leaves out that call would go on with, say, both `--lan` and
// `--relay`.
TEST(ServiceCommandGrammar, PairCombinationsAreRefused) {
  const auto error_of = [](std::vector<std::string> args) {
    args.insert(args.begin(), "pair");
    auto parsed = parse_service_command("web", args);
    EXPECT_TRUE(parsed) << parsed.error();
    // No value means no conflict. A failed parse returns the same, but the expectation above has
    // already marked the test as failed.
    return parsed ? pair_combination_error(*parsed) : std::nullopt;
  };
  EXPECT_EQ(error_of({"--lan", "--relay", "ctl.example"}), "--relay, --lan, and --public-url cannot be combined");
  EXPECT_EQ(error_of({"--trusted-proxy", "10.0.0.1"}), "--trusted-proxy requires --public-url");
  EXPECT_EQ(error_of({"--public-url", "https://x", "--trusted-proxy", "10.0.0.1"}), std::nullopt);
}

// The result is the argument list without the subcommand word, with the options on both sides kept
// in order. No value means that no subcommand stands where one is allowed: `--node` and its path
// may come first, `--data` may not, and a lone `--node` has no path to skip.
TEST(ServiceCommandGrammar, SplitsTheSubcommandOnlyAfterSkippableOptions) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(split_web_subcommand(Words{"--node", "C:\\n", "pair", "--lan"}, {"pair", "--pair"}), (Words{"--node", "C:\\n", "--lan"}));
  EXPECT_EQ(split_web_subcommand(Words{"--data", "C:\\d", "pair"}, {"pair"}), std::nullopt);
  EXPECT_EQ(split_web_subcommand(Words{}, {"pair"}), std::nullopt);
  EXPECT_EQ(split_web_subcommand(Words{"--node"}, {"pair"}), std::nullopt);
}

// --- End to end ---

using Services = StagedServices;

TEST_F(Services, WebServiceEnsureReusesALiveSupervisorAndStopEndsIt) {
  // `ensure` returns only after the record is written and both processes are up, so the checks
  // below need no polling.
  const ProgramRun ensured = launcher(web_service(L"ensure"));
  ASSERT_EQ(ensured.exit_code, 0u) << ensured.err;
  EXPECT_EQ(ensured.out, "");
  auto first = record();
  ASSERT_TRUE(first);
  // The record names two processes, the supervisor in `pid` and the Web server in `web_pid`. Each
  // comes with its start time, so a reused pid is not taken for either.
  EXPECT_TRUE(runs(first->pid, first->started_at_micros));
  EXPECT_TRUE(runs(first->web_pid, first->web_started_at_micros));
  // This count is the measure of reuse: it must still be 1 after the second `ensure`.
  EXPECT_EQ(logged("start").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(data_ / L"service-launches")) << "the launch ready file was not deleted";

  // A record that names another runtime and version is reused as it stands.
  WebReadyOwner other = *first;
  other.runtime = "C:\\elsewhere\\web-server.mjs";
  other.version = "0.1.0";
  // The pids and start times are kept, so the record still points at the live supervisor and only
  // the description of what it runs is different.
  write_file(data_ / L"web-service-ready.json", serialize_web_ready_record(other));
  const auto again_started = Clock::now();
  const ProgramRun again = launcher(web_service(L"ensure"));
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_LT(Clock::now() - again_started, 10s);
  EXPECT_EQ(logged("start").size(), 1u);
  // The record is not corrected either. Reuse goes by the live process and leaves the file as it
  // was found.
  EXPECT_EQ(record(), other);

  // The record still names the other runtime at this point, yet `web-service stop` ends the
  // service. `stop-for-update` is the command that refuses such a record.
  const ProgramRun stopped = launcher(web_service(L"stop"));
  EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
  EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service-ready.json"));
  EXPECT_FALSE(runs(first->pid, first->started_at_micros));
  EXPECT_FALSE(runs(first->web_pid, first->web_started_at_micros));

  // Stopping with nothing running succeeds too. It must not leave its request file behind, since
  // that file is what a supervisor looks at to learn that it should go.
  const ProgramRun none = launcher(web_service(L"stop"));
  EXPECT_EQ(none.exit_code, 0u) << none.err;
  EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service.stop"));
}

TEST_F(Services, WebServiceEnsureReportsAServerThatFailsBeforeReadiness) {
  web_scenario(R"({"runs":[{"ready":false,"exitCode":3}]})");
  const ProgramRun failed = launcher(web_service(L"ensure"));
  EXPECT_EQ(failed.exit_code, 1u);
  // The text after the launcher's prefix has the form of a failure text in a launch ready file,
  // such as the one in the table of the ready file tests. The starter prints the server's exit
  // code 3 but itself exits with 1.
  EXPECT_EQ(failed.err, "brinkmoor launcher: Web exited: exit code: 3\n");
  EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service-ready.json"));
  EXPECT_TRUE(std::filesystem::is_empty(data_ / L"service-launches"));

  std::vector<std::wstring> relative = web_service(L"ensure");
  // The last argument becomes a relative path, which is refused and not resolved against the
  // current folder.
  relative.back() = L"data";
  EXPECT_EQ(launcher(relative).err, "brinkmoor launcher: Web service paths must be absolute\n");
}

TEST_F(Services, StatusWebBackgroundAndStopReportEveryService) {
  const ProgramRun idle = launcher({L"status"});
  EXPECT_EQ(idle.exit_code, 0u) << idle.err;
  // Only the beginning is compared, here and below; what follows `Autostart: ` is left open.
  EXPECT_TRUE(idle.out.starts_with("Host: stopped\nWeb: stopped\nAutostart: ")) << idle.out;
  EXPECT_EQ(launcher({L"status", L"--json"}).err, "brinkmoor launcher: status accepts no arguments\n");

  const ProgramRun web = launcher({L"web", L"--background"});
  ASSERT_EQ(web.exit_code, 0u) << web.err;
  EXPECT_EQ(web.out, "");
  EXPECT_TRUE(logged("save").empty()) << "no Web options, no save";
  auto running = record();
  ASSERT_TRUE(running);
  // Planted while the Web service runs: a last failure is reported next to a running service, so
  // the two lines do not exclude each other.
  write_file(data_ / L"web-service-failure.txt", "");

  const ProgramRun status = launcher({L"status"});
  EXPECT_EQ(status.exit_code, 0u) << status.err;
  // The command named only the Web, yet the Host is up as well, because `web --background` starts
  // both.
  const std::string host = "Host: running; version 0.49.1\n";
  EXPECT_TRUE(status.out.starts_with(host + "Web: running; version 0.49.1; " + running->address +
                                     "\nWeb last failure: \nAutostart: "))
      << status.out;

  const ProgramRun stop = launcher({L"stop"});
  EXPECT_EQ(stop.exit_code, 0u) << stop.err;
  EXPECT_EQ(stop.out, "brinkmoor services stopped\n");
  EXPECT_FALSE(runs(running->pid, running->started_at_micros));
  EXPECT_FALSE(runs(running->web_pid, running->web_started_at_micros));
  // A repeated stop is a success with a message of its own, so a caller need not ask first whether
  // anything runs.
  const ProgramRun nothing = launcher({L"stop"});
  EXPECT_EQ(nothing.exit_code, 0u) << nothing.err;
  EXPECT_EQ(nothing.out, "No brinkmoor services are running\n");
}

TEST_F(Services, RecordsTooLargeToBeRecordsAreStaleNotLastingErrors) {
  // Left by something else in the records' place: far over any bound a reader uses.
  const std::string stray = "{\"pid\":" + std::string(2'000'000, ' ') + "1}";
  // The text is well-formed JSON, with two million spaces before the number, so its syntax alone
  // would not turn a reader away.
  write_file(data_ / L"web-service-ready.json", stray);
  const ProgramRun idle = launcher({L"status"});
  EXPECT_EQ(idle.exit_code, 0u) << idle.err;
  EXPECT_TRUE(idle.out.starts_with("Host: stopped\nWeb: stopped\n")) << idle.out;

  const ProgramRun web = launcher({L"web", L"--background"});
  ASSERT_EQ(web.exit_code, 0u) << web.err;
  auto running = record();
  ASSERT_TRUE(running) << "the stray record was not replaced";
  // An address in the record shows that the new service wrote it afresh over the stray one.
  EXPECT_TRUE(running->address.starts_with("http://127.0.0.1:")) << running->address;
  const ProgramRun status = launcher({L"status"});
  EXPECT_EQ(status.exit_code, 0u) << status.err;
  EXPECT_NE(status.out.find("Web: running; version 0.49.1; " + running->address + "\n"), std::string::npos)
      << status.out;

  // The start above may already have left a shell record, and overwriting that would hide a live
  // shell from `stop`. The stray text is planted only where there is none; in both cases the file
  // must be gone after the stop.
  if (!std::filesystem::exists(data_ / L"desktop-shell-ready.json")) {
    write_file(data_ / L"desktop-shell-ready.json", stray);
  }
  const ProgramRun stop = launcher({L"stop"});
  EXPECT_EQ(stop.exit_code, 0u) << stop.err;
  EXPECT_EQ(stop.out, "brinkmoor services stopped\n");
  EXPECT_FALSE(runs(running->pid, running->started_at_micros));
  EXPECT_FALSE(std::filesystem::exists(data_ / L"desktop-shell-ready.json"));
}

TEST_F(Services, WebBackgroundSavesItsOptionsThroughTheWebRuntime) {
  ASSERT_EQ(launcher({L"web", L"--background"}).exit_code, 0u);
  const auto before = record();
  ASSERT_TRUE(before);

  // Saved and unchanged: the running service stays.
  const ProgramRun same = launcher({L"web", L"--background", L"--port", L"8080", L"--host", L"0.0.0.0"});
  EXPECT_EQ(same.exit_code, 0u) << same.err;
  auto saves = logged("save");
  ASSERT_EQ(saves.size(), 1u);
  // The options travel through the Web runtime, started only to save them. `--background` is the
  // launcher's own word and is not passed on, while the data directory is added under the name
  // `--ch-data`.
  EXPECT_EQ(saves[0]["argv"], json::Value({text(web_runtime()), "--save-service-options", "--ch-data", text(data_),
                                           "--port", "8080", "--host", "0.0.0.0"}));
  EXPECT_EQ(record(), before);

  // Saved and changed: a new Web service.
  web_scenario(R"({"saveExitCode":42})");
  // The save now exits with 42, which the launcher reads as saved with changes and answers with a
  // restart. The plain success of the save before meant that nothing had changed, and the service
  // stayed.
  const ProgramRun changed = launcher({L"web", L"--background", L"--port", L"8081"});
  EXPECT_EQ(changed.exit_code, 0u) << changed.err;
  const auto after = record();
  ASSERT_TRUE(after);
  EXPECT_NE(after->web_pid, before->web_pid);
  // The restart replaces the supervisor as well as the Web server, whose new pid was checked
  // above.
  EXPECT_FALSE(runs(before->pid, before->started_at_micros));

  // Not saved: nothing is stopped, and status shows why.
  web_scenario(R"({"saveExitCode":1})");
  const ProgramRun refused = launcher({L"web", L"--background", L"--port", L"1"});
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.err, "brinkmoor launcher: Web settings were not saved\n");
  // The file holds the bare message, without the prefix and the line feed that standard error
  // carries.
  EXPECT_EQ(read_file(data_ / L"web-service-failure.txt"), "Web settings were not saved");
  EXPECT_EQ(record(), after);
  EXPECT_TRUE(runs(after->web_pid, after->web_started_at_micros));
}

TEST_F(Services, StopForUpdateStopsOnlyThisInstallationsServices) {
  ASSERT_EQ(launcher({L"web", L"--background"}).exit_code, 0u);
  const auto running = record();
  ASSERT_TRUE(running);
  const std::vector<std::wstring> stop = {L"stop-for-update", L"--data", data_.native()};

  struct Case {
    std::string runtime;  // written into the live record
    std::string error;    // the start of the error line
  };
  // Both rows must refuse, for different reasons. The first names a file that is there but is not
  // this installation's Web runtime. The second names a file that does not exist, so its path
  // cannot be resolved for the comparison, and a runtime that cannot be compared is not stopped
  // either.
  const Case cases[] = {
      {text(staged_program(L"app\\host-runtime.mjs")), "The running Web belongs to a different installation\n"},
      {text(dir_ / L"gone\\web-server.mjs"), "Web: canonicalizing running Web runtime failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    // Only the runtime changes. The record keeps naming the live processes, so a launcher that
    // skipped the comparison would really stop them and fail the last check of the round.
    WebReadyOwner other = *running;
    other.runtime = c.runtime;
    write_file(data_ / L"web-service-ready.json", serialize_web_ready_record(other));
    const ProgramRun refused = launcher(stop);
    EXPECT_EQ(refused.exit_code, 1u);
    EXPECT_TRUE(refused.err.starts_with("brinkmoor launcher: " + c.error)) << refused.err;
    EXPECT_TRUE(runs(running->web_pid, running->web_started_at_micros));
  }

  // The loop leaves a record whose runtime does not exist, and the stop would be refused again.
  // The true record has to be back in place first.
  write_file(data_ / L"web-service-ready.json", serialize_web_ready_record(*running));
  const ProgramRun stopped = launcher(stop);
  EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_FALSE(runs(running->pid, running->started_at_micros));
  EXPECT_FALSE(std::filesystem::exists(data_ / L"web-service-ready.json"));
}

TEST_F(Services, StopStillStopsTheShellWhileTheLifecycleIsBusy) {
  const Path shell = testing::fixture_path(L"brinkmoor-shell");
  ASSERT_TRUE(ensure_desktop_shell_tray(shell, data_));
  // The tray call can return before the shell answers, so its state is polled. An error while
  // asking counts as not running yet and the poll goes on.
  ASSERT_EQ(poll_until(50ms, Clock::now() + 30s, [&] { return desktop_shell_running(data_).value_or(false); }),
            PollOutcome::Done);
  // Held by the test itself while `stop` runs, so the launcher's wait for the lock runs out and
  // the Web part of the stop is given up.
  auto held = acquire_lifecycle_lock(data_, kWebServiceLifecycleLock);
  ASSERT_TRUE(held);
  const ProgramRun stop = launcher({L"stop"});
  // A stop that is only partly done is a failure: the shell was ended, but the exit code is 1 and
  // the message about stopped services is not printed.
  EXPECT_EQ(stop.exit_code, 1u);
  EXPECT_EQ(stop.err, "brinkmoor launcher: Web: Service lifecycle is busy; no action was taken\n");
  EXPECT_EQ(stop.out, "");
  // An error counts as still running here, the reverse of the poll above, so the check passes only
  // on a definite answer that the shell is gone.
  EXPECT_FALSE(desktop_shell_running(data_).value_or(true));
}

// Needs the Shared Host behind `host` and the Host Runtime stand-in's Shared Host role.
TEST_F(Services, AnOlderSharedHostIsSwitchedToThisInstallation) {
  ASSERT_EQ(launcher(web_service(L"ensure")).exit_code, 0u);
  const Path host_record = data_ / L"shared-host-ready.json";
  auto host = json::parse_strict(read_file(host_record));
  ASSERT_TRUE(host) << "web-service ensure brought up no Shared Host";
  const auto web_before = record();
  ASSERT_TRUE(web_before);

  (*host)["version"] = "0.48.0";
  // The pid is left alone, so the launcher meets a live Shared Host that claims an older version,
  // not a stale record.
  write_file(host_record, json::dump_compact(*host));
  const ProgramRun switched = launcher({L"web", L"--background"});
  EXPECT_EQ(switched.exit_code, 0u) << switched.err;
  EXPECT_EQ(switched.out, "brinkmoor: switching Host to this version and installation\n");
  // The switch is not limited to the Host: the Web supervisor from before is ended too.
  EXPECT_FALSE(runs(web_before->pid, web_before->started_at_micros));
  auto restarted = json::parse_strict(read_file(host_record));
  ASSERT_TRUE(restarted);
  // A new pid shows that another Host process runs; a record that had merely been rewritten with
  // the right version would keep the old one.
  EXPECT_NE((*restarted)["pid"], (*host)["pid"]);
  EXPECT_EQ((*restarted)["version"], "0.49.1");
}


// --- Supervisors of one data directory ---

// Ends a starter from outside at `moment` after its start, as a crash or End task would.
void end_after(StartedProcess& starter, std::chrono::milliseconds moment) {
  ::Sleep(static_cast<DWORD>(moment.count()));
  ::TerminateProcess(starter.process.get(), 1);
  ::WaitForSingleObject(starter.process.get(), 10000);
}

// However far a `web --background` got before it was ended, the next one leaves exactly one
// supervisor of each kind, and `stop` ends them.
TEST_F(Services, AStarterEndedWhileItStartsTheServicesLeavesTheNextOneSupervisorOfEachKind) {
  // Moments at which the starter has started the Shared Host's supervisor, the Web's, or both.
  for (const auto moment : {250ms, 500ms, 750ms, 1000ms}) {
    SCOPED_TRACE(std::to_string(moment.count()) + " ms");
    // `start_launcher` hands back the running process without waiting for it, which `launcher`
    // does not; that makes it possible to end the starter partway.
    StartedProcess ended = start_launcher({L"web", L"--background"});
    end_after(ended, moment);
    const ProgramRun next = launcher({L"web", L"--background"});
    ASSERT_EQ(next.exit_code, 0u) << next.err;
    // A supervisor the ended starter left in its start ends once it finds the data directory taken.
    ::Sleep(1000);
    const auto web = record();
    const auto host = live_host_ready_owner(data_);
    ASSERT_TRUE(web && host) << next.out << next.err << launcher({L"status"}).out;
    // The Web record names its supervisor directly, while the Host's supervisor is the parent of
    // the process that the Host record names. A supervisor left over from the ended starter would
    // add a third pid to the other side.
    std::vector<uint32_t> expected{web->pid, host->parent_pid};
    // The two lists are compared element by element, so the expected pids are put in ascending
    // order first.
    std::ranges::sort(expected);
    EXPECT_EQ(serving_supervisors(launchers_), expected);
    EXPECT_NE(launcher({L"status"}).out.find("\nWeb: running;"), std::string::npos);

    const ProgramRun stopped = launcher({L"stop"});
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
    EXPECT_EQ(stopped.out, "brinkmoor services stopped\n");
    // Each round has to end with no supervisor left. Otherwise the next starter would find
    // services to reuse and would not be ended in the middle of starting them.
    EXPECT_EQ(serving_supervisors(launchers_), std::vector<uint32_t>{});
  }
}

// A stop ended just after it asked the supervisor to go: the `web --background` that waited
// behind it does not reuse the supervisor that is going, it starts a new one. The supervisor
// looks for the request every 100 ms, so a few rounds give the waiting command time to look
// before it does.
TEST_F(Services, AnEnsureBehindAnEndedStopStartsASupervisorInPlaceOfTheOneGoing) {
  ASSERT_EQ(launcher({L"web", L"--background"}).exit_code, 0u);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // From the second round on, this is the supervisor that the round before brought up.
    const auto going = record();
    ASSERT_TRUE(going);
    auto lock = acquire_lifecycle_lock(data_, kWebServiceLifecycleLock);
    ASSERT_TRUE(lock);
    // Moving the lock into an optional lets the test release it at a chosen moment with `reset`.
    // The test thereby plays the part of the stop command that ends while it holds the lock.
    std::optional<LifecycleLock> stop_holds(std::move(*lock));
    ProgramRun behind;
    // `behind` is written by the thread and read only after the join, so it needs no lock.
    std::thread waiting([&] { behind = launcher({L"web", L"--background"}); });
    ::Sleep(2000);  // it waits for the lock by now
    // The request must be on disk before the lock is released, as with a stop that had already
    // asked. In the reverse order the waiting command could get the lock and look before there was
    // any request to see.
    write_file(data_ / L"web-service.stop", "stop\n");
    stop_holds.reset();
    waiting.join();
    EXPECT_EQ(behind.exit_code, 0u) << behind.err;

    // The waiting command may return while the old supervisor is still on its way out, so its end
    // is polled for.
    ASSERT_EQ(poll_until(25ms, Clock::now() + 10s, [&] { return !runs(going->pid, going->started_at_micros); }),
              PollOutcome::Done);
    // Read only once the old supervisor has gone. If it removed or changed the record on its way
    // out, the damage would show here.
    const auto serving = record();
    ASSERT_TRUE(serving) << "no Web service runs";
    EXPECT_NE(serving->pid, going->pid);
    // The old supervisor's end must not have taken the new service with it, so both of the new
    // processes are checked as well as the record.
    EXPECT_TRUE(runs(serving->pid, serving->started_at_micros));
    EXPECT_TRUE(runs(serving->web_pid, serving->web_started_at_micros));
  }
  EXPECT_NE(launcher({L"status"}).out.find("\nWeb: running;"), std::string::npos);
}

// Supervisors whose starters were ended before their services came up are stopped too.
TEST_F(Services, StopEndsSupervisorsWhoseServicesAreNotUpYet) {
  web_scenario(R"({"runs":[{"ready":false}]})");
  const Path host_scenario = dir_ / L"host-scenario.json";
  // Neither scenario lets its service become ready. This one also sets `ignoreStop`, so the stop
  // below cannot count on a Host that goes when asked.
  write_file(host_scenario, R"({"ready":null,"ignoreStop":true})");
  const auto unready = [&](Environment& env) { env.set(L"HOST_RUNTIME_STANDIN_SCENARIO", host_scenario.native()); };
  const Path launches = data_ / L"service-launches";
  // The supervisors are started directly here, without a starter that would have created the
  // folder for the ready files.
  std::filesystem::create_directories(launches);
  // Running `serve` by hand gives the state that an ended starter leaves: a supervisor with a
  // ready file that nobody is waiting for.
  std::vector<std::wstring> web = web_service(L"serve");
  web.insert(web.end(), {L"--ready-file", (launches / L"web-1-1.ready").native()});
  std::vector<std::wstring> host = {L"host", L"serve", L"--node", node().native(), L"--host-runtime",
                                    testing::staged_program(L"app\\host-runtime.mjs").native(), L"--data",
                                    data_.native(), L"--ready-file", (launches / L"1-1.ready").native()};
  StartedProcess web_supervisor = start_launcher(web, unready);
  StartedProcess host_supervisor = start_launcher(host, unready);
  // Both must count as serving before the stop is sent. A stop sent earlier could find just one of
  // them and prove less.
  ASSERT_EQ(poll_until(50ms, Clock::now() + 30s, [&] { return serving_supervisors(launchers_).size() == 2; }),
            PollOutcome::Done);
  // Status goes by readiness and reports both as stopped while two supervisors run, so `stop` has
  // to find them by other means than status does. The 26 characters are the 13 of the Host line,
  // its line feed and the 12 of the Web line.
  EXPECT_EQ(launcher({L"status"}).out.substr(0, 26), "Host: stopped\nWeb: stopped");

  const ProgramRun stopped = launcher({L"stop"});
  EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
  EXPECT_EQ(stopped.out, "brinkmoor services stopped\n");
  // A wait of 0 ms only asks whether the process has ended: both supervisors must be gone by the
  // time `stop` returns, not shortly after.
  EXPECT_EQ(::WaitForSingleObject(web_supervisor.process.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(host_supervisor.process.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(serving_supervisors(launchers_), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace brinkmoor::launcher
