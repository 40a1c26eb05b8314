/*
 * Shows a native pop-up menu at a point of one of the shell's windows and reports the chosen item
 * by its id. A call resolves the window label through the bound lookup, converts the page point to
 * the screen and runs the menu on a hidden owner window, which is created on first use and then
 * kept. The owner window points back to its NativeMenus object, so the object must stay in place
 * while that window exists. The lookup has to be bound before the first menu, otherwise the call
 * returns an error.
 */
#include "desktop-shell/src/windows/native_menus.h"

#include <cmath>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

constexpr wchar_t kOwnerClass[] = L"BrinkmoorShellMenuOwner";

UINT window_dpi(HWND window) {
  const UINT dpi = ::GetDpiForWindow(window);
  return dpi == 0 ? 96 : dpi;
}

}  // namespace

// The offset is scaled from 96 DPI and rounded before the origin is added: at 144 DPI the scale is
// 1.5, so x = 10.5 gives 15.75 and lands 16 pixels right of the origin.
POINT menu_screen_point(POINT client_origin, UINT dpi, double x, double y) {
  const double scale = dpi / 96.0;
  return POINT{client_origin.x + static_cast<LONG>(std::lround(x * scale)),
               client_origin.y + static_cast<LONG>(std::lround(y * scale))};
}

NativeMenus::~NativeMenus() {
  if (owner_ != nullptr) ::DestroyWindow(owner_);
}

LRESULT CALLBACK NativeMenus::owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ENTERMENULOOP) {
    // The user data is set only after CreateWindowExW returns, so it is still null for messages
    // sent during creation.
    if (auto* self = reinterpret_cast<NativeMenus*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA)); self && self->opened_)
      self->opened_(hwnd);
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

fw::Result<HWND> NativeMenus::owner() {
  if (owner_ != nullptr) return owner_;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &NativeMenus::owner_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kOwnerClass;
  // A window class is registered once per process, so a second NativeMenus object finds it there
  // and can use it.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected("Cannot create the menu window: " + PlatformError::last_error().to_string());
  owner_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kOwnerClass, L"Brinkmoor", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
  if (owner_ == nullptr) return std::unexpected("Cannot create the menu window: " + PlatformError::last_error().to_string());
  ::SetWindowLongPtrW(owner_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return owner_;
}

fw::Result<void> NativeMenus::popup_menu(const std::string& window, const fw::Menu& menu, double x, double y,
                                         std::function<void(const std::string& item_id)> chosen) {
  if (!lookup_) return std::unexpected(std::string("menus are not available"));
  auto target = lookup_(window);
  if (!target) return std::unexpected(target.error());
  auto owner_window = owner();
  if (!owner_window) return std::unexpected(owner_window.error());
  POINT origin{0, 0};
  if (!::ClientToScreen(*target, &origin)) return std::unexpected("Cannot place the menu: " + PlatformError::last_error().to_string());
  const POINT at = menu_screen_point(origin, window_dpi(*target), x, y);

  HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return std::unexpected("Cannot create the menu: " + PlatformError::last_error().to_string());
  std::vector<std::string> ids;
  for (const auto& item : menu.items) {
    BOOL added = FALSE;
    if (item.separator) {
      added = ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    } else {
      // The id is stored first, so the command number is its position plus one. Numbers start at 1
      // because TrackPopupMenuEx returns 0 for no choice; separators take no number.
      ids.push_back(item.id);
      added = ::AppendMenuW(popup, MF_STRING | (item.enabled ? 0u : MF_GRAYED), ids.size(), widen(item.text).c_str());
    }
    if (!added) {
      // Captured before DestroyMenu, which may replace the thread's last error.
      const auto error = PlatformError::last_error();
      ::DestroyMenu(popup);
      return std::unexpected("Cannot create the menu: " + error.to_string());
    }
  }
  ::SetForegroundWindow(*owner_window);
  ::SetLastError(ERROR_SUCCESS);
  // With TPM_RETURNCMD a result of 0 means either a dismissed menu or a failure. The last error is
  // cleared beforehand so that the two can be told apart.
  const auto command = static_cast<UINT>(::TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN,
                                                            at.x, at.y, *owner_window, nullptr));
  const DWORD error = ::GetLastError();
  ::PostMessageW(*owner_window, WM_NULL, 0, 0);
  ::DestroyMenu(popup);
  if (command == 0 && error != ERROR_SUCCESS) return std::unexpected("Cannot show the menu: " + PlatformError::os_error(error).to_string());
  if (command >= 1 && command <= ids.size() && chosen) chosen(ids[command - 1]);
  return {};
}

void bind_native_menus(NativeMenus& menus, fw::App& app) {
  fw::App* a = &app;
  menus.bind([a](const std::string& label) -> fw::Result<HWND> {
    auto handle = a->backend().native_window(label);
    if (!handle) return std::unexpected(handle.error());
    return static_cast<HWND>(*handle);
  });
}

}  // namespace brinkmoor::shell
