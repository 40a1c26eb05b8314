#pragma once

// Native pop-up menus over the shell's windows (TrackPopupMenuEx), owned by a hidden window of
// the main thread since the browser's windows belong to another process. The tray icon is the
// shell's own, so this facility sets none.

#include <windows.h>

#include <functional>
#include <string>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

class NativeMenus final : public fw::ShellSurfaces {
 public:
  using WindowLookup = std::function<fw::Result<HWND>(const std::string& label)>;
  // Called with the menu window once the menu has opened (tests close it again).
  using OpenedHook = std::function<void(HWND owner)>;

  ~NativeMenus() override;
  void bind(WindowLookup lookup) { lookup_ = std::move(lookup); }
  void on_opened(OpenedHook hook) { opened_ = std::move(hook); }

  fw::Result<void> set_tray(const fw::TrayConfig&) override {
    return std::unexpected(std::string("the shell's tray icon is not a framework tray"));
  }
  void remove_tray() override {}
  // On the main thread; returns once the menu has closed, after calling `chosen` for a choice.
  fw::Result<void> popup_menu(const std::string& window, const fw::Menu& menu, double x, double y,
                              std::function<void(const std::string& item_id)> chosen) override;

 private:
  static LRESULT CALLBACK owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  fw::Result<HWND> owner();

  WindowLookup lookup_;
  OpenedHook opened_;
  HWND owner_ = nullptr;
};

// The screen point of a logical point (device-independent pixels) of a window's client area.
POINT menu_screen_point(POINT client_origin, UINT dpi, double x, double y);

// Finds the windows of `app` through its backend.
void bind_native_menus(NativeMenus& menus, fw::App& app);

}  // namespace brinkmoor::shell
