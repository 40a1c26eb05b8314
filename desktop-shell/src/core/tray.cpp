/*
 * Puts an icon in the notification area and turns its messages into handler calls.
 * TrayIcon::create builds the menu, the image and a hidden window in that order, then adds the
 * icon; window_proc finds the object through the window's user data and passes messages to handle.
 * A right click runs open_menu, which maps the chosen command number through command_ids_ back to
 * an item id for on_menu. Balloons share the same icon, and a click on one reports what
 * last_balloon_ holds.
 */
#include "desktop-shell/src/core/tray.h"

#include <shellapi.h>
#include <wincodec.h>

#include <cstring>

#include "desktop-shell/src/context/embedded_assets.h"
#include "platform/error.h"
#include "platform/icon_pixels.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

constexpr wchar_t kWindowClass[] = L"BrinkmoorShellTray";

std::string hresult_text(std::string_view context, HRESULT hr) { return std::string(context) + ": " + describe_hresult(hr); }

// Cuts the text to capacity - 1 UTF-16 units and terminates it, so capacity must be at least 1. An
// array of 128 units takes at most 127 units of text.
void copy_text(wchar_t* target, size_t capacity, std::string_view text) {
  const std::wstring wide = widen(text);
  const size_t n = std::min(wide.size(), capacity - 1);
  std::memcpy(target, wide.data(), n * sizeof(wchar_t));
  target[n] = L'\0';
}

// The texts are UTF-8, the Chinese ones written as byte escapes. The id is what on_menu receives;
// it is empty for the submenu's heading, which is not a command.
struct Labels {
  const char* id;
  const char* english;
  const char* chinese;
};

constexpr Labels kShow{"show", "Open Brinkmoor Window", "\xE6\x89\x93\xE5\xBC\x80 Brinkmoor \xE7\xAA\x97\xE5\x8F\xA3"};
constexpr Labels kOfficial{"official", "Open Official Vexal Desktop",
                           "\xE6\x89\x93\xE5\xBC\x80\xE5\xAE\x98\xE6\x96\xB9 Vexal Desktop"};
constexpr Labels kWeb{"web", "Open Web", "\xE6\x89\x93\xE5\xBC\x80 Web \xE7\xAB\xAF"};
constexpr Labels kOnboarding{"onboarding", "Open Launch Chooser",
                             "\xE6\x89\x93\xE5\xBC\x80\xE5\x90\xAF\xE5\x8A\xA8\xE5\xBC\x95\xE5\xAF\xBC\xE9\xA1\xB5"};
constexpr Labels kConnect{"connect", "Phone & Remote Access",
                          "\xE6\x89\x8B\xE6\x9C\xBA\xE4\xB8\x8E\xE8\xBF\x9C\xE7\xA8\x8B\xE8\xBF\x9E\xE6\x8E\xA5"};
constexpr Labels kSurface{"", "Default Launch Surface", "\xE9\xBB\x98\xE8\xAE\xA4\xE5\x90\xAF\xE5\x8A\xA8\xE6\x96\xB9\xE5\xBC\x8F"};
constexpr Labels kNativeDefault{"native-default", "Brinkmoor Window",
                                "\xE8\x87\xAA\xE6\x9C\x89\xE6\xA1\x8C\xE9\x9D\xA2\xE7\xAA\x97\xE5\x8F\xA3"};
constexpr Labels kOfficialDefault{"official-default", "Official Vexal Desktop",
                                  "\xE5\xAE\x98\xE6\x96\xB9 Vexal Desktop"};
constexpr Labels kAskDefault{"ask-default", "Ask Every Time",
                             "\xE6\xAF\x8F\xE6\xAC\xA1\xE5\x90\xAF\xE5\x8A\xA8\xE6\x97\xB6\xE8\xAF\xA2\xE9\x97\xAE"};
