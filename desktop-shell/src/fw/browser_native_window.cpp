// The windows' native handles: a target's HWND found and styled, child views kept over their
// parent, moves followed.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include <atomic>
#include <cmath>
#include <string_view>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shell::fw {

void hwnd_make_child_view(HWND hwnd, HWND owner) {
  // Clears the caption and sizing border but keeps the remaining style bits.
  LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  ::SetWindowLongPtrW(hwnd, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME)) | WS_POPUP);
  // A tool window stays off the taskbar, while the app-window bit would force it on, so one is set
  // and the other cleared.
  LONG_PTR ex = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, (ex | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW));
  // For a top-level window this index sets the owner, not a parent: Windows then keeps the window
  // above its owner and hides it when the owner is minimized.
  if (owner) ::SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
}

Result<PhysicalPosition> hwnd_outer_position(HWND hwnd) {
  RECT r;
  if (!::GetWindowRect(hwnd, &r)) return std::unexpected(windows_error_message(::GetLastError()));
  return PhysicalPosition{r.left, r.top};
}

// Excludes the frame and title bar, unlike the position above, which is that of the outer
// rectangle.
Result<PhysicalSize> hwnd_client_size(HWND hwnd) {
  RECT r;
  if (!::GetClientRect(hwnd, &r)) return std::unexpected(windows_error_message(::GetLastError()));
  return PhysicalSize{static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)};
}

Result<void> hwnd_set_outer_position(HWND hwnd, PhysicalPosition position) {
  if (!::SetWindowPos(hwnd, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
    return std::unexpected(windows_error_message(::GetLastError()));
  return {};
}

// Windows sizes the outer rectangle, so the wanted client size is first grown by the frame the
// current styles imply. If the frame adds 8 pixels at the sides and bottom and 31 on top, 800 x
// 600 becomes (-8, -31, 808, 608), an outer size of 816 x 639.
Result<void> hwnd_set_client_size(HWND hwnd, PhysicalSize size) {
  RECT frame{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
  const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  if (!::AdjustWindowRectEx(&frame, style, FALSE, ex_style)) return std::unexpected(windows_error_message(::GetLastError()));
  if (!::SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
    return std::unexpected(windows_error_message(::GetLastError()));
  return {};
}

namespace {
// A missing or unreadable setting counts as light.
bool system_prefers_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}
}  // namespace

void hwnd_set_theme(HWND hwnd, std::optional<Theme> theme) {
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  // Resolved once, on the first call, and kept for the life of the process. If the library or the
  // function is missing, theming quietly does nothing.
  static const auto set_attribute = [] {
    HMODULE dwm = ::LoadLibraryW(L"dwmapi.dll");
    return dwm ? reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")))
               : nullptr;
  }();
  if (!set_attribute) return;
  constexpr DWORD kUseImmersiveDarkMode = 20;
  // The system's setting is read at the time of the call; following a later change takes another
  // call.
  const BOOL dark = theme ? *theme == Theme::Dark : system_prefers_dark();
  set_attribute(hwnd, kUseImmersiveDarkMode, &dark, sizeof dark);
}

Result<void> BrowserBackend::set_resizable(const std::string& label, bool resizable) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) {
    LONG_PTR style = ::GetWindowLongPtrW(view->hwnd, GWL_STYLE);
    style = resizable ? (style | WS_THICKFRAME) : (style & ~static_cast<LONG_PTR>(WS_THICKFRAME));
    ::SetWindowLongPtrW(view->hwnd, GWL_STYLE, style);
  }
  return {};
}

Result<void*> BrowserBackend::native_window(const std::string& label) {
  // A label that belongs to a nested backend is answered there, before the lookup in this one.
  if (BrowserBackend* other = nested_owner(label)) return other->native_window(label);
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  std::lock_guard lock(mutex_);
  if (!view->hwnd) return std::unexpected("the window has no native handle");
  return static_cast<void*>(view->hwnd);
}

// With a handle, Windows is asked for the present state; without one the recorded flags have to
// do.
bool BrowserBackend::parent_hidden(const View& parent) const {
  if (parent.hwnd) return !::IsWindowVisible(parent.hwnd) || ::IsIconic(parent.hwnd);
  std::lock_guard lock(mutex_);
  return !parent.visible || parent.minimized;
}

void BrowserBackend::show_native(View& view, bool show) {
  // Shows the window without activating it, so the focus stays where it was.
  if (view.hwnd) return (void)::ShowWindow(view.hwnd, show ? SW_SHOWNOACTIVATE : SW_HIDE);
  set_window_state(view, show ? "normal" : "minimized");
  if (!show) return;
  // Without a native handle a hidden window is a minimized one; a window manager still
  // minimizing it can miss the restore, which is asked for again.
  (void)poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(1), [&] {
    // Returning false keeps the poll going: about every 100 ms, for up to a second, a window still
    // minimized is asked to restore again. Running out of time is not an error.
    if (window_state_of(view) != "minimized") return true;
    set_window_state(view, "normal");
    return false;
  });
}

