#pragma once

// The two shell links brinkmoor.lnk (Desktop and Start menu) that start the launcher with
// `--start-menu`, written by PowerShell through WScript.Shell, and the `shortcut` command, which
// also repairs or removes the managed taskbar shortcut.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shortcut_prompt.h"
#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/windows_desktop/taskbar_shortcut.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kShortcutFileName = L"brinkmoor.lnk";

struct ShortcutStatus {
  std::vector<Path> paths;  // the links that exist as regular files, Desktop first
  bool supported = true;
  bool installed = false;
  std::optional<PromptDecision> decision;
};

// The Desktop link, then the Start-menu link.
Result<std::vector<Path>> desktop_shortcut_paths();
Result<Path> start_menu_programs_dir();

// The text as one single-quoted PowerShell literal. PowerShell ends such a literal at any of
// ' and U+2018 to U+201B, so each of them is doubled.
std::string escape_powershell_single_quotes(std::string_view text);

// The PowerShell script that writes one link.
std::string shortcut_script(const Path& shortcut, const Path& launcher, const Path& working_directory);
// The link's working directory: two levels above the launcher, else its folder, else ".".
Path shortcut_working_directory(const Path& launcher);

// Writes both links; their paths.
Result<std::vector<Path>> create_windows_shortcuts();

// The paths' texts joined by ", ".
std::string join_path_texts(const std::vector<Path>& paths);

Result<ShortcutStatus> existing_shortcut_paths(const Path& data_dir);
// {"decision":...,"installed":...,"paths":[...],"supported":...}
std::string shortcut_status_json(const ShortcutStatus& status);
void print_shortcut_status_json(const ShortcutStatus& status);

Result<TaskbarShortcutPaths> resolve_taskbar_shortcut_target();

}  // namespace brinkmoor::launcher
