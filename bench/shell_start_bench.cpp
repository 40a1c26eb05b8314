// Cold start of the desktop shell, headed, beside what it waits for, in one run:
//   1. the browser's own start: a fresh chromium of the test relay until it answers the
//      DevTools protocol, and until a window of its own shows a first page;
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
#include "desktop-shell/src/fw/devtools.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "tests/browser/socket_transport.h"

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

Path build_dir() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  return Path(std::wstring(self, n)).parent_path().parent_path();
}

Path fresh_folder(const std::wstring& name) {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  const Path dir = Path(std::wstring(buffer, n)) / (L"brinkmoor-bench-" + name + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                                                    L"-" + std::to_wstring(::GetTickCount64()));
  std::error_code ec;
  std::filesystem::create_directories(dir / L"data", ec);
  std::filesystem::create_directories(dir / L"profile", ec);
  std::filesystem::create_directories(dir / L"local", ec);
  return dir;
}

// The environment of the real launcher on a data directory of its own, as the shell's
// end-to-end test gives it.
void service_environment(Environment& env, const Path& dir) {
  for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT",
                              L"BRINKMOOR_DESKTOP_SHELL_PATH", L"BRINKMOOR_STARTUP_TRACE", L"SSH_CONNECTION", L"SSH_TTY"})
    env.remove(name);
  env.set(L"BRINKMOOR_DATA_DIR", (dir / L"data").native());
  env.set(L"USERPROFILE", (dir / L"profile").native());
  env.set(L"LOCALAPPDATA", (dir / L"local").native());
  env.set(L"BRINKMOOR_CONSOLE", L"0");
}

// Runs a program with its output in a file (a detached service may keep a pipe open for ever
// under Wine); its exit code and output, or none when it did not end in `limit`.
struct Run {
  std::optional<uint32_t> exit_code;
  std::string out;
};
Run run_with_output_file(PreparedCommand command, const Path& out_file, DWORD limit_ms) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueHandle out(::CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  command.std_in = Stdio::null();
  command.std_out = Stdio::from_handle(out.get());
  command.std_err = Stdio::from_handle(out.get());
  Run run;
  auto started = start_process(command);
  if (!started) {
    run.out = started.error().to_string();
    return run;
  }
  out.reset();
  if (::WaitForSingleObject(started->process.get(), limit_ms) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(started->process.get(), &code);
    run.exit_code = code;
  } else {
    ::TerminateProcess(started->process.get(), 9);
  }
  run.out = read_bounded_file(out_file, {.max_bytes = 1 << 20}).value_or("");
  return run;
}

void stop_services(const Path& dir) {
  PreparedCommand stop(build_dir() / L"stage" / L"bin" / L"brinkmoor.exe");
  stop.arg(L"stop");
  service_environment(stop.env, dir);
  (void)run_with_output_file(std::move(stop), dir / L"stop.log", 60'000);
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

// 1. A fresh browser of the relay: until it answers, and until a window of its own has loaded
// a first page.
std::optional<Marks> browser_start(const std::string& relay) {
  const uint64_t start = wall_micros();
  auto transport = shell::testing::SocketTransport::connect(relay);
  if (!transport) {
    write_stderr("bench: cannot reach the relay: " + transport.error() + "\n");
    return std::nullopt;
  }
  shell::fw::DevToolsSession session(std::move(*transport), [](const std::string&, const shell::fw::Json&, const std::string&) {}, [] {});
  Marks marks;
  if (!session.call_sync("Browser.getVersion", shell::fw::Json::object(), {}, 60s)) return std::nullopt;
  marks["browser answers"] = ms_since(start, wall_micros());
  auto created = session.call_sync("Target.createTarget", {{"url", "data:text/html,<title>bench</title><p>first page</p>"}, {"newWindow", true}});
  if (!created) return std::nullopt;
  auto attached = session.call_sync("Target.attachToTarget", {{"targetId", created->value("targetId", "")}, {"flatten", true}});
  if (!attached) return std::nullopt;
  const std::string sid = attached->value("sessionId", "");
  const auto loaded = poll_until(10ms, std::chrono::steady_clock::now() + 30s, [&] {
    auto r = session.call_sync("Runtime.evaluate", {{"expression", "document.readyState === 'complete' && document.title"}, {"returnByValue", true}}, sid);
    return r && r->contains("result") && (*r)["result"].value("value", shell::fw::Json()) == "bench";
  });
  if (loaded != PollOutcome::Done) return std::nullopt;
  marks["browser first page"] = ms_since(start, wall_micros());
  session.close();
  return marks;
}

// 2. A cold `brinkmoor web --background`: its exit, and the Web service verified ready.
std::optional<Marks> web_background() {
  const Path dir = fresh_folder(L"web");
  const Path data = dir / L"data";
  PreparedCommand web(build_dir() / L"stage" / L"bin" / L"brinkmoor.exe");
  web.arg(L"web").arg(L"--background");
  service_environment(web.env, dir);
  const uint64_t start = wall_micros();
  const Run run = run_with_output_file(std::move(web), dir / L"web.log", 90'000);
  const uint64_t exited = wall_micros();
  if (run.exit_code != 0u) {
    write_stderr("bench: web --background failed: " + run.out + "\n");
    stop_services(dir);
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
  stop_services(dir);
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
  const Path dir = fresh_folder(L"shell");
  PreparedCommand shell(build_dir() / L"tests" / L"brinkmoor-shell-test.exe");
  service_environment(shell.env, dir);
  shell.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", (build_dir() / L"stage" / L"bin" / L"brinkmoor.exe").native());
  shell.env.set(L"SHELL_TEST_PROBE", L"start-times");
  const uint64_t start = wall_micros();
  const Run run = run_with_output_file(std::move(shell), dir / L"shell.log", 120'000);
  const auto number = [&](const std::string& prefix) -> std::optional<uint64_t> {
    auto text = line_of(run.out, prefix);
    if (!text || text->empty()) return std::nullopt;
    return std::stoull(*text);
  };
  const auto first = number("first page at: ");
  const auto web_ui = number("web ui at: ");
  if (run.exit_code != 0u || !first || !web_ui) {
    write_stderr("bench: the shell's start did not complete:\n" + run.out + "\n");
    stop_services(dir);
    return std::nullopt;
  }
  write_stdout("  shell: first page " + line_of(run.out, "first page: ").value_or("?") + "\n");
  Marks marks;
  marks["shell first page shown"] = ms_since(start, *first);
  marks["shell web ui shown"] = ms_since(start, *web_ui);
  service_marks(marks, start, line_of(run.out, "host record: ").value_or(""), line_of(run.out, "web record: ").value_or(""),
                number("web record at: "));
  stop_services(dir);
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
