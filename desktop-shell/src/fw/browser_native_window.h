#pragma once

// The browser's windows by their HWND, where the backend found it.

#include <windows.h>

#include <optional>

#include "desktop-shell/src/fw/fw.h"

namespace brinkmoor::shell::fw {

// A window of the browser, by its HWND: outer position, client size and the dark title bar.
Result<PhysicalPosition> hwnd_outer_position(HWND hwnd);
Result<PhysicalSize> hwnd_client_size(HWND hwnd);
Result<void> hwnd_set_outer_position(HWND hwnd, PhysicalPosition position);
Result<void> hwnd_set_client_size(HWND hwnd, PhysicalSize size);
// A borderless, taskbar-less window owned by `owner` (a child view kept over it).
void hwnd_make_child_view(HWND hwnd, HWND owner);
// Dark or light title bar; none follows the system's app theme.
void hwnd_set_theme(HWND hwnd, std::optional<Theme> theme);

}  // namespace brinkmoor::shell::fw
