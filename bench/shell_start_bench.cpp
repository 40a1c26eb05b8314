// Cold start of the desktop shell, headed, beside what it waits for, in one run:
//   1. the browser's own start: a fresh chromium of the test relay, on the shell's command line,
//      until it answers the DevTools protocol and until its first (app) window has loaded;
//   2. a cold `brinkmoor web --background` of the staged launcher until the Web service is
//      ready (with the start of its Host and Web supervisors and of the Web server);
//   3. the shell (brinkmoor-shell-test.exe: the shell over the relay's chromium, with the staged
//      launcher and its stand-in Web server) from its process start to its first page shown
//      and to the Web UI shown, with the same service marks.
// Every round uses a fresh data directory and a fresh browser profile. Prints each round and
// the medians. Needs BRINKMOOR_SHELL_TEST_RELAY; bench/shell_start.sh sets up the display, the
// Wine session and a headed relay and runs it.
//
//   shell_start_bench [--rounds N]

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/fw/devtools.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "tests/browser/probe_transport.h"
#include "tests/browser/socket_transport.h"
#include "support/test_support.h"

using namespace brinkmoor;
using namespace std::chrono_literals;

namespace {

// Wall-clock microseconds since 1601, the unit of the services' process start stamps.
uint64_t wall_micros() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10;
}

double ms_since(uint64_t start, uint64_t at) { return (static_cast<double>(at) - static_cast<double>(start)) / 1000.0; }

// One round's figures by name, in milliseconds from the step's start.
using Marks = std::map<std::string, double>;

// A data directory, profile and local folder of their own, removed afterwards.
struct ServiceFolders {
  brinkmoor::testing::TempDir dir;
  Path data = dir / L"data";
  ServiceFolders() {
    std::error_code ec;
    for (const wchar_t* name : {L"data", L"profile", L"local"}) std::filesystem::create_directories(dir / name, ec);
  }
};

// The environment of the real launcher on those folders, as the shell's end-to-end test gives it.
void service_environment(Environment& env, const ServiceFolders& folders) {
  for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT"}) env.remove(name);
  env.set(L"BRINKMOOR_DATA_DIR", folders.data.native());
  env.set(L"USERPROFILE", (folders.dir / L"profile").native());
  env.set(L"LOCALAPPDATA", (folders.dir / L"local").native());
}

void stop_services(const ServiceFolders& folders) {
  (void)brinkmoor::testing::run_staged_launcher({L"stop"}, [&](Environment& env) { service_environment(env, folders); });
}

// When the Host and Web supervisors and the Web server started, and when the Web service's
// record was written, from the records in `data` (texts as the services wrote them).
void service_marks(Marks& marks, uint64_t start, const std::string& host_record, const std::string& web_record,
                   std::optional<uint64_t> web_record_at) {
  const auto host = nlohmann::json::parse(host_record, nullptr, false);
  const auto web = nlohmann::json::parse(web_record, nullptr, false);
  if (host.is_object() && host.contains("started_at_micros"))
    marks["host supervisor started"] = ms_since(start, host["started_at_micros"].get<uint64_t>());
  if (web.is_object() && web.contains("started_at_micros"))
    marks["web supervisor started"] = ms_since(start, web["started_at_micros"].get<uint64_t>());
  if (web.is_object() && web.value("web_started_at_micros", uint64_t{0}) != 0)
    marks["web server started"] = ms_since(start, web["web_started_at_micros"].get<uint64_t>());
  if (web_record_at) marks["web record written"] = ms_since(start, *web_record_at);
}

