#pragma once

// Helpers for the shim tests: a clean environment, programs run over pipes with their output
// captured, and pipes standing in for the Shim's own standard streams.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "shim/lib.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::shim::testing {

using brinkmoor::testing::fixture_path;
using brinkmoor::testing::read_file;
using brinkmoor::testing::source_path;
using brinkmoor::testing::staged_program;
using brinkmoor::testing::TempDir;

// Every variable the Shim or the stand-ins read, so a test states exactly what it sets.
inline const std::vector<std::wstring>& shim_variables() {
  static const std::vector<std::wstring> names = {
      L"BRINKMOOR_STOCK_VEXAL_PATH",   L"VEXAL_CLI_PATH",           L"BRINKMOOR_INSTALL_ROOT",
      L"BRINKMOOR_DATA_DIR",           L"BRINKMOOR_HOST_NODE_PATH", L"BRINKMOOR_HOST_RUNTIME_PATH",
      L"BRINKMOOR_LAUNCHER_PID",       L"BRINKMOOR_REMOTE_SSH_MANAGED", L"BRINKMOOR_REMOTE_LISTENER_CHILD",
      L"VEXAL_INTERNAL_ORIGINATOR_OVERRIDE", L"BRINKMOOR_CONTROL_PORT", L"HTTP_PROXY", L"HTTPS_PROXY",
      L"ALL_PROXY", L"NO_PROXY", L"NODE_USE_ENV_PROXY", L"VEXAL_STANDIN_ECHO", L"VEXAL_STANDIN_EXIT",
      L"VEXAL_STANDIN_REPORT", L"VEXAL_STANDIN_SPAWN", L"VEXAL_STANDIN_SLEEP_MS", L"VEXAL_STANDIN_STDERR",
      L"VEXAL_STANDIN_MARKER", L"VEXAL_STANDIN_LEAVE", L"VEXAL_STANDIN_LEAVE_OUTSIDE",
      L"VEXAL_STANDIN_LEAVE_AWAIT", L"HOST_RUNTIME_STANDIN_REPORT"};
  return names;
}

// This process's environment for the duration of a test, without any variable above.
class CleanShimEnv {
 public:
  CleanShimEnv() {
    for (const auto& name : shim_variables()) env.unset(name);
  }
  ScopedEnv env;
};

inline Environment clean_environment() {
  Environment env = Environment::inherit();
  for (const auto& name : shim_variables()) env.remove(name);
  return env;
}

struct Captured {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

inline void read_all_into(HANDLE h, std::string& into) {
  char buffer[16384];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

inline void write_all_then_close(UniqueHandle h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

// Runs a program with `input` on its standard input and captures its output and exit code.
inline Captured run_program(PreparedCommand command, std::string_view input) {
  command.std_in = command.std_out = command.std_err = Stdio::pipe();
  auto child = start_process(command);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return {};
  Captured captured;
  std::thread writer(write_all_then_close, std::move(child->std_in), input);
  std::thread out_reader(read_all_into, child->std_out.get(), std::ref(captured.out));
  std::thread err_reader(read_all_into, child->std_err.get(), std::ref(captured.err));
  writer.join();
  out_reader.join();
  err_reader.join();
  captured.exit_code = wait_exit_code(child->process.get()).value_or(0xDEAD);
  return captured;
}

inline Path shim_program() { return staged_program(L"libexec\\brinkmoor-shim.exe"); }
inline Path vexal_standin() { return fixture_path(L"vexal_cli"); }

// Pipes standing in for the Shim's own standard streams when a test runs it in-process.
class ShimPipes {
 public:
  ShimPipes() {
    UniqueHandle in_read, out_write, err_write, out_read, err_read;
    EXPECT_TRUE(::CreatePipe(in_read.put(), input_.put(), nullptr, 0));
    EXPECT_TRUE(::CreatePipe(out_read.put(), out_write.put(), nullptr, 0));
    EXPECT_TRUE(::CreatePipe(err_read.put(), err_write.put(), nullptr, 0));
    // The Shim's detached input pump may still read this end after the run; it stays open for
    // the life of the test process so its handle value is never reused under that read.
    streams_.input = in_read.release();
    streams_.output = out_write.get();
    streams_.error = err_write.get();
    out_write_ = std::move(out_write);
    err_write_ = std::move(err_write);
    out_reader_ = std::thread(read_all_into_owned, std::move(out_read), std::ref(out_));
    err_reader_ = std::thread(read_all_into_owned, std::move(err_read), std::ref(err_));
  }
  ~ShimPipes() { finish(); }
  ShimPipes(const ShimPipes&) = delete;
  ShimPipes& operator=(const ShimPipes&) = delete;

  [[nodiscard]] const ShimStreams& streams() const { return streams_; }
  void write_input(std::string_view bytes) {
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(input_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  }
  void close_input() { input_.reset(); }
  // Ends the Shim's output streams and collects what was written to them.
  void finish() {
    input_.reset();
    out_write_.reset();
    err_write_.reset();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  static void read_all_into_owned(UniqueHandle h, std::string& into) { read_all_into(h.get(), into); }

  ShimStreams streams_;
  UniqueHandle input_, out_write_, err_write_;
  std::thread out_reader_, err_reader_;
  std::string out_, err_;
};

}  // namespace brinkmoor::shim::testing
