/*
 * Defines two JSON records, the one kept on disk and the wider one printed for a caller, along
 * with the words that stand for each surface in both. The reader and writer work on the stored
 * record, and the command copies its choices into the printed one.
 */
#pragma once

// The user's default surface and first-run choice (`launch-preferences-v1.json`), and the
// `launch-prefs` command.

#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

enum class Surface { NativeShell, VexalDesktop };

}  // namespace brinkmoor::launcher

// This sits outside the launcher namespace because a template can be specialized only from a
// namespace that encloses it. The command's option parser spells the same words itself, so a new
// surface has to be added in both places.
template <>
struct brinkmoor::json::JsonEnumNames<brinkmoor::launcher::Surface> {
  static constexpr std::pair<brinkmoor::launcher::Surface, std::string_view> values[] = {
      {brinkmoor::launcher::Surface::NativeShell, "native-shell"},
      {brinkmoor::launcher::Surface::VexalDesktop, "vexal-desktop"},
  };
};

namespace brinkmoor::launcher {

inline constexpr const char* kPreferencesFileName = "launch-preferences-v1.json";

// The set command fills this record by position, so reordering the fields would change what it
// stores.
struct Preferences {
  uint8_t version = 1;
  Surface defaultDesktopSurface = Surface::NativeShell;
  bool onboardingCompleted = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &Preferences::version),
                      json::field("defaultDesktopSurface", &Preferences::defaultDesktopSurface),
                      json::field("onboardingCompleted", &Preferences::onboardingCompleted)};
  }
};

// What `launch-prefs get --json` prints (keys in byte order).
struct LaunchPreferences {
  // Empty when nothing has been stored yet; kWriteNull keeps the key in the output as null.
  std::optional<Surface> defaultDesktopSurface;
  bool desktopShellAvailable = false;
  bool onboardingCompleted = false;
  // The version of the printed record; the command does not copy it from the file.
  uint8_t version = 1;
  bool vexalDesktopInstalled = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("defaultDesktopSurface", &LaunchPreferences::defaultDesktopSurface, json::kWriteNull),
                      json::field("desktopShellAvailable", &LaunchPreferences::desktopShellAvailable),
                      json::field("onboardingCompleted", &LaunchPreferences::onboardingCompleted),
                      json::field("version", &LaunchPreferences::version),
                      json::field("vexalDesktopInstalled", &LaunchPreferences::vexalDesktopInstalled)};
  }
};

// None when no preferences file exists.
Result<std::optional<Preferences>> read_preferences_file(const Path& data_dir);
Result<void> write_preferences_file(const Preferences& preferences, const Path& data_dir);

Result<void> run_launch_prefs_command(std::span<const std::string> args);

}  // namespace brinkmoor::launcher
