/*
 * Creates, finds and deletes the two links, and dispatches the shortcut command by its exact
 * words. Creation, removal and status take their paths from desktop_shortcut_paths, so they all
 * look at the same two files. To create a link, the launcher path is resolved, a script is filled
 * in and PowerShell is run to its end. Installing or removing the links also stores the decision
 * that the first-run prompt reads. The taskbar entry takes a separate route: its paths are
 * resolved from the running launcher and the environment, the platform functions do the work, and
 * no decision is stored.
 */
#include "launcher/shortcut.h"

#include <windows.h>

#include "launcher/commands.h"
#include "launcher/launch_driver.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/installation.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

// Doubles as the error text for any words that run_shortcut_command does not match.
constexpr std::string_view kShortcutUsage =
    "usage: brinkmoor shortcut install|remove|status [--json]\n"
    "  brinkmoor shortcut install|remove --windows-taskbar\n"
    "Windows automatically syncs the Parlune taskbar shortcut on Desktop launch.\n"
    "Use install to repair it or remove to delete it until the next launch.";

// shortcut_script fills the four {} in order: link, launcher, working directory, icon. The values
// bring their own quotes, so none stand around the placeholders. Save comes last because
// CreateShortcut only makes the object and Save writes the file.
constexpr std::string_view kScriptTemplate =
    "$shell = New-Object -ComObject WScript.Shell; $shortcut = $shell.CreateShortcut({}); "
    "$shortcut.TargetPath = {}; $shortcut.Arguments = '--start-menu'; $shortcut.WorkingDirectory = {}; "
    "$shortcut.IconLocation = {}; $shortcut.Description = 'Brinkmoor'; $shortcut.Save()";

// A variable that is set and not empty, unchanged.
std::optional<Path> env_folder(std::wstring_view name) {
  auto value = get_env(name);
  // An empty value counts as unset; joined as it is, an empty APPDATA would turn the Start menu
  // folder into a relative path.
  if (!value || value->empty()) return std::nullopt;
  return Path(*value);
}

std::string text_of(const Path& path) { return narrow(path.native()); }

