// Relay cost of brinkmoor-shim: the same bytes pushed through an echoing child once over a
// direct pipe and once through the Shim, in one run; then line round trips both ways.
//
//   shim_relay_bench [--shim PATH] [--mib N] [--rounds N]
//   shim_relay_bench --echo        (the echoing child: standard input to standard output)
//
// Throughput is measured in the steady state: each child first relays a warm-up share of the
// bytes, and only what follows is timed, so neither the Shim's nor the child's start-up counts.
// Prints both throughputs, their ratio (the direct pipe is the reference), and the median
// latency the Shim adds to a line round trip.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/text.h"

using namespace brinkmoor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 16384;

int echo() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::vector<char> buffer(kChunk);
  DWORD n = 0;
  while (::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    for (DWORD done = 0; done < n;) {
      DWORD written = 0;
      if (!::WriteFile(out, buffer.data() + done, n - done, &written, nullptr) || written == 0) return 1;
      done += written;
    }
  }
  return 0;
}

bool write_all(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(std::min(size, kChunk)), &written, nullptr) || written == 0) {
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// The echoing child, started directly or as the Shim's official CLI.
std::optional<StartedProcess> start_echo(const Path& self, const std::optional<Path>& shim) {
  PreparedCommand command(shim ? *shim : self);
  command.arg(L"--echo");
  command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", self.native());
  for (const wchar_t* name : {L"BRINKMOOR_LAUNCHER_PID", L"VEXAL_CLI_PATH", L"BRINKMOOR_HOST_NODE_PATH",
                              L"BRINKMOOR_HOST_RUNTIME_PATH"}) {
    command.env.remove(name);
  }
  command.std_in = command.std_out = Stdio::pipe();
  command.std_err = Stdio::null();
  auto started = start_process(command);
  if (!started) {
    write_stderr("shim_relay_bench: cannot start " + narrow(command.program.native()) + ": " +
                 started.error().to_string() + "\n");
    return std::nullopt;
  }
  return std::move(*started);
}

// Seconds to read back the bytes after the first `warm_up` of them, or none on a failure.
std::optional<double> throughput_run(const Path& self, const std::optional<Path>& shim, const std::string& bytes,
                                     std::size_t warm_up) {
  auto child = start_echo(self, shim);
  if (!child) return std::nullopt;
  std::size_t received = 0;
  std::thread writer([&, in = std::move(child->std_in)] { write_all(in.get(), bytes.data(), bytes.size()); });
  std::vector<char> buffer(kChunk);
  std::optional<Clock::time_point> warm;
  DWORD n = 0;
  while (::ReadFile(child->std_out.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    received += n;
    if (!warm && received >= warm_up) warm = Clock::now();
  }
  const auto end = Clock::now();
  writer.join();
  (void)wait_exit_code(child->process.get());
  if (received != bytes.size() || !warm) {
    write_stderr("shim_relay_bench: " + std::to_string(received) + " of " + std::to_string(bytes.size()) +
                 " bytes came back\n");
    return std::nullopt;
  }
  return std::chrono::duration<double>(end - *warm).count();
}

// Microseconds for each of `rounds` line round trips.
std::optional<std::vector<double>> latency_run(const Path& self, const std::optional<Path>& shim, int rounds) {
  auto child = start_echo(self, shim);
  if (!child) return std::nullopt;
  std::vector<double> micros;
  char buffer[256];
  for (int i = 0; i < rounds; ++i) {
    const std::string line = "ping " + std::to_string(i) + "\n";
    const auto begin = Clock::now();
    if (!write_all(child->std_in.get(), line.data(), line.size())) return std::nullopt;
    std::size_t got = 0;
    while (got < line.size()) {
      DWORD n = 0;
      if (!::ReadFile(child->std_out.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) return std::nullopt;
      got += n;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  child->std_in.reset();
  (void)wait_exit_code(child->process.get());
  return micros;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"--echo") == 0) return echo();

  const auto self = current_executable_path();
  if (!self) return 1;
  Path shim = self->parent_path().parent_path() / L"stage" / L"libexec" / L"brinkmoor-shim.exe";
  std::size_t mib = 64;
  int rounds = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring option = argv[i];
    if (option == L"--shim") {
      shim = argv[i + 1];
    } else if (option == L"--mib") {
      mib = std::wcstoul(argv[i + 1], nullptr, 10);
    } else if (option == L"--rounds") {
      rounds = static_cast<int>(std::wcstoul(argv[i + 1], nullptr, 10));
    } else {
      write_stderr("usage: shim_relay_bench [--shim PATH] [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  if (!is_existing_file(shim)) {
    write_stderr("shim_relay_bench: no Shim at " + narrow(shim.native()) + "\n");
    return 1;
  }

  std::string bytes(mib << 20, '\0');
  uint32_t state = 0x9E3779B9u;
  for (char& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<char>(state);
  }

  // A quarter of the bytes warms each relay up; the rest is timed. Interleaved runs, the best
  // of each side, so both meet the same machine load.
  const std::size_t warm_up = bytes.size() / 4;
  const double timed_mib = static_cast<double>(bytes.size() - warm_up) / (1 << 20);
  constexpr int kRuns = 5;
  double direct_best = 1e300, shim_best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto direct = throughput_run(*self, std::nullopt, bytes, warm_up);
    const auto relayed = throughput_run(*self, shim, bytes, warm_up);
    if (!direct || !relayed) return 1;
    direct_best = std::min(direct_best, *direct);
    shim_best = std::min(shim_best, *relayed);
  }
  const double direct_rate = timed_mib / direct_best, shim_rate = timed_mib / shim_best;
  const double ratio = shim_rate / direct_rate;

  const auto direct_latency = latency_run(*self, std::nullopt, rounds);
  const auto shim_latency = latency_run(*self, shim, rounds);
  if (!direct_latency || !shim_latency) return 1;
  const double direct_median = median(*direct_latency), shim_median = median(*shim_latency);

  write_stdout("payload: " + std::to_string(mib) + " MiB each way, the last " + fixed(timed_mib, 0) +
               " MiB timed after a warm-up, best of " + std::to_string(kRuns) + " runs\n");
  write_stdout("direct pipe throughput (reference): " + fixed(direct_rate, 1) + " MiB/s\n");
  write_stdout("through the shim throughput: " + fixed(shim_rate, 1) + " MiB/s\n");
  write_stdout("ratio (shim / direct): " + fixed(ratio, 3) +
               (ratio >= 0.9 ? " (target 0.9 met)\n" : " (target 0.9 missed)\n"));
  write_stdout("line round trip median: direct " + fixed(direct_median, 1) + " us, through the shim " +
               fixed(shim_median, 1) + " us, added " + fixed(shim_median - direct_median, 1) + " us (" +
               std::to_string(rounds) + " rounds)\n");
  return 0;
}
