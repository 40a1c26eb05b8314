/*
 * Turns the words of the command into a stored record, or the stored record into one line of JSON.
 * Arguments are checked in full before the data directory is looked up, so a mistyped option
 * leaves the disk untouched. Writing makes the folder and replaces the file in one atomic step.
 * Reading keeps a missing file apart from an unreadable one, and the printed form adds facts about
 * the installation worked out at that moment.
 */
#include "launcher/launch_preferences.h"

#include "launcher/install_layout.h"
#include "platform/data_directory.h"
#include "platform/output.h"
#include "platform/state_files.h"

namespace brinkmoor::launcher {
namespace {

// Preferences are a few dozen bytes; anything far larger is not ours.
constexpr uint64_t kPreferencesReadLimit = 64 * 1024;

struct SetRequest {
  std::optional<Surface> surface;
  std::optional<bool> onboarding_completed;
};

// Walks the words two at a time, option then value. The optionals in the request double as
// "already seen" marks, so a repeated option fails its condition and ends in the last branch:
// `--surface native-shell --surface vexal-desktop` is refused at i = 2.
std::expected<Preferences, std::string> parse_set(std::span<const std::string> words) {
  SetRequest request;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    // The missing value is reported before the option name is looked at, so an unknown last word
    // also gets "requires a value".
    if (i + 1 >= words.size()) return std::unexpected(option + " requires a value");
    const std::string& value = words[i + 1];
    if (option == "--onboarding-completed" && !request.onboarding_completed) {
      if (value != "true" && value != "false") return std::unexpected("--onboarding-completed must be true or false");
      request.onboarding_completed = value == "true";
    } else if (option == "--surface" && !request.surface) {
      if (value == "native-shell") {
        request.surface = Surface::NativeShell;
      } else if (value == "vexal-desktop") {
        request.surface = Surface::VexalDesktop;
      } else {
        return std::unexpected("--surface must be native-shell or vexal-desktop");
      }
    } else {
      return std::unexpected("Unknown or repeated launch-prefs option: " + option);
    }
  }
  if (!request.surface) return std::unexpected("--surface is required");
  // Leaving out --onboarding-completed stores true, although the field itself defaults to false.
  return Preferences{1, *request.surface, request.onboarding_completed.value_or(true)};
}

}  // namespace

// An empty optional means there is no file; any other read failure, bad JSON or a foreign version
// is an error, so callers can tell a first run from a damaged file.
Result<std::optional<Preferences>> read_preferences_file(const Path& data_dir) {
  auto bytes = read_bounded_file(data_dir / kPreferencesFileName, {.max_bytes = kPreferencesReadLimit});
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<Preferences>();
    return std::unexpected(Error(bytes.error().error));
  }
  auto parsed = json::read<Preferences>(*bytes);
  if (!parsed) return std::unexpected(Error(std::string("Invalid ") + kPreferencesFileName + ": " + parsed.error()));
  if (parsed->version != 1) {
    return std::unexpected(Error(std::string("Unsupported ") + kPreferencesFileName + " version: " +
                                 std::to_string(parsed->version)));
  }
  return std::optional<Preferences>(*parsed);
}

Result<void> write_preferences_file(const Preferences& preferences, const Path& data_dir) {
  // The folder has to exist before the file can be written into it.
  if (auto created = create_folders(data_dir); !created) return std::unexpected(Error(created.error()));
  if (auto written = write_file_atomic(data_dir / kPreferencesFileName, json::write_compact(preferences)); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

Result<void> run_launch_prefs_command(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(Error("launch-prefs requires get or set"));
  // Get needs exactly these two words; a bare `get` falls through to the usage error.
  const bool get = args.size() == 2 && args[0] == "get" && args[1] == "--json";
  if (!get && args[0] != "set") {
    return std::unexpected(
        Error("expected `launch-prefs get --json` or `launch-prefs set --surface <native-shell|vexal-desktop>`"));
  }
  // Stays empty for get, which is how the code below tells the two commands apart.
  std::optional<Preferences> requested;
  if (!get) {
    auto parsed = parse_set(args.subspan(1));
    if (!parsed) return std::unexpected(Error(parsed.error()));
    requested = *parsed;
  }
  const auto data_dir = data_directory();
  if (!data_dir) return std::unexpected(Error("User data directory is unavailable"));
  if (requested) return write_preferences_file(*requested, *data_dir);

  auto stored = read_preferences_file(*data_dir);
  if (!stored) return std::unexpected(stored.error());
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(layout.error()));
  LaunchPreferences out;
  // Without a file the surface stays empty and prints as null, and onboarding counts as not
  // completed.
  if (*stored) {
    out.defaultDesktopSurface = (*stored)->defaultDesktopSurface;
    out.onboardingCompleted = (*stored)->onboardingCompleted;
  }
  out.desktopShellAvailable = layout->desktop_shell.has_value();
  out.vexalDesktopInstalled = discover_desktop_installation(std::nullopt).has_value();
  write_stdout(json::write_compact(out) + "\n");
  return {};
}

}  // namespace brinkmoor::launcher
