/*
 * Turns the shell's association handlers for a file's extension into entries with an icon and a
 * default mark, and opens a file by finding one of those handlers again by name. Both public calls
 * check the path first, then enter a COM apartment and walk a new enumeration, so an id from an
 * earlier listing is looked up afresh and may no longer be found. Icons are either PNG files
 * embedded unchanged or icons the shell extracts, whose pixels are encoded here. The source of
 * handlers is one process-wide function object, swapped without a lock, so a swap must not overlap
 * a listing or an opening.
 */
#include "platform/windows_file_applications.h"

#include <windows.h>
#include <shellapi.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <unordered_set>

#include "platform/com_apartment.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/icon_pixels.h"
#include "platform/png.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {
namespace {

constexpr const char* kNotRegistered = "the application is not registered for this file";
constexpr uint64_t kMaxIconFileBytes = 262144;
constexpr int kIconSize = 32;
constexpr int kMaxBitmapSide = 1024;
constexpr UINT kIndirectStringUnits = 1024;
// Bounds how long an opening keeps serving messages; when it runs out, the call returns even if
// other threads still hold the thread reference.
constexpr auto kPumpLimit = std::chrono::seconds(5);

// Returned by reference so that ScopedFileHandlerEnumerator can exchange it in place. While the
// function is empty, enumerate_handlers asks the shell.
FileHandlerEnumerator& handler_enumerator() {
  static FileHandlerEnumerator enumerator;
  return enumerator;
}

HRESULT enumerate_handlers(const std::wstring& extension, IEnumAssocHandlers** out) {
  if (const auto& replaced = handler_enumerator()) return replaced(extension, out);
  return ::SHAssocEnumHandlers(extension.c_str(), ASSOC_FILTER_NONE, out);
}

PlatformError com_failure(HRESULT hr) { return PlatformError::io_other(describe_hresult(hr)); }

// Text a handler method returned, freed here; none when missing or not valid UTF-16.
std::optional<std::string> take_handler_text(HRESULT hr, wchar_t* raw) {
  // Ownership is taken before the result is checked, so a buffer that came with a failure code is
  // freed too.
  UniqueCoTaskMem<wchar_t> owned(raw);
  if (FAILED(hr) || !owned) return std::nullopt;
  auto text = narrow_strict(std::wstring_view(owned.get()));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> association_string(ASSOCSTR which, const std::wstring& extension) {
  // The first query has no buffer and only reports the needed length, so its result is not tested;
  // a size still at zero means there is no such association.
  DWORD size = 0;
  ::AssocQueryStringW(0, which, extension.c_str(), nullptr, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  if (FAILED(::AssocQueryStringW(0, which, extension.c_str(), nullptr, buffer.data(), &size))) return std::nullopt;
  // The reported size counts the terminating null, which must not stay in the string or later
  // comparisons would fail.
  buffer.resize(std::wcslen(buffer.c_str()));
  return narrow(buffer);
}

// The standard library does not count verbatim (\\?\) paths as absolute; Windows does.
bool is_absolute_path(const Path& path) {
  return path.is_absolute() || path.native().starts_with(L"\\\\?\\") || path.native().starts_with(L"\\\\.\\");
}

PlatformResult<void> require_regular_file(const Path& file) {
  if (!is_absolute_path(file)) return std::unexpected(PlatformError::invalid("an absolute file path is required"));
  // Asking for attributes only, with full sharing, works while other programs have the file open.
  // Without the backup flag a directory could not be opened at all and would yield a system error
  // in place of the clear message below.
  UniqueHandle handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::unexpected(PlatformError::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(PlatformError::last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(PlatformError::invalid("a regular file is required"));
  }
  return {};
}

std::wstring_view trim_icon_location(std::wstring_view text) {
  // Blanks go first and quotes second, so blanks outside the quotes are dropped while those inside
  // stay: a quoted path with a space before and after it comes out bare, with its inner spaces
  // intact.
  const auto is_space = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r') || ::iswspace(c); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == L'"') text.remove_prefix(1);
  while (!text.empty() && text.back() == L'"') text.remove_suffix(1);
  return text;
}

bool has_png_extension(std::wstring_view location) {
  const size_t slash = location.find_last_of(L"\\/");
  const size_t dot = location.rfind(L'.');
  // A dot before the last separator belongs to a folder: in C:\icons.png\app the dot comes before
  // the final backslash, so the path has no extension.
  if (dot == std::wstring_view::npos || (slash != std::wstring_view::npos && dot < slash)) return false;
  const std::wstring_view ext = location.substr(dot + 1);
  return ext.size() == 3 && ascii_iequals(narrow(ext), "png");
}

std::optional<std::string> png_file_data_url(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > kMaxIconFileBytes) return std::nullopt;

  // One byte more than the limit tells a file that grew since its size was read.
  std::vector<uint8_t> bytes(kMaxIconFileBytes + 1);
  size_t total = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the end of the file or
  // until the buffer, limit plus one, is full.
  while (total < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &got, nullptr)) {
      return std::nullopt;
    }
    if (got == 0) break;
    total += got;
  }
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The extension alone is not enough: the content must begin with the eight-byte PNG signature,
  // since the bytes are passed on without being decoded.
  if (total < 8 || total > kMaxIconFileBytes || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return std::nullopt;
  }
  bytes.resize(total);
  return png_data_url(bytes);
}

std::optional<std::string> extracted_icon_data_url(const std::wstring& location, int index) {
  UniqueIcon icon;
  // The shell answers S_FALSE when it finds no icon, which a plain success test would let through,
  // hence the comparison with S_OK. A negative index names a resource id instead of a position.
  const HRESULT hr = ::SHDefExtractIconW(location.c_str(), index, 0, icon.put(), nullptr, kIconSize);
  if (hr != S_OK || !icon) return std::nullopt;

  const auto pixels = icon_rgba_pixels(icon.get(), kMaxBitmapSide);
  if (!pixels) return std::nullopt;
  return png_data_url(encode_png_rgba(pixels->width, pixels->height, pixels->rgba));
}

std::optional<std::string> handler_icon(IAssocHandler& handler, const std::string& id) {
  wchar_t* raw = nullptr;
  int index = 0;
  const HRESULT hr = handler.GetIconLocation(&raw, &index);
  const auto location_text = take_handler_text(hr, raw);
  // Without a location of its own, the handler's id is tried as the file that holds the icon.
  if (!location_text || location_text->empty()) return handler_icon_png(widen(id), 0);

  std::wstring location = expand_environment_references(widen(*location_text));
  // A location of the form @{...} is an indirect reference that the shell resolves to text. If
  // that fails, the reference is kept and tried as it stands.
  if (location.size() >= 2 && location.starts_with(L"@{") && location.ends_with(L"}")) {
    std::wstring resolved(kIndirectStringUnits, L'\0');
    if (SUCCEEDED(::SHLoadIndirectString(location.c_str(), resolved.data(), kIndirectStringUnits, nullptr))) {
      resolved.resize(std::wcslen(resolved.c_str()));
      location = std::move(resolved);
    }
  }
  if (auto icon = handler_icon_png(location, index)) return icon;
  // The second attempt with the id is skipped when the location already was the id, whatever its
  // index.
  if (!ascii_iequals(narrow(location), id)) return handler_icon_png(widen(id), 0);
  return std::nullopt;
}

PlatformResult<std::vector<FileApplicationEntry>> enumerate_file_handlers(const Path& file) {
  std::vector<FileApplicationEntry> entries;
  const auto extension = file_extension_for_handlers(file);
  // A file without a usable extension has an empty list, not an error; opening such a file does
  // fail.
  if (!extension) return entries;

  // Declared before the COM pointers so that it is destroyed after them; they must be released
  // while the apartment still exists.
  auto apartment = enter_sta_apartment("cannot initialize COM for the file's applications");
  if (!apartment) return std::unexpected(PlatformError::io_other(std::string(apartment.error().text())));

  // The executable and the application id are compared with handler ids, while the friendly name
  // serves only as the fallback after the loop.
  const auto executable = association_string(ASSOCSTR_EXECUTABLE, *extension);
  const auto app_id = association_string(ASSOCSTR_APPID, *extension);
  const auto friendly = association_string(ASSOCSTR_FRIENDLYAPPNAME, *extension);

  ComPtr<IEnumAssocHandlers> handlers;
  if (const HRESULT hr = enumerate_handlers(*extension, handlers.put()); FAILED(hr)) {
    return std::unexpected(com_failure(hr));
  }
  std::unordered_set<std::wstring> seen;
  while (handlers) {
    ComPtr<IAssocHandler> handler;
    ULONG fetched = 0;
    if (const HRESULT hr = handlers->Next(1, handler.put(), &fetched); FAILED(hr)) {
      return std::unexpected(com_failure(hr));
    }
    // The end of the enumeration comes as S_FALSE, not as a failure, so the count and the pointer
    // tell it.
    if (!handler || fetched != 1) break;

    wchar_t* raw = nullptr;
    HRESULT hr = handler->GetName(&raw);
    const auto id = take_handler_text(hr, raw);
    // A handler without a readable name is left out, because open_file_with_application could not
    // address it.
    if (!id || id->empty()) continue;
    // The first handler of a name wins, and later ones differing only in case are dropped before
    // any icon work is done for them.
    if (!seen.insert(to_lower(widen(*id))).second) continue;

    raw = nullptr;
    hr = handler->GetUIName(&raw);
    const auto display_name = take_handler_text(hr, raw);

    FileApplicationEntry entry;
    entry.id = *id;
    entry.is_default = (executable && ascii_iequals(*id, *executable)) || (app_id && ascii_iequals(*id, *app_id));
    entry.icon = handler_icon(*handler.get(), *id);
    entry.name = display_name && !display_name->empty() ? *display_name : *id;
    entries.push_back(std::move(entry));
  }

  const bool has_default = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_default; });
  // The display name decides only when no id matched. It is weaker evidence, as different
  // applications can share one.
  if (friendly && !friendly->empty() && !has_default) {
    FileApplicationEntry* match = nullptr;
    size_t matches = 0;
    for (auto& entry : entries) {
      if (ascii_iequals(entry.name, *friendly)) {
        match = &entry;
        ++matches;
      }
    }
    // Only a unique match counts: if two entries are both called Editor, matches is 2 and neither
    // becomes the default.
    if (matches == 1) match->is_default = true;
  }
  return entries;
}

