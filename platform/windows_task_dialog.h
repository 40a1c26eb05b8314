#pragma once

// The unmanaged-desktop task dialog and the plain message boxes of programs without a console.
//
// Everything that puts a window on the screen goes through a DialogPresenter, so tests can
// answer the dialogs without a display.

#include <windows.h>
#include <commctrl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/scoped_override.h"

namespace brinkmoor {

enum class UnmanagedDesktopChoice {
  RestartAutomatically = 0,
  TryAgain = 1,
  Cancelled = 2,
};

inline constexpr int kRestartAutomaticallyButton = 1001;
inline constexpr int kTryAgainButton = 1002;

// The window calls behind the dialogs.
class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  // TaskDialogIndirect: the pressed button, or none when the dialog could not be shown.
  virtual std::optional<int> task_dialog(const TASKDIALOGCONFIG& config) = 0;
  // MessageBoxW without an owner: its result, 0 when the box was not shown.
  virtual int message_box(const std::wstring& text, const std::wstring& caption, UINT style) = 0;
  // GetUserDefaultLocaleName: none when the call fails.
  virtual std::optional<std::wstring> user_locale_name() = 0;
};

// The real one, on the calling thread.
DialogPresenter& system_dialog_presenter();

// Routes every dialog of this process to `presenter` for the scope's life (tests).
class ScopedDialogPresenter : public ScopedOverride<DialogPresenter> {
 public:
  explicit ScopedDialogPresenter(DialogPresenter& presenter);
};

// The texts of the dialog in one language.
struct UnmanagedDesktopTexts {
  std::wstring_view title;
  std::wstring_view main_instruction;
  std::wstring_view content;
  std::wstring_view restart_button;
  std::wstring_view try_again_button;
  std::wstring_view fallback_text;
};

// Simplified Chinese for zh-cn, zh-sg and zh-hans*, ignoring ASCII case; English otherwise.
bool is_simplified_chinese_locale(std::wstring_view locale_name);
const UnmanagedDesktopTexts& unmanaged_desktop_texts(bool simplified_chinese);

// Asks whether to restart a Vexal Desktop that runs outside brinkmoor. Never fails: when the
// task dialog cannot be shown a Yes/No message box asks instead.
UnmanagedDesktopChoice prompt_unmanaged_desktop_restart();

// MessageBoxW with the caption "brinkmoor" and no owner; the button pressed, 0 when not shown.
int show_message_box(std::string_view text, UINT style);
// show_message_box with MB_ICONERROR.
int show_error_box(std::string_view text);

}  // namespace brinkmoor