constexpr Labels kConsole{"console", "Diagnostics & Logs", "\xE8\xAF\x8A\xE6\x96\xAD\xE4\xB8\x8E\xE6\x97\xA5\xE5\xBF\x97"};
constexpr Labels kUpdate{"update", "Check for Updates", "\xE6\xA3\x80\xE6\x9F\xA5\xE6\x9B\xB4\xE6\x96\xB0"};
constexpr Labels kQuit{"quit", "Quit Brinkmoor & Stop Services",
                       "\xE5\xAE\x8C\xE5\x85\xA8\xE9\x80\x80\xE5\x87\xBA Brinkmoor"};

// Menu labels are shown by Windows with "&" as a mnemonic marker; "&&" shows one ampersand.
std::wstring menu_label(std::string_view label) {
  std::wstring out;
  for (wchar_t c : widen(label)) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

}  // namespace

// The comparison is case-sensitive and looks only at the prefix: "zh-TW" gives Chinese, "ZH" gives
// English.
TrayLanguage tray_language_for_locale(std::string_view locale) {
  return locale.size() >= 2 && locale.starts_with("zh") ? TrayLanguage::Chinese : TrayLanguage::English;
}

// The order here also sets the command numbers, because create numbers items as it walks this
// list. Separators and the submenu heading take no number, while the submenu's three items do:
// "show" is 1, "connect" is 5, the submenu holds 6 to 8, and "quit" is 11.
std::vector<TrayMenuEntry> tray_menu(TrayLanguage language) {
  const auto item = [&](const Labels& l) {
    return TrayMenuEntry{TrayMenuEntry::Kind::Item, l.id, language == TrayLanguage::Chinese ? l.chinese : l.english, {}};
  };
  const TrayMenuEntry separator{TrayMenuEntry::Kind::Separator, "", "", {}};
  TrayMenuEntry surface{TrayMenuEntry::Kind::Submenu, "",
                        language == TrayLanguage::Chinese ? kSurface.chinese : kSurface.english,
                        {item(kNativeDefault), item(kOfficialDefault), item(kAskDefault)}};
  return {item(kShow),     item(kOfficial), item(kWeb),    separator, item(kOnboarding), item(kConnect),
          surface,         separator,       item(kConsole), item(kUpdate), item(kQuit)};
}

std::expected<UniqueIcon, std::string> icon_from_png(std::span<const unsigned char> png) {
  // Declared before the COM pointers, so it is destroyed after them: interfaces have to be
  // released before their apartment is closed.
  ComApartment apartment(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.put_void());
  if (FAILED(hr)) return std::unexpected(hresult_text("Cannot create the image decoder", hr));
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(stream.put()))) return std::unexpected(hresult_text("Cannot decode the tray image", hr));
  // The stream reads the caller's bytes in place instead of copying them, so png must stay valid
  // until CopyPixels below has finished.
  if (FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())))) {
    return std::unexpected(hresult_text("Cannot decode the tray image", hr));
  }
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  // The chain stops at the first failing call, so hr holds that call's error, and no step uses a
  // pointer that an earlier step failed to fill. The converter makes every source format four
  // bytes per pixel, in blue, green, red, alpha order.
  if (FAILED(hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put())) ||
      FAILED(hr = decoder->GetFrame(0, frame.put())) || FAILED(hr = factory->CreateFormatConverter(converter.put())) ||
      FAILED(hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom))) {
    return std::unexpected(hresult_text("Cannot decode the tray image", hr));
  }
  UINT width = 0, height = 0;
  converter->GetSize(&width, &height);
  // The cast makes the whole product size_t arithmetic. A 32 x 32 image needs 32 * 32 * 4 = 4096
  // bytes, with rows of 128 bytes.
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  if (FAILED(hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(bgra.size()), bgra.data()))) {
    return std::unexpected(hresult_text("Cannot decode the tray image", hr));
  }
  UniqueIcon icon = icon_from_bgra(width, height, bgra.data());
  if (!icon) return std::unexpected("Cannot create the tray icon image: " + PlatformError::last_error().to_string());
  return icon;
}