// Finds the handler named `id` and invokes it on the file; false when none has that name.
PlatformResult<bool> find_and_invoke_handler(const std::wstring& extension, const std::wstring& shell_path,
                                             std::string_view id) {
  ComPtr<IEnumAssocHandlers> handlers;
  if (const HRESULT hr = enumerate_handlers(extension, handlers.put()); FAILED(hr)) {
    return std::unexpected(com_failure(hr));
  }
  while (handlers) {
    ComPtr<IAssocHandler> handler;
    ULONG fetched = 0;
    if (const HRESULT hr = handlers->Next(1, handler.put(), &fetched); FAILED(hr)) {
      return std::unexpected(com_failure(hr));
    }
    if (!handler || fetched != 1) return false;

    wchar_t* raw = nullptr;
    const HRESULT name_hr = handler->GetName(&raw);
    const auto name = take_handler_text(name_hr, raw);
    // Stops at the first match, which agrees with the listing, where the first handler of a name
    // is the one kept.
    if (!name || !ascii_iequals(*name, id)) continue;

    // A handler is invoked on a data object, so the path becomes a shell item that is then asked
    // for one.
    ComPtr<IShellItem> item;
    HRESULT hr = ::SHCreateItemFromParsingName(shell_path.c_str(), nullptr, __uuidof(IShellItem), item.put_void());
    if (FAILED(hr)) return std::unexpected(com_failure(hr));
    ComPtr<IDataObject> data;
    hr = item->BindToHandler(nullptr, BHID_DataObject, __uuidof(IDataObject), data.put_void());
    if (FAILED(hr)) return std::unexpected(com_failure(hr));
    hr = handler->Invoke(data.get());
    if (FAILED(hr)) return std::unexpected(com_failure(hr));
    return true;
  }
  return false;
}