// Puts a child view over its parent's client area at its rectangle (logical pixels).
void BrowserBackend::place_child(View& view) {
  auto parent = parent_view(view.parent);
  if (!parent) return;
  LogicalRect b;
  {
    // Copies the rectangle so that the lock is not held during the window calls and the protocol
    // request below.
    std::lock_guard lock(mutex_);
    b = view.child_bounds;
  }
  if (view.hwnd && parent->hwnd) {
    // Maps the client area's corner to the screen, which leaves the parent's title bar and frame
    // out of the offset.
    POINT origin{0, 0};
    ::ClientToScreen(parent->hwnd, &origin);
    const UINT dpi = ::GetDpiForWindow(parent->hwnd);
    // Logical pixels are 1/96 inch: at 144 dpi the scale is 1.5, so an x of 10 lands 15 pixels
    // from the parent's client edge. Sizes are held to at least 1 pixel, and a dpi of 0, a failed
    // query, falls back to 1.
    const double scale = dpi ? dpi / 96.0 : 1.0;
    const auto px = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
    ::SetWindowPos(view.hwnd, nullptr, origin.x + px(b.x), origin.y + px(b.y), std::max(1, px(b.width)), std::max(1, px(b.height)),
                   SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    return;
  }
  // Without native windows the browser places them: the parent's window origin plus the rectangle.
  const std::string parent_target = parent->target_id;
  // The reply comes later, so it gets copies of the target id and the rectangle and not a
  // reference to the view.
  const std::string child_target = view.target_id;
  // The parent can belong to another backend, so its bounds are asked for on that backend's
  // session, while the child's new bounds are posted from this one.
  parent_owner().session_->call("Browser.getWindowForTarget", {{"targetId", parent_target}}, {}, [this, child_target, b](Result<Json> p) {
    if (!p) return;
    const Json& pb = member(*p, "bounds");
    post_window_bounds(child_target, {{"left", pb.value("left", 0) + static_cast<int>(std::lround(b.x))},
                                      {"top", pb.value("top", 0) + static_cast<int>(std::lround(b.y))},
                                      {"width", std::max(1, static_cast<int>(std::lround(b.width)))},
                                      {"height", std::max(1, static_cast<int>(std::lround(b.height)))}});
  });
}

// One hook on the browser's process reports its windows' moves: a top-level window raises
// Moved and its child views follow it.
void BrowserBackend::follow_parent_moves(View& parent) {
  std::lock_guard lock(mutex_);
  // The hook covers the whole browser process, so a second top-level window needs no hook of its
  // own.
  if (move_hook_ || !parent.hwnd) return;
  DWORD pid = 0;
  const DWORD thread = ::GetWindowThreadProcessId(parent.hwnd, &pid);
  if (!thread) return;
  // The hook's callback gets no context pointer, so the backend is handed over here, and before
  // the hook exists, as events may follow at once.
  following_.store(this);
  // Out-of-context events are delivered on the thread that sets the hook, which needs a message
  // loop to receive them.
  move_hook_ = ::SetWinEventHook(EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_LOCATIONCHANGE, nullptr, &BrowserBackend::on_location_change,
                                 pid, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
}

void CALLBACK BrowserBackend::on_location_change(HWINEVENTHOOK, DWORD, HWND hwnd, LONG object, LONG, DWORD, DWORD) {
  BrowserBackend* self = following_.load();
  // Location changes are also raised for carets, the cursor and parts of a window; those are
  // dropped here.
  if (!self || object != OBJID_WINDOW || !hwnd) return;
  std::string parent;
  {
    // The label is copied out and the lock released before the event and the placing, since
    // `place_child` takes the same mutex.
    std::lock_guard lock(self->mutex_);
    for (auto& [label, v] : self->views_)
      if (v->hwnd == hwnd && v->parent.empty()) parent = label;
  }
  // Empty for unknown windows and for child views. Moving a child therefore does not come back
  // here as another round of placing.
  if (parent.empty()) return;
  self->events_.window_event(parent, WindowEvent{WindowEventKind::Moved});
  self->for_each_child(parent, [](BrowserBackend& owner, View& child) { owner.place_child(child); });
}

// On Windows the browser's window is handled by its HWND: the top-level window of the
// browser process whose bounds the protocol reports.
namespace {

// A window of the browser's process whose title holds `mark`, or null.
HWND hwnd_of_process_titled(DWORD pid, const std::wstring& mark) {
  // Carries the inputs and the result through the callback's LPARAM, as a lambda passed as a plain
  // function pointer cannot capture.
  struct Search {
    DWORD pid;
    const std::wstring* mark;
    HWND found = nullptr;
  } search{pid, &mark};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        // Skips windows of other processes and owned ones, such as child views already tied to
        // their parent. TRUE goes on to the next window, FALSE ends the search.
        if (owner != s->pid || ::GetWindow(hwnd, GW_OWNER)) return TRUE;
        wchar_t title[512];
        const int length = ::GetWindowTextW(hwnd, title, static_cast<int>(std::size(title)));
        // Looks for the mark inside the title, not for an equal title, because a browser can add
        // its own text to the page's.
        if (length > 0 && std::wstring_view(title, static_cast<size_t>(length)).find(*s->mark) != std::wstring_view::npos) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

// The browser's window of a target is the top-level window of the browser's process that shows
// a title unique to it, given to the blank page the target is held on; geometry would not tell
// windows apart, nor survive the browser's and the app's different DPI scaling.
void BrowserBackend::find_hwnd(View& view) {
  // Without a process id there is nothing to search by, and the backend works through the protocol
  // instead of a handle.
  if (!browser_.process_id) return;
  static std::atomic<unsigned> next_mark{0};
  // Built from the app's process id and a counter, as in "brinkmoor-window-4120-1" for the first
  // call in process 4120.
  const std::string mark = "brinkmoor-window-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++next_mark);
  // Dumping the mark as JSON yields a quoted script string. If the title cannot be set, no window
  // could match and the search is given up.
  if (auto titled = session_->call_sync("Runtime.evaluate", {{"expression", "document.title = " + Json(mark).dump()}}, view.session_id,
                                        std::chrono::seconds(5));
      !titled)
    return;
  const std::wstring wide_mark = widen(mark);
  // The title reaches the native window some time after the script has run, so the windows are
  // searched every 20 ms for up to 3 seconds. It stays null if none shows the mark.
  HWND found = nullptr;
  (void)poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(3),
                   [&] { return (found = hwnd_of_process_titled(browser_.process_id, wide_mark)) != nullptr; });
  (void)session_->call_sync("Runtime.evaluate", {{"expression", "document.title = ''"}}, view.session_id, std::chrono::seconds(5));
  // Set after the title is cleared, and possibly null, in which case the other methods take their
  // paths without a handle.
  view.hwnd = found;
  if (view.hwnd && view.parent.empty()) follow_parent_moves(view);
  if (view.hwnd && !view.config.decorations) {
    // Drops the title bar but keeps the sizing border, so the window can still be resized by its
    // edges. Windows caches frame metrics, hence the call with the frame-changed flag, which
    // applies the new style without moving or sizing the window.
    LONG_PTR style = ::GetWindowLongPtrW(view.hwnd, GWL_STYLE);
    ::SetWindowLongPtrW(view.hwnd, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_CAPTION)) | WS_THICKFRAME);
    ::SetWindowPos(view.hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  }
}

}  // namespace brinkmoor::shell::fw
