#pragma once

// The notification-area icon: its image, tooltip, menu in English or Chinese, the events of the
// icon and the menu, and balloon notifications (the shell's stand-in for toasts), whose click
// maps to the last balloon's extra data.

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/src/core/notifications.h"
#include "platform/handle.h"

namespace brinkmoor::shell {

enum class TrayLanguage { English, Chinese };
// Chinese when the locale is at least two characters and begins with "zh".
TrayLanguage tray_language_for_locale(std::string_view locale);

struct TrayMenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // items only
  std::string label;
  std::vector<TrayMenuEntry> children;  // the submenu's items
};
std::vector<TrayMenuEntry> tray_menu(TrayLanguage language);

enum class TrayIconEvent { LeftButtonUp, RightClick, DoubleClick, Other };

// The message the icon sends to its window; lParam carries the mouse or balloon event.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 0x42;
inline constexpr UINT kTrayIconId = 1;

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  // Called for the left-button release (show the window); the menu opens on its own.
  std::function<void(TrayIconEvent event)> on_icon;
  std::function<void(const NotificationClick& click)> on_balloon_click;
  // Called when the popup menu has opened, with it (tests close it again).
  std::function<void(HMENU menu)> on_menu_opened;
};

class TrayIcon {
 public:
  // Builds the menu and the icon on the calling thread, which must pump its messages.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(std::string_view locale, TrayHandlers handlers);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The window that receives the icon's callback messages.
  [[nodiscard]] HWND window() const { return window_; }
  [[nodiscard]] HMENU menu() const { return menu_; }
  [[nodiscard]] TrayLanguage language() const { return language_; }
  // The item id of a menu command.
  [[nodiscard]] std::optional<std::string> command_id(UINT command) const;

  // Shows a balloon with the notification's texts; its click reports the content's extra data.
  std::expected<void, std::string> show_balloon(const NotificationContent& content);

 private:
  TrayIcon() = default;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void open_menu();

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  UniqueIcon icon_;
  TrayLanguage language_ = TrayLanguage::English;
  TrayHandlers handlers_;
  std::vector<std::string> command_ids_;  // menu command n is command_ids_[n - 1]
  std::optional<NotificationClick> last_balloon_;
  UINT taskbar_created_ = 0;
  bool added_ = false;
};

// Decodes a PNG into an icon with its alpha (WIC).
std::expected<UniqueIcon, std::string> icon_from_png(std::span<const unsigned char> png);

}  // namespace brinkmoor::shell