// Exchanging zero for zero leaves the value unchanged and gives an atomic read, needed because
// other threads may release their references at the same time.
LONG read_counter(LONG* counter) { return ::InterlockedCompareExchange(counter, 0, 0); }

PlatformResult<void> invoke_file_handler(const Path& file, std::string_view id) {
  const auto extension = file_extension_for_handlers(file);
  if (!extension) return std::unexpected(PlatformError::invalid(kNotRegistered));

  auto apartment = enter_sta_apartment("cannot initialize COM for the file's applications");
  if (!apartment) return std::unexpected(PlatformError::io_other(std::string(apartment.error().text())));
  const std::wstring shell_path = simplify_verbatim_path(file.native());

  // The shell may hand the work to other threads that keep this one referenced; the thread must
  // keep serving its messages until they let go. The counter may outlive this call.
  auto* counter = new LONG(0);
  ComPtr<IUnknown> thread_ref;
  if (const HRESULT hr = ::SHCreateThreadRef(counter, thread_ref.put()); FAILED(hr)) {
    // A count above zero would mean that something still refers to the counter, so it is freed
    // only at zero.
    if (read_counter(counter) == 0) delete counter;
    return std::unexpected(com_failure(hr));
  }
  LONG noted = 0;
  if (thread_ref) {
    ::SHSetThreadRef(thread_ref.get());
    ::SHSetInstanceExplorer(thread_ref.get());
    // The baseline, taken after this thread has set its own references. A higher count later means
    // that somebody else holds one: with a baseline of 1 and a count of 3 after the call, messages
    // are served until it is back at 1.
    noted = read_counter(counter);
  }

  const auto invoked = find_and_invoke_handler(*extension, shell_path, id);

  // Tests that the search ran without error, not that a handler was found; after a failure there
  // is no waiting.
  if (invoked && thread_ref && read_counter(counter) > noted) {
    // GetMessageW blocks until a message arrives. The 10 ms timer guarantees one, so the count and
    // the deadline are checked regularly; without a timer the wait is skipped, as it could last
    // past the deadline.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, nullptr);
    if (timer != 0) {
      const auto deadline = Clock::now() + kPumpLimit;
      while (read_counter(counter) > noted && Clock::now() < deadline) {
        MSG msg;
        // Zero stands for WM_QUIT and -1 for an error; either ends the wait early.
        if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      ::KillTimer(nullptr, timer);
    }
  }

  // The references are withdrawn from the thread before the pointer is released, so that nobody
  // can pick up one that is already gone.
  if (thread_ref) {
    ::SHSetInstanceExplorer(nullptr);
    ::SHSetThreadRef(nullptr);
    thread_ref.reset();
  }
  // If another thread still holds a reference, it will write to the counter on release, so the
  // memory has to stay allocated.
  if (read_counter(counter) == 0) delete counter;

  if (!invoked) return std::unexpected(invoked.error());
  if (!*invoked) return std::unexpected(PlatformError::invalid(kNotRegistered));
  return {};
}

}  // namespace

