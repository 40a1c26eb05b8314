#pragma once

// The managed taskbar entry "Parlune (brinkmoor).lnk" in the Start-menu programs folder, with its
// per-user cache (an icon copy and an owner record). A shortcut of that name that the suite did
// not make, or that changed since, is never touched.

#include <windows.h>
#include <wtypes.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

inline constexpr std::wstring_view kTaskbarShortcutName = L"Parlune (brinkmoor).lnk";
inline constexpr std::wstring_view kTaskbarAppUserModelId = L"com.vaskel.vexal";
inline constexpr std::string_view kUnmanagedShortcutRefusal = "Refusing to change an unmanaged or modified shortcut: ";

// The npm installation's Node.js executable and wrapper script.
struct NpmShortcutTarget {
  Path node;
  Path wrapper;
};

struct TaskbarShortcutPaths {
  Path shortcut;  // the Start-menu folder joined with the shortcut name
  Path target;    // brinkmoor-start.exe beside the launcher, or the launcher itself
  Path cache;     // %LOCALAPPDATA%\brinkmoor\desktop-taskbar
  std::optional<NpmShortcutTarget> npm;  // never with brinkmoor-start.exe as the target
};

// What the owner record proves about the entry on disk.
struct ShortcutOwnership {
  std::string shortcut_digest;
  std::optional<std::string> npm_line;
  std::optional<std::string> icon_digest;  // the digest of the cached icon, when there is one
  bool target_moved = false;               // recorded for a sibling of the current target
};

PlatformResult<TaskbarShortcutPaths> taskbar_shortcut_paths(const Path& start_menu_programs, const Path& launcher,
                                                            std::optional<NpmShortcutTarget> npm);

// Creates the shortcut, or brings it up to date, for the installation whose Vexal Desktop
// executable is given; its icon comes from resources\parlune-app-light.ico beside it.
PlatformResult<void> ensure_taskbar_shortcut(const TaskbarShortcutPaths& paths, const Path& desktop_executable);

// Removes the shortcut and its cache; false when neither existed.
PlatformResult<bool> remove_taskbar_shortcut(const TaskbarShortcutPaths& paths);

PlatformResult<ShortcutOwnership> check_shortcut_ownership(const TaskbarShortcutPaths& paths);

// Wine saves shell links but drops their property-store values and has no observable shell
// notifications, so tests watch both here. The observer is process-wide; null turns it off.
struct ShortcutPropertyWrite {
  PROPERTYKEY key;
  std::variant<bool, std::wstring> value;
};

class TaskbarShortcutObserver {
 public:
  virtual ~TaskbarShortcutObserver() = default;
  // The property values set on a link, in order, after they were committed.
  virtual void properties_committed(std::span<const ShortcutPropertyWrite> writes) = 0;
  virtual void shell_notified(LONG event, const Path& path) = 0;
};

void set_taskbar_shortcut_observer(TaskbarShortcutObserver* observer);

}  // namespace brinkmoor
