#pragma once

// Autostart at sign-in: the value `brinkmoor` in the current user's Run key.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

inline constexpr std::wstring_view kAutostartRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view kAutostartValueName = L"brinkmoor";
// The most UTF-16 code units the suite writes into the value.
inline constexpr size_t kAutostartCommandLimit = 260;

// What the Run value starts. Without a launcher script, `program` is the launcher executable and
// the value runs brinkmoor-start.exe beside it with --autostart; with one, the value runs
// `program` (Node.js) with the script, `web` and `--background`.
struct AutostartTarget {
  Path program;
  std::optional<Path> launcher_script;
};

struct AutostartState {
  enum class Kind { Enabled, Disabled, Broken };
  Kind kind = Kind::Disabled;
  std::string text;  // Broken only: why the value is unusable

  static AutostartState enabled() { return {Kind::Enabled, {}}; }
  static AutostartState disabled() { return {Kind::Disabled, {}}; }
  static AutostartState broken(std::string why) { return {Kind::Broken, std::move(why)}; }
  friend bool operator==(const AutostartState&, const AutostartState&) = default;
};

// The program and arguments the value runs for a target; every path must be an absolute existing
// file with a valid Unicode name.
PlatformResult<std::vector<std::wstring>> autostart_command_args(const AutostartTarget& target);

// The arguments as one command line, refused when longer than the limit.
PlatformResult<std::wstring> format_autostart_command(std::span<const std::wstring> args);

// The stored command; none when the value (or the key) does not exist.
PlatformResult<std::optional<std::wstring>> read_run_value();
PlatformResult<void> write_run_value(std::wstring_view command);
// A missing value counts as deleted.
PlatformResult<void> delete_run_value();

// Whether a stored command names programs that exist.
PlatformResult<void> parse_autostart_command(std::wstring_view command);

AutostartState query_autostart();
PlatformResult<void> enable_autostart(const AutostartTarget& target);
PlatformResult<void> disable_autostart();
// Points an existing value at the target; never creates one.
PlatformResult<void> repair_autostart(const AutostartTarget& target);

}  // namespace brinkmoor