std::optional<std::wstring> file_extension_for_handlers(const Path& file) {
  const std::wstring name = file.filename().native();
  const size_t dot = name.rfind(L'.');
  // For archive.tar.gz the last dot counts and the result is .gz, while .profile, whose only dot
  // is at position 0, has none.
  if (dot == std::wstring::npos || dot == 0) return std::nullopt;
  const std::wstring_view ext = std::wstring_view(name).substr(dot + 1);
  if (!is_valid_utf16(ext)) return std::nullopt;
  return L"." + std::wstring(ext);
}

std::wstring expand_environment_references(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Percent signs are paired from left to right, and inserted values are not scanned again. In
    // 100%x%TEMP% the first pair encloses x; if x is unset, %x% is copied as it is and the scan
    // resumes at TEMP%, whose single sign has no partner, so TEMP is not expanded.
    const size_t open = text.find(L'%', i);
    if (open == std::wstring_view::npos) break;
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::wstring_view name = text.substr(open + 1, close - open - 1);
    // Two adjacent percent signs enclose an empty name, which is not looked up, so both signs stay
    // in the text.
    const auto value = name.empty() ? std::nullopt : get_env(name);
    if (value && is_valid_utf16(*value)) {
      out += *value;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  // Adds what follows the last complete pair, including a percent sign left without a partner.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::optional<std::string> handler_icon_png(std::wstring_view location, int index) {
  const std::wstring path(trim_icon_location(location));
  if (path.empty()) return std::nullopt;
  // The extension settles the route: a .png path that cannot be read gives no icon and is not
  // handed to the extractor.
  if (has_png_extension(path)) return png_file_data_url(path);
  return extracted_icon_data_url(path, index);
}

PlatformResult<std::vector<FileApplicationEntry>> list_file_applications(const Path& file) {
  if (auto ok = require_regular_file(file); !ok) return std::unexpected(ok.error());
  return enumerate_file_handlers(file);
}

PlatformResult<void> open_file_with_application(const Path& file, std::string_view id) {
  if (auto ok = require_regular_file(file); !ok) return std::unexpected(ok.error());
  if (id.empty()) return std::unexpected(PlatformError::invalid("an application identifier is required"));
  return invoke_file_handler(file, id);
}

// Keeps the replaced function so that nested replacements can unwind; the objects must be
// destroyed in reverse order of creation, or an older function comes back too early.
ScopedFileHandlerEnumerator::ScopedFileHandlerEnumerator(FileHandlerEnumerator enumerator)
    : previous_(std::exchange(handler_enumerator(), std::move(enumerator))) {}

ScopedFileHandlerEnumerator::~ScopedFileHandlerEnumerator() { handler_enumerator() = std::move(previous_); }

}  // namespace brinkmoor
