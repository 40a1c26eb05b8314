#pragma once

// Vexal Desktop installation folders for tests: Parlune.exe, resources/vexal.exe (the CLI
// stand-in) and resources/app.asar, in the layouts discovery accepts.

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/path_utils.h"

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

}  // namespace brinkmoor::testing
