/*
 * Waits for a process to exit while pressing OK on each message box it shows and collecting the
 * texts. Every poll checks for exit first, then looks through the top-level windows for one box of
 * that process not answered before. The list of answered windows lives for the whole wait and is
 * what keeps a box from being reported twice.
 */
#include "support/message_boxes.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::testing {
namespace {

struct Search {
  DWORD pid = 0;
  const std::vector<HWND>* answered = nullptr;  // boxes told to close that may still show
  HWND box = nullptr;
};

std::wstring window_text(HWND window) {
  wchar_t text[4096];
  const int n = ::GetWindowTextW(window, text, 4096);
  return std::wstring(text, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring class_name(HWND window) {
  wchar_t name[256];
  const int n = ::GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

BOOL CALLBACK find_box(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid || !::IsWindowVisible(window)) return TRUE;
  // #32770 is the window class of standard dialogs, message boxes included; the title narrows it
  // to this program's own.
  if (class_name(window) != L"#32770" || window_text(window) != L"brinkmoor") return TRUE;
  if (std::find(search->answered->begin(), search->answered->end(), window) != search->answered->end()) return TRUE;
  search->box = window;
  // FALSE ends the enumeration, so one poll answers one box and the next poll takes another.
  return FALSE;
}

// The box's message: the longest text of its static controls (the icon's is empty).
BOOL CALLBACK find_message(HWND child, LPARAM param) {
  auto* text = reinterpret_cast<std::wstring*>(param);
  if (class_name(child) != L"Static") return TRUE;
  std::wstring candidate = window_text(child);
  if (candidate.size() > text->size()) *text = std::move(candidate);
  return TRUE;
}

// Presses OK on a box not answered yet; its text.
std::optional<std::string> dismiss_if_shown(DWORD pid, std::vector<HWND>& answered) {
  Search search{pid, &answered, nullptr};
  ::EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
  if (search.box == nullptr) return std::nullopt;
  std::wstring text;
  ::EnumChildWindows(search.box, find_message, reinterpret_cast<LPARAM>(&text));
  ::PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // The click is posted, not sent, so the box may still be visible at the next poll and has to be
  // remembered.
  answered.push_back(search.box);
  return narrow(text);
}

}  // namespace

std::optional<uint32_t> wait_answering_message_boxes(void* process, std::chrono::milliseconds limit,
                                                     std::vector<std::string>& texts) {
  const DWORD pid = ::GetProcessId(process);
  std::vector<HWND> answered;
  const auto outcome = poll_until(std::chrono::milliseconds(50), Clock::now() + limit, [&] {
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
    if (auto text = dismiss_if_shown(pid, answered)) texts.push_back(std::move(*text));
    return false;
  });
  // Past the limit the process is ended and waited for, so it is not left running into the next
  // test.
  if (outcome != PollOutcome::Done) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace brinkmoor::testing