std::optional<uint64_t> written_at(const Path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return ((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime) / 10;
}

// 1. A fresh browser of the relay: until it answers, and until its first window has loaded.
std::optional<Marks> browser_start(const std::string& relay) {
  brinkmoor::testing::TempDir dir;
  const uint64_t start = wall_micros();
  auto transport = shell::testing::SocketTransport::connect(relay);
  if (!transport) {
    write_stderr("bench: cannot reach the relay: " + transport.error() + "\n");
    return std::nullopt;
  }
  // The browser as the shell starts it, on a fresh profile: its first window is the app page.
  if (!(*transport)->send(shell::testing::relay_command_line(dir / L"profile"))) return std::nullopt;
  shell::fw::DevToolsSession session(std::move(*transport), [](const std::string&, const shell::fw::Json&, const std::string&) {}, [] {});
  Marks marks;
  if (!session.call_sync("Browser.getVersion", shell::fw::Json::object(), {}, 60s)) return std::nullopt;
  marks["browser answers"] = ms_since(start, wall_micros());
  std::string sid;
  const auto loaded = poll_until(10ms, std::chrono::steady_clock::now() + 30s, [&] {
    if (sid.empty()) {
      auto targets = session.call_sync("Target.getTargets", shell::fw::Json::object());
      if (!targets) return false;
      for (const auto& t : (*targets)["targetInfos"])
        if (t.value("type", "") == "page" && t.value("url", "") == shell::fw::kFirstWindowPage) {
          auto attached = session.call_sync("Target.attachToTarget", {{"targetId", t.value("targetId", "")}, {"flatten", true}});
          if (attached) sid = attached->value("sessionId", "");
        }
      if (sid.empty()) return false;
    }
    auto r = session.call_sync("Runtime.evaluate", {{"expression", "document.readyState === 'complete'"}, {"returnByValue", true}}, sid);
    return r && r->contains("result") && (*r)["result"].value("value", shell::fw::Json()) == true;
  });
  if (loaded != PollOutcome::Done) return std::nullopt;
  marks["browser first page"] = ms_since(start, wall_micros());
  session.close();
  return marks;
}

// 2. A cold `brinkmoor web --background`: its exit, and the Web service verified ready.
std::optional<Marks> web_background() {
  ServiceFolders folders;
  const Path& data = folders.data;
  const uint64_t start = wall_micros();
  const auto run = brinkmoor::testing::run_staged_launcher({L"web", L"--background"}, [&](Environment& env) { service_environment(env, folders); });
  const uint64_t exited = wall_micros();
  if (run.exit_code != 0u) {
    write_stderr("bench: web --background failed: " + run.out + run.err + "\n");
    stop_services(folders);
    return std::nullopt;
  }
  Marks marks;
  marks["web --background exits"] = ms_since(start, exited);
  const auto ready = poll_until(10ms, std::chrono::steady_clock::now() + 45s,
                                [&] { return shell::read_web_readiness(data).has_value(); });
  if (ready == PollOutcome::Done) marks["web service ready"] = ms_since(start, wall_micros());
  service_marks(marks, start, read_bounded_file(data / L"shared-host-ready.json", {.max_bytes = 65536}).value_or(""),
                read_bounded_file(data / L"web-service-ready.json", {.max_bytes = 65536}).value_or(""),
                written_at(data / L"web-service-ready.json"));
  stop_services(folders);
  return marks;
}

// The rest of the line of `out` that begins with `prefix`.
std::optional<std::string> line_of(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + prefix.size();
  return out.substr(from, out.find('\n', from) - from);
}

// 3. The shell's cold start: its probe reports when the first page and the Web UI showed.
std::optional<Marks> shell_start() {
  ServiceFolders folders;
  // The shell's test build lies beside the tests, the staged programs in their layout.
  PreparedCommand shell(brinkmoor::testing::staged_program(L"..\\tests\\brinkmoor-shell-test.exe").lexically_normal());
  service_environment(shell.env, folders);
  shell.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", brinkmoor::testing::staged_program(L"bin\\brinkmoor.exe").native());
  shell.env.set(L"BRINKMOOR_CONSOLE", L"0");
  shell.env.set(L"SHELL_TEST_PROBE", L"start-times");
  const uint64_t start = wall_micros();
  const auto run = brinkmoor::testing::run_program(std::move(shell));
  const auto number = [&](const std::string& prefix) -> std::optional<uint64_t> {
    auto text = line_of(run.out, prefix);
    if (!text || text->empty()) return std::nullopt;
    return std::stoull(*text);
  };
  const auto first = number("first page at: ");
  const auto web_ui = number("web ui at: ");
  if (run.exit_code != 0u || !first || !web_ui) {
    write_stderr("bench: the shell's start did not complete:\n" + run.out + run.err + "\n");
    stop_services(folders);
    return std::nullopt;
  }
  write_stdout("  shell: first page " + line_of(run.out, "first page: ").value_or("?") + "\n");
  Marks marks;
  marks["shell first page shown"] = ms_since(start, *first);
  marks["shell web ui shown"] = ms_since(start, *web_ui);
  service_marks(marks, start, line_of(run.out, "host record: ").value_or(""), line_of(run.out, "web record: ").value_or(""),
                number("web record at: "));
  stop_services(folders);
  return marks;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%8.0f", value);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring(argv[i]) == L"--rounds" && i + 1 < argc) rounds = std::max(1, _wtoi(argv[++i]));
  }
  const auto relay = get_env_utf8(L"BRINKMOOR_SHELL_TEST_RELAY");
  if (!relay) {
    write_stderr("shell_start_bench: BRINKMOOR_SHELL_TEST_RELAY is not set (bench/shell_start.sh sets it)\n");
    return 2;
  }
  // Figures in the order they are printed: name -> one value per round that produced it.
  std::vector<std::pair<std::string, std::vector<double>>> table;
  const auto add = [&](const std::string& step, const Marks& marks) {
    for (const auto& [name, value] : marks) {
      const std::string key = step + ": " + name;
      auto row = std::ranges::find(table, key, &std::pair<std::string, std::vector<double>>::first);
      if (row == table.end()) row = table.insert(table.end(), {key, {}});
      row->second.push_back(value);
    }
  };
  // Every mark is printed in start order within its step.
  const auto print_marks = [](const std::string& step, const Marks& marks) {
    std::vector<std::pair<double, std::string>> ordered;
    for (const auto& [name, value] : marks) ordered.push_back({value, name});
    std::ranges::sort(ordered);
    for (const auto& [value, name] : ordered) write_stdout("  " + step + ": " + name + fixed(value) + " ms\n");
  };
  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    write_stdout("round " + std::to_string(round) + "\n");
    const std::pair<const char*, std::optional<Marks> (*)()> steps[] = {
        {"browser", nullptr}, {"web --background", &web_background}, {"shell", &shell_start}};
    for (const auto& [step, measure] : steps) {
      std::optional<Marks> marks = measure ? measure() : browser_start(*relay);
      if (!marks) {
        ++failures;
        write_stdout(std::string("  ") + step + ": failed\n");
        continue;
      }
      print_marks(step, *marks);
      add(step, *marks);
    }
  }
  // Steps in their order; within a step, figures from the earliest.
  write_stdout("median of " + std::to_string(rounds) + " rounds (ms)\n");
  std::vector<std::tuple<size_t, double, std::string, size_t>> medians;
  std::vector<std::string> step_order;
  for (const auto& [name, values] : table) {
    const std::string step = name.substr(0, name.find(':'));
    auto at = std::ranges::find(step_order, step);
    if (at == step_order.end()) at = step_order.insert(step_order.end(), step);
    medians.emplace_back(static_cast<size_t>(at - step_order.begin()), median(values), name, values.size());
  }
  std::ranges::sort(medians);
  for (const auto& [step, value, name, count] : medians)
    write_stdout("  " + name + fixed(value) + " (" + std::to_string(count) + " rounds)\n");
  return failures == 0 ? 0 : 1;
}