// The object owns its handles from the first step on, so an early return destroys it and its
// destructor releases the menu, window and icon it holds by then. The window gets the object's
// address, so the object must stay where it is, which the unique_ptr ensures even when it is
// moved.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(std::string_view locale, TrayHandlers handlers) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->handlers_ = std::move(handlers);
  tray->language_ = tray_language_for_locale(locale);

  tray->menu_ = ::CreatePopupMenu();
  if (tray->menu_ == nullptr) return std::unexpected("Cannot create the tray menu: " + PlatformError::last_error().to_string());
  for (const auto& entry : tray_menu(tray->language_)) {
    BOOL ok = FALSE;
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      ok = ::AppendMenuW(tray->menu_, MF_SEPARATOR, 0, nullptr);
    } else if (entry.kind == TrayMenuEntry::Kind::Submenu) {
      HMENU sub = ::CreatePopupMenu();
      ok = sub != nullptr;
      for (const auto& child : entry.children) {
        // The id goes in before AppendMenuW so that the list's new size is the command number.
        // Numbers thus begin at 1, leaving 0 to mean that nothing was chosen.
        tray->command_ids_.push_back(child.id);
        ok = ok && ::AppendMenuW(sub, MF_STRING, tray->command_ids_.size(), menu_label(child.label).c_str());
      }
      // Once attached, the submenu belongs to menu_, and DestroyMenu on the parent destroys it
      // too.
      ok = ok && ::AppendMenuW(tray->menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), menu_label(entry.label).c_str());
    } else {
      tray->command_ids_.push_back(entry.id);
      ok = ::AppendMenuW(tray->menu_, MF_STRING, tray->command_ids_.size(), menu_label(entry.label).c_str());
    }
    if (!ok) return std::unexpected("Cannot create the tray menu: " + PlatformError::last_error().to_string());
  }

  auto icon = icon_from_png(context::tray_icon_png());
  if (!icon) return std::unexpected(icon.error());
  tray->icon_ = std::move(*icon);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TrayIcon::window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // The class is not unregistered when a TrayIcon goes away, so a later create in the same process
  // meets ERROR_CLASS_ALREADY_EXISTS and carries on with the existing class.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected("Cannot create the tray window: " + PlatformError::last_error().to_string());
  }
  // A hidden top-level window rather than a message-only one: it can own the popup menu and it
  // hears the TaskbarCreated broadcast.
  tray->window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Brinkmoor", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    wc.hInstance, tray.get());
  if (tray->window_ == nullptr) return std::unexpected("Cannot create the tray window: " + PlatformError::last_error().to_string());
  // The number of this message is assigned at run time, so handle compares it with the stored
  // value instead of using a case label. Zero means the registration failed.
  tray->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");

  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray->window_;
  data.uID = kTrayIconId;
  // With version 4 behaviour, requested below, Windows shows the standard tooltip only when
  // NIF_SHOWTIP is set along with NIF_TIP.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = tray->icon_.get();
  copy_text(data.szTip, std::size(data.szTip), "Brinkmoor");
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) return std::unexpected(std::string("Cannot add the tray icon"));
  // From here on the destructor has an icon to delete, and handle may add it again after an
  // Explorer restart.
  tray->added_ = true;
  // The version can only be set on an icon that already exists, hence after NIM_ADD. Version 4
  // puts the event in the low word of lParam, which is where handle reads it.
  data.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  return tray;
}

// Must run on the thread that called create, since DestroyWindow works only on the thread that
// owns the window. The icon is removed first because the shell identifies it by window and id. The
// image in icon_ is freed after this body, once nothing here refers to it.
TrayIcon::~TrayIcon() {
  if (added_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kTrayIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }
  // Clearing the user data first sends the messages raised during DestroyWindow to DefWindowProcW
  // and not into a half-destroyed object.
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  if (menu_ != nullptr) ::DestroyMenu(menu_);
}