// powershell.exe on PATH, else Windows PowerShell in the system folder.
Path powershell_program() {
  if (auto found = find_in_path(L"powershell.exe")) return *found;
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  // On success the call returns the length without the terminator; when the buffer is too small it
  // returns the size needed. So n >= MAX_PATH means the buffer holds no usable path, and the bare
  // name is used instead.
  if (n == 0 || n >= MAX_PATH) return Path(L"powershell.exe");
  return Path(std::wstring(system, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

// Waits for PowerShell to finish, so the caller knows the outcome before it goes on to the next
// link. The shortcut path serves only the error message; the script already contains it.
Result<void> run_powershell_script(const Path& shortcut, const std::string& script) {
  PreparedCommand command(powershell_program());
  // PowerShell takes what follows -Command as the script, so that switch must stay last in the
  // list. -NoProfile keeps the user's profile scripts from running first.
  for (const wchar_t* arg : {L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden", L"-Command"}) command.arg(arg);
  command.arg(widen(script));
  command.creation_flags = 0;
  auto code = run_to_exit(command);
  if (!code) return std::unexpected(Error(code.error()));
  if (*code != 0) {
    return std::unexpected(
        Error("could not create Windows shortcut at " + text_of(shortcut) + " (exit " + exit_status_text(*code) + ")"));
  }
  return {};
}

Result<void> install_taskbar_shortcut() {
  auto installation = discover_installation();
  if (!installation) return std::unexpected(Error(installation.error()));
  if (auto synced = sync_taskbar_shortcut(installation->desktop_executable); !synced) return synced;
  write_stdout("Installed Parlune (brinkmoor). Windows may also use this entry for other unpackaged Parlune windows.\n");
  return {};
}

Result<void> remove_taskbar_entry() {
  auto paths = resolve_taskbar_shortcut_target();
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto removed = remove_taskbar_shortcut(*paths);
  if (!removed) return std::unexpected(Error(removed.error()));
  // A false result means that there was nothing to remove; the command still succeeds, but prints
  // nothing.
  if (*removed) write_stdout("Removed Parlune (brinkmoor) until the next Desktop launch.\n");
  return {};
}

// The decision is stored only after both links were written, so a failed install leaves the
// earlier record as it was. A failure to store it is ignored, since the links already exist.
Result<void> install_links(const Path& data_dir) {
  auto created = create_windows_shortcuts();
  if (!created) return std::unexpected(std::move(created.error()));
  (void)write_prompt_record(data_dir, PromptDecision::Installed);
  for (const Path& path : *created) write_stdout(text_of(path) + "\n");
  return {};
}

// Missing links are skipped, and Declined is stored even when neither was found, which keeps the
// first-run prompt quiet from then on. A failed deletion ends the command at once: a link deleted
// before it stays deleted, no decision is stored and nothing is printed.
Result<void> remove_links(const Path& data_dir) {
  auto paths = desktop_shortcut_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<Path> removed;
  for (const Path& path : *paths) {
    if (!is_existing_file(path)) continue;
    // The error code is taken right after the failed call, before another Windows call can replace
    // it.
    if (!::DeleteFileW(path.c_str())) return std::unexpected(Error(PlatformError::last_error()));
    removed.push_back(path);
  }
  (void)write_prompt_record(data_dir, PromptDecision::Declined);
  if (removed.empty()) write_stdout("no managed brinkmoor shortcut found\n");
  for (const Path& path : removed) write_stdout("removed " + text_of(path) + "\n");
  return {};
}

Result<void> print_status(const Path& data_dir, bool as_json) {
  auto status = existing_shortcut_paths(data_dir);
  if (!status) return std::unexpected(std::move(status.error()));
  if (as_json) {
    print_shortcut_status_json(*status);
    return {};
  }
  if (!status->installed) {
    write_stdout("not-installed\n");
    return {};
  }
  write_stdout("installed (" + join_path_texts(status->paths) + ")\n");
  return {};
}

}  // namespace

Result<Path> start_menu_programs_dir() {
  // The override names the Programs folder itself, so no subfolders are added to it, and APPDATA
  // is then not needed.
  if (auto chosen = env_folder(L"BRINKMOOR_SHORTCUT_START_MENU_DIR")) return *chosen;
  auto app_data = env_folder(L"APPDATA");
  if (!app_data) return std::unexpected(Error("APPDATA is unavailable"));
  return *app_data / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs";
}

// Succeeds only with both paths, so one missing variable fails creation, removal and status alike.
// With both override variables set, neither USERPROFILE nor APPDATA is read. The order of the
// result is also the order in which links are created, deleted and listed.
Result<std::vector<Path>> desktop_shortcut_paths() {
  Path desktop;
  if (auto chosen = env_folder(L"BRINKMOOR_SHORTCUT_DESKTOP_DIR")) {
    desktop = std::move(*chosen);
  } else {
    auto profile = env_folder(L"USERPROFILE");
    if (!profile) return std::unexpected(Error("USERPROFILE is unavailable"));
    desktop = *profile / L"Desktop";
  }
  auto start_menu = start_menu_programs_dir();
  if (!start_menu) return std::unexpected(std::move(start_menu.error()));
  return std::vector<Path>{desktop / kShortcutFileName, *start_menu / kShortcutFileName};
}

// Works on UTF-8 bytes and includes the outer quotes, so it's becomes 'it''s' and an empty text
// becomes ''. A sequence cut off at the end of the text fails the length check and is copied
// unchanged.
std::string escape_powershell_single_quotes(std::string_view text) {
  std::string quoted = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    quoted.push_back(c);
    if (c == '\'') {
      quoted.push_back(c);
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The first byte of the mark is already in the output. Adding its last two bytes completes
      // it, and adding the whole mark doubles it: E2 80 99 becomes E2 80 99 E2 80 99. The index
      // then skips the two bytes consumed here.
      const std::string_view mark = text.substr(i, 3);
      quoted.append(mark.substr(1));
      quoted.append(mark);
      i += 2;
    }
  }
  quoted.push_back('\'');
  return quoted;
}

// C:\app\bin\brinkmoor.exe gives C:\app. For C:\brinkmoor.exe the folder is the root, whose parent
// is itself, so the root is returned. A bare file name has no folder and gives ".".
Path shortcut_working_directory(const Path& launcher) {
  const Path folder = launcher.parent_path();
  const Path grandparent = folder.parent_path();
  if (!grandparent.empty() && grandparent != folder && folder.has_relative_path()) return grandparent;
  if (!folder.empty()) return folder;
  return Path(L".");
}

std::string shortcut_script(const Path& shortcut, const Path& launcher, const Path& working_directory) {
  // The order must match the placeholders in the template. The icon suffix ",0", which selects the
  // first icon of the launcher, is added before quoting so that it ends up inside the literal.
  const std::string values[] = {
      escape_powershell_single_quotes(text_of(shortcut)),
      escape_powershell_single_quotes(text_of(launcher)),
      escape_powershell_single_quotes(text_of(working_directory)),
      escape_powershell_single_quotes(text_of(launcher) + ",0"),
  };
  std::string script;
  size_t next = 0;
  // Only the template is scanned, not the inserted values, so a path that contains {} stays
  // intact. The number of placeholders must not exceed the number of values, because next is not
  // checked.
  for (size_t at = 0; at < kScriptTemplate.size();) {
    if (kScriptTemplate.substr(at, 2) == "{}") {
      script += values[next++];
      at += 2;
    } else {
      script.push_back(kScriptTemplate[at++]);
    }
  }
  return script;
}

Result<std::vector<Path>> create_windows_shortcuts() {
  auto own = current_executable_path();
  if (!own) return std::unexpected(Error(own.error()));
  auto launcher = canonicalize(*own);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  const Path working_directory = shortcut_working_directory(*launcher);
  // Both paths are resolved before the first write, so a missing variable fails without leaving a
  // link behind.
  auto paths = desktop_shortcut_paths();
  if (!paths) return paths;
  for (const Path& shortcut : *paths) {
    // Save does not create missing folders, so the parent must exist before the script runs. A
    // failure on the second link leaves the first in place.
    if (auto made = create_folders(shortcut.parent_path()); !made) return std::unexpected(Error(made.error()));
    if (auto ran = run_powershell_script(shortcut, shortcut_script(shortcut, *launcher, working_directory)); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  return paths;
}

std::string join_path_texts(const std::vector<Path>& paths) {
  std::string joined;
  for (const Path& path : paths) joined += (joined.empty() ? "" : ", ") + text_of(path);
  return joined;
}

// A missing record just leaves the decision empty, but an invalid one fails the whole lookup, even
// if links exist. One link is enough for installed: with only the Start menu link present, paths
// holds that one entry and installed is true.
Result<ShortcutStatus> existing_shortcut_paths(const Path& data_dir) {
  auto decision = read_prompt_record(data_dir);
  if (!decision) return std::unexpected(std::move(decision.error()));
  auto paths = desktop_shortcut_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  ShortcutStatus status;
  for (const Path& path : *paths) {
    if (is_existing_file(path)) status.paths.push_back(path);
  }
  status.installed = !status.paths.empty();
  status.decision = *decision;
  return status;
}

std::string shortcut_status_json(const ShortcutStatus& status) {
  json::Value value = json::Value::object();
  // Without a decision the key is still written, as null. The sorted dump fixes the key order, so
  // the order of these assignments does not matter.
  value["decision"] = status.decision ? json::to_value(*status.decision) : json::Value(nullptr);
  value["installed"] = status.installed;
  value["paths"] = json::Value::array();
  for (const Path& path : status.paths) value["paths"].push_back(text_of(path));
  value["supported"] = status.supported;
  return json::dump_sorted_compact(value);
}

void print_shortcut_status_json(const ShortcutStatus& status) { write_stdout(shortcut_status_json(status) + "\n"); }

Result<TaskbarShortcutPaths> resolve_taskbar_shortcut_target() {
  auto launcher = current_executable_path();
  if (!launcher) return std::unexpected(Error(launcher.error()));
  std::optional<NpmShortcutTarget> npm;
  if (auto root = get_env(L"BRINKMOOR_NPM_PACKAGE_ROOT")) {
    // The npm variables count only when this process is the package's own launcher. A different
    // launcher that inherited them from its parent process ignores them.
    if (path_comparison_key(Path(*root) / L"bin/brinkmoor.exe") == path_comparison_key(*launcher)) {
      // An unset variable is passed on as an empty path instead of failing here.
      npm = NpmShortcutTarget{Path(get_env(L"BRINKMOOR_NPM_NODE_PATH").value_or(L"")),
                              Path(get_env(L"BRINKMOOR_NPM_LAUNCHER_PATH").value_or(L""))};
    }
  }
  auto start_menu = start_menu_programs_dir();
  if (!start_menu) return std::unexpected(std::move(start_menu.error()));
  auto paths = taskbar_shortcut_paths(*start_menu, *launcher, std::move(npm));
  if (!paths) return std::unexpected(Error(paths.error()));
  return std::move(*paths);
}

Result<void> sync_taskbar_shortcut(const Path& desktop_executable) {
  auto paths = resolve_taskbar_shortcut_target();
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (auto ensured = ensure_taskbar_shortcut(*paths, desktop_executable); !ensured) {
    return std::unexpected(Error(ensured.error()));
  }
  return {};
}

Result<void> run_shortcut_command(std::span<const std::string> args) {
  const auto is = [&](std::initializer_list<std::string_view> words) {
    // The sizes are compared first, which keeps std::equal from reading past the shorter list.
    // Order matters too: status --json matches, --json status does not.
    return args.size() == words.size() && std::equal(args.begin(), args.end(), words.begin());
  };
  // The taskbar forms are matched before the data directory is looked up, so they work without
  // one. Everything below needs it, and even unknown words report a missing directory before the
  // usage.
  if (is({"install", "--windows-taskbar"})) return install_taskbar_shortcut();
  if (is({"remove", "--windows-taskbar"})) return remove_taskbar_entry();
  const auto data_dir = data_directory();
  if (!data_dir) return std::unexpected(Error("User data directory is unavailable"));
  if (is({"install"})) return install_links(*data_dir);
  if (is({"remove"})) return remove_links(*data_dir);
  if (is({"status"})) return print_status(*data_dir, false);
  if (is({"status", "--json"})) return print_status(*data_dir, true);
  return std::unexpected(Error(std::string(kShortcutUsage)));
}

}  // namespace brinkmoor::launcher
