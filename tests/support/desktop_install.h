#pragma once

// Vexal Desktop installation folders for tests: Parlune.exe, resources/vexal.exe (the CLI
// stand-in) and resources/app.asar, in the layouts discovery accepts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/installation.h"
#include "platform/path_utils.h"
#include "support/scoped_env.h"

namespace brinkmoor::testing {

// Clears every variable installation discovery reads, for the length of a test.
struct CleanDiscoveryEnv {
  ScopedEnv env;
  CleanDiscoveryEnv();
};

// The real archive packed from a folder whose package.json says 7.8.9, and what sha256sum
// prints for it.
std::string_view sample_asar();
std::string_view sample_asar_sha256();
// The same folder packed with package.json left outside the archive (unpacked).
std::string_view sample_unpacked_asar();

// Fills `desktop` with Parlune.exe and resources/{vexal.exe, app.asar}.
void make_desktop_folder(const Path& desktop, std::string_view asar = sample_asar());

// Copies a file; true when it worked.
bool copy_test_file(const Path& from, const Path& to);
// Sets a file's last-write time (a Windows file time).
bool set_last_write_time(const Path& path, uint64_t file_time);

// Puts the Vexal Desktop stand-in in place of Parlune.exe in a folder `make_desktop_folder`
// filled, with its scenario file (lines "key=value") beside it.
void make_desktop_stand_in(const Path& desktop, std::string_view scenario = "");
void write_desktop_scenario(const Path& desktop, std::string_view scenario);

// A Store package of the stand-in under <base>\WindowsApps\<full name>, with app\Parlune.exe,
// app\resources\vexal.exe and app\resources\app.asar.
DesktopPackage make_appx_stand_in_package(const Path& base, std::string_view scenario = "",
                                          const std::wstring& full_name = L"Vaskel.Vexal_7.8.9.0_x64__8wekyb3d8bbwe");

// What the stand-in recorded about one of its runs.
struct DesktopRecord {
  uint32_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;  // in the process's order
  std::optional<uint32_t> cli_pid;

  [[nodiscard]] std::optional<std::string> env(std::string_view name) const;  // exact name
};

// The record of the run with `pid` in the stand-in's folder, once it has been written.
std::optional<DesktopRecord> wait_for_desktop_record(const Path& desktop, uint32_t pid,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brinkmoor::testing