// NIF_INFO alone marks just the balloon fields as valid, so the icon, tooltip and callback message
// stay as they were. Long titles and bodies are cut to the size of their arrays.
std::expected<void, std::string> TrayIcon::show_balloon(const NotificationContent& content) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kTrayIconId;
  data.uFlags = NIF_INFO;
  copy_text(data.szInfoTitle, std::size(data.szInfoTitle), content.title);
  // An empty szInfo tells the shell to remove the balloon, so a notification without a body is
  // sent as one space.
  copy_text(data.szInfo, std::size(data.szInfo), content.body.empty() ? " " : content.body);
  data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  data.hBalloonIcon = icon_.get();
  if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return std::unexpected(std::string("Cannot show the desktop notification"));
  // Set only after the shell has accepted the balloon: a failure leaves the previous click target
  // in place. A newer balloon replaces it, so a click reports the latest one shown.
  last_balloon_ = NotificationClick{content.session_id, content.room_id};
  return {};
}

LRESULT CALLBACK TrayIcon::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // lpCreateParams is the TrayIcon pointer that create passed to CreateWindowExW. window_ has to
  // be set here because that call has not returned yet, while the check below and handle already
  // depend on it. Messages that arrive before this one find no user data and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* owner = static_cast<TrayIcon*>(create->lpCreateParams);
    owner->window_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  auto* tray = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tray != nullptr && tray->window_ == hwnd) return tray->handle(message, wparam, lparam);
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT TrayIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTrayCallbackMessage) {
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
        if (handlers_.on_icon) handlers_.on_icon(TrayIconEvent::LeftButtonUp);
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        if (handlers_.on_icon) handlers_.on_icon(TrayIconEvent::RightClick);
        open_menu();
        break;
      case WM_LBUTTONDBLCLK:
        if (handlers_.on_icon) handlers_.on_icon(TrayIconEvent::DoubleClick);
        break;
      case NIN_BALLOONUSERCLICK:
        // Passes on the stored ids; before the first balloon has been shown there are none and the
        // click is dropped.
        if (last_balloon_ && handlers_.on_balloon_click) handlers_.on_balloon_click(*last_balloon_);
        break;
      default:
        break;
    }
    return 0;
  }
  // Opening the submenu sends this message too; comparing with menu_ keeps the handler to the
  // top-level popup.
  if (message == WM_INITMENUPOPUP && reinterpret_cast<HMENU>(wparam) == menu_ && handlers_.on_menu_opened) {
    handlers_.on_menu_opened(menu_);
    return 0;
  }
  // The zero test matters because WM_NULL is message 0 and open_menu posts it: after a failed
  // registration it would otherwise be taken for an Explorer restart.
  if (message == taskbar_created_ && taskbar_created_ != 0 && added_) {
    // Explorer restarted: the icon must be added again.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_.get();
    copy_text(data.szTip, std::size(data.szTip), "Brinkmoor");
    ::Shell_NotifyIconW(NIM_ADD, &data);
    return 0;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

std::optional<std::string> TrayIcon::command_id(UINT command) const {
  // Zero is what open_menu gets when the menu is dismissed. With the eleven items of tray_menu, 1
  // to 11 are valid and 11 reads command_ids_[10], "quit".
  if (command < 1 || command > command_ids_.size()) return std::nullopt;
  return command_ids_[command - 1];
}

void TrayIcon::open_menu() {
  // The window has to be in the foreground before the menu opens, or the menu would not close when
  // the user clicks elsewhere. The WM_NULL posted afterwards is the matching step that lets the
  // next menu open properly.
  POINT at{};
  ::GetCursorPos(&at);
  ::SetForegroundWindow(window_);
  // TPM_RETURNCMD makes the call return the command number instead of sending WM_COMMAND. It
  // blocks until the menu closes, and window messages are still dispatched to handle meanwhile.
  const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x,
                                                           at.y, window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  if (auto id = command_id(chosen); id && handlers_.on_menu) handlers_.on_menu(*id);
}

}  // namespace brinkmoor::shell
