#include "platform/windows_desktop/taskbar_shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/com_apartment.h"
#include "platform/command_line.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor {

namespace {

constexpr std::wstring_view kStartProgramName = L"brinkmoor-start.exe";
constexpr std::string_view kStartProgramNameUtf8 = "brinkmoor-start.exe";
constexpr std::string_view kLauncherNameUtf8 = "brinkmoor.exe";
constexpr std::wstring_view kStagedName = L"staged.lnk";
constexpr std::wstring_view kIconName = L"desktop.ico";
constexpr std::wstring_view kOwnerName = L"owner";
constexpr std::wstring_view kStartMenuArgument = L"--start-menu";
constexpr std::string_view kShellLinkContext = "cannot create Desktop taskbar shortcut";
constexpr uint64_t kOwnerRecordLimit = 1 << 20;

// System.AppUserModel.* share one format id.
constexpr GUID kAppUserModelFormat = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr PROPERTYKEY kExcludeFromShowInNewInstall = {kAppUserModelFormat, 8};
constexpr PROPERTYKEY kAppUserModelIdKey = {kAppUserModelFormat, 5};

std::atomic<TaskbarShortcutObserver*> g_observer{nullptr};

std::string shown(const Path& path) { return narrow(path.native()); }

PlatformError refusal(const TaskbarShortcutPaths& paths) {
  return PlatformError::invalid(std::string(kUnmanagedShortcutRefusal) + shown(paths.shortcut));
}

PlatformResult<bool> path_exists(const Path& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(PlatformError::os_error(error));
}

PlatformResult<std::string> read_whole_file(const Path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(PlatformError::last_error());
  std::string bytes;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<size_t>(size.QuadPart));
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
    if (read == 0) return bytes;
    bytes.append(chunk.data(), read);
  }
}

UniqueHandle open_for_write(const Path& path, DWORD disposition) {
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Creates or truncates the file and writes the bytes.
PlatformResult<void> write_whole_file(const Path& path, std::string_view bytes) {
  UniqueHandle file = open_for_write(path, CREATE_ALWAYS);
  if (!file) return std::unexpected(PlatformError::last_error());
  return write_all(file.get(), bytes);
}

std::string digest_text(const Sha256Digest& digest) { return "sha256:" + hex_lower(digest); }

PlatformResult<std::string> file_digest(const Path& path) {
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected(digest.error());
  return digest_text(*digest);
}

PlatformResult<std::string> bytes_digest(std::string_view bytes) {
  auto digest = sha256(bytes);
  if (!digest) return std::unexpected(digest.error());
  return digest_text(*digest);
}

std::optional<std::string> current_npm_line(const TaskbarShortcutPaths& paths) {
  if (!paths.npm) return std::nullopt;
  return "npm:" + shown(paths.npm->node) + "\t" + shown(paths.npm->wrapper);
}

std::string owner_record_text(const TaskbarShortcutPaths& paths, std::string_view shortcut_digest,
                              std::string_view icon_digest) {
  std::string text = shown(paths.target) + "\n" + shown(paths.shortcut) + "\n" + std::string(shortcut_digest) + "\n" +
                     std::string(icon_digest);
  if (auto npm = current_npm_line(paths)) text += "\n" + *npm;
  return text;
}

std::vector<std::string> split_record_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A path's components, with `\` and `/` alike and empty and "." components dropped.
struct PathParts {
  bool rooted = false;
  std::vector<std::string_view> parts;

  [[nodiscard]] bool has_folder() const { return rooted || parts.size() > 1; }
  [[nodiscard]] PathParts folder() const {
    PathParts out{rooted, parts};
    if (!out.parts.empty()) out.parts.pop_back();
    return out;
  }
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts split_path_text(std::string_view text) {
  PathParts out;
  out.rooted = !text.empty() && (text.front() == '\\' || text.front() == '/');
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

// Whether a recorded target is the current one, or a launcher or start program beside it.
// Returns none when the record names something else.
std::optional<bool> recorded_target_moved(std::string_view recorded, const std::string& current_text) {
  const PathParts record = split_path_text(recorded);
  const PathParts current = split_path_text(current_text);
  if (record.parts.empty()) return std::nullopt;
  if (record == current) return false;
  const bool same_folder = record.has_folder() == current.has_folder() &&
                           (!record.has_folder() || record.folder() == current.folder());
  const std::string_view name = record.parts.back();
  if (same_folder && (name == kStartProgramNameUtf8 || name == kLauncherNameUtf8)) return true;
  return std::nullopt;
}

void notify_shell_item(const Path& path, LONG event) {
  ::SHChangeNotify(event, SHCNF_PATHW, path.c_str(), nullptr);
  if (auto* observer = g_observer.load()) observer->shell_notified(event, path);
}

PlatformResult<void> replace_cache_file(const Path& folder, std::wstring_view name, std::string_view bytes) {
  const Path target = folder / name;
  return write_file_atomic(
      target, bytes, {.temp_path = folder / (std::wstring(name) + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp")});
}

PlatformResult<void> remove_file_if_present(const Path& path) {
  auto exists = path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists && !::DeleteFileW(path.c_str())) return std::unexpected(PlatformError::last_error());
  return {};
}

PlatformResult<void> clear_shortcut_cache(const Path& cache) {
  for (const std::wstring_view name : {kStagedName, kIconName}) {
    if (auto removed = remove_file_if_present(cache / name); !removed) return removed;
  }

  WIN32_FIND_DATAW entry{};
  UniqueFindHandle find(::FindFirstFileW((cache / L"*").c_str(), &entry));
  if (!find) return std::unexpected(PlatformError::last_error());
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L".." && name != kOwnerName) {
      return std::unexpected(PlatformError::os_error(ERROR_DIR_NOT_EMPTY));
    }
    if (!::FindNextFileW(find.get(), &entry)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return std::unexpected(PlatformError::os_error(error));
    }
  }
  find.reset();

  if (auto removed = remove_file_if_present(cache / kOwnerName); !removed) return removed;
  if (!::RemoveDirectoryW(cache.c_str())) return std::unexpected(PlatformError::last_error());
  return {};
}

// Wine saves a relative path without its header flag, so every later string of the link is read
// one slot off (the working folder as the icon, and so on); there the link goes without it.
bool shell_link_drops_relative_path_flag() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

PlatformResult<void> save_shell_link(const TaskbarShortcutPaths& paths, const Path& working_directory,
                                     const Path& staged) {
  const auto fail = [](HRESULT hr) { return std::unexpected(PlatformError::invalid_hresult(kShellLinkContext, hr)); };

  Path program = paths.target;
  std::optional<std::wstring> arguments;
  if (paths.npm) {
    program = paths.npm->node;
    const std::wstring words[] = {paths.npm->wrapper.native(), std::wstring(kStartMenuArgument)};
    arguments = join_command_line(words);
  } else if (paths.target.filename().native() != kStartProgramName) {
    arguments = std::wstring(kStartMenuArgument);
  }
  const Path icon = paths.cache / kIconName;

  ComPtr<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IShellLinkW),
                                  link.put_void());
  if (FAILED(hr)) return fail(hr);
  if (!link) return fail(E_POINTER);
  if (hr = link->SetPath(program.c_str()); FAILED(hr)) return fail(hr);
  if (arguments) {
    if (hr = link->SetArguments(arguments->c_str()); FAILED(hr)) return fail(hr);
  }
  // The one Wine branch: Windows keeps a relative path so a moved shortcut still resolves; Wine
  // writes it without its header flag and every later string would be read one slot off, so
  // there the link goes without it and keeps only the absolute target.
  if (!shell_link_drops_relative_path_flag()) {
    if (hr = link->SetRelativePath(paths.shortcut.c_str(), 0); FAILED(hr)) return fail(hr);
  }
  if (hr = link->SetWorkingDirectory(working_directory.c_str()); FAILED(hr)) return fail(hr);
  if (hr = link->SetIconLocation(icon.c_str(), 0); FAILED(hr)) return fail(hr);

  ComPtr<IPropertyStore> store;
  if (hr = link->QueryInterface(__uuidof(IPropertyStore), store.put_void()); FAILED(hr)) return fail(hr);
  if (!store) return fail(E_NOINTERFACE);
  std::wstring app_id(kTaskbarAppUserModelId);
  PROPVARIANT exclude{};
  exclude.vt = VT_BOOL;
  exclude.boolVal = VARIANT_TRUE;
  PROPVARIANT id{};
  id.vt = VT_LPWSTR;
  id.pwszVal = app_id.data();
  if (hr = store->SetValue(kExcludeFromShowInNewInstall, exclude); FAILED(hr)) return fail(hr);
  if (hr = store->SetValue(kAppUserModelIdKey, id); FAILED(hr)) return fail(hr);
  if (hr = store->Commit(); FAILED(hr)) return fail(hr);
  if (auto* observer = g_observer.load()) {
    const ShortcutPropertyWrite writes[] = {{kExcludeFromShowInNewInstall, true},
                                            {kAppUserModelIdKey, app_id}};
    observer->properties_committed(writes);
  }
  store.reset();

  ComPtr<IPersistFile> file;
  if (hr = link->QueryInterface(__uuidof(IPersistFile), file.put_void()); FAILED(hr)) return fail(hr);
  if (!file) return fail(E_NOINTERFACE);
  if (hr = file->Save(staged.c_str(), TRUE); FAILED(hr)) return fail(hr);
  return {};
}

PlatformResult<void> write_shortcut_file(const TaskbarShortcutPaths& paths, std::string_view icon_bytes,
                                         const Path& staged) {
  const Path icon = paths.cache / kIconName;
  if (auto written = write_whole_file(icon, icon_bytes); !written) return written;

  const Path folder = paths.target.parent_path();
  if (folder.empty()) return std::unexpected(PlatformError::invalid("Invalid brinkmoor installation directory"));
  const Path working_directory = folder.has_relative_path() ? folder.parent_path() : folder;

  {
    auto apartment = enter_sta_apartment("cannot initialize COM for the taskbar shortcut");
    if (!apartment) return std::unexpected(apartment.error());
    if (auto saved = save_shell_link(paths, working_directory, staged); !saved) return saved;
  }

  auto shortcut_digest = file_digest(staged);
  if (!shortcut_digest) return std::unexpected(shortcut_digest.error());
  auto icon_digest = file_digest(icon);
  if (!icon_digest) return std::unexpected(icon_digest.error());
  const std::string record = owner_record_text(paths, *shortcut_digest, *icon_digest);
  if (auto written = write_whole_file(paths.cache / kOwnerName, record); !written) return written;

  auto bytes = read_whole_file(staged);
  if (!bytes) return std::unexpected(bytes.error());
  // Created new only: a shortcut that appeared meanwhile is someone else's.
  return write_new_file(paths.shortcut, *bytes);
}

PlatformResult<void> install_staged_shortcut(const TaskbarShortcutPaths& paths, std::string_view icon_bytes) {
  if (auto removed = remove_taskbar_shortcut(paths); !removed) return std::unexpected(removed.error());
  if (auto made = create_folders(paths.shortcut.parent_path()); !made) return made;
  if (auto made = create_folders(paths.cache.parent_path()); !made) return made;
  if (!::CreateDirectoryW(paths.cache.c_str(), nullptr)) return std::unexpected(PlatformError::last_error());

  const Path staged = paths.cache / kStagedName;
  auto written = write_shortcut_file(paths, icon_bytes, staged);
  if (!written) {
    (void)clear_shortcut_cache(paths.cache);
    return written;
  }
  ::DeleteFileW(staged.c_str());
  notify_shell_item(paths.shortcut, SHCNE_CREATE);
  return {};
}

}  // namespace

PlatformResult<TaskbarShortcutPaths> taskbar_shortcut_paths(const Path& start_menu_programs, const Path& launcher,
                                                            std::optional<NpmShortcutTarget> npm) {
  const auto local = get_env(L"LOCALAPPDATA");
  if (!local || !Path(*local).is_absolute()) {
    return std::unexpected(PlatformError::invalid("LOCALAPPDATA is unavailable"));
  }
  const Path simplified = simplify_verbatim_path(launcher.native());
  const Path start_program = Path(simplified).replace_filename(kStartProgramName);

  TaskbarShortcutPaths paths;
  paths.shortcut = start_menu_programs / kTaskbarShortcutName;
  paths.cache = Path(*local) / L"brinkmoor" / L"desktop-taskbar";
  if (is_existing_file(start_program)) {
    paths.target = start_program;
  } else {
    paths.target = simplified;
    paths.npm = std::move(npm);
  }
  return paths;
}

PlatformResult<ShortcutOwnership> check_shortcut_ownership(const TaskbarShortcutPaths& paths) {
  auto record = read_bounded_file(paths.cache / kOwnerName, {.max_bytes = kOwnerRecordLimit});
  const std::vector<std::string> lines = split_record_lines(record ? *record : std::string());

  ShortcutOwnership ownership;
  if (lines.empty()) return std::unexpected(refusal(paths));
  const auto moved = recorded_target_moved(lines[0], shown(paths.target));
  if (!moved) return std::unexpected(refusal(paths));
  ownership.target_moved = *moved;
  if (lines.size() < 2 || lines[1] != shown(paths.shortcut)) return std::unexpected(refusal(paths));
  if (lines.size() < 4) return std::unexpected(refusal(paths));
  ownership.shortcut_digest = lines[2];

  for (const Path& file : {paths.shortcut, paths.cache / kStagedName}) {
    auto exists = path_exists(file);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto digest = file_digest(file);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != ownership.shortcut_digest) return std::unexpected(refusal(paths));
  }

  size_t next = 4;
  if (next < lines.size() && lines[next].starts_with("npm:")) ownership.npm_line = lines[next++];

  const Path icon = paths.cache / kIconName;
  auto icon_exists = path_exists(icon);
  if (!icon_exists) return std::unexpected(icon_exists.error());
  if (*icon_exists) {
    auto digest = file_digest(icon);
    if (!digest) return std::unexpected(digest.error());
    const bool matches = *digest == lines[3] || (next < lines.size() && *digest == lines[next]);
    if (!matches) return std::unexpected(refusal(paths));
    ownership.icon_digest = std::move(*digest);
  }
  return ownership;
}

PlatformResult<void> ensure_taskbar_shortcut(const TaskbarShortcutPaths& paths, const Path& desktop_executable) {
  if (paths.npm) {
    for (const Path& file : {paths.npm->node, paths.npm->wrapper}) {
      if (!file.is_absolute() || !is_existing_file(file)) {
        return std::unexpected(PlatformError::invalid("Missing npm Node or wrapper"));
      }
    }
  }

  const Path icon_source = Path(desktop_executable).replace_filename(L"resources") / L"parlune-app-light.ico";
  auto icon = read_whole_file(icon_source);
  if (!icon) return std::unexpected(icon.error());
  if (icon->size() < 4 || std::memcmp(icon->data(), "\x00\x00\x01\x00", 4) != 0) {
    return std::unexpected(PlatformError::invalid("Invalid Desktop icon"));
  }

  auto shortcut_exists = path_exists(paths.shortcut);
  if (!shortcut_exists) return std::unexpected(shortcut_exists.error());
  if (!*shortcut_exists) {
    auto cache_exists = path_exists(paths.cache);
    if (!cache_exists) return std::unexpected(cache_exists.error());
    if (!*cache_exists) return install_staged_shortcut(paths, *icon);
  }

  auto owned = check_shortcut_ownership(paths);
  if (!owned) return std::unexpected(owned.error());
  if (owned->target_moved) return install_staged_shortcut(paths, *icon);
  if (!paths.npm && owned->npm_line) {
    return std::unexpected(PlatformError::invalid("Run brinkmoor through its npm wrapper"));
  }
  if (!*shortcut_exists) return install_staged_shortcut(paths, *icon);
  if (current_npm_line(paths) != owned->npm_line) return install_staged_shortcut(paths, *icon);

  auto icon_digest = bytes_digest(*icon);
  if (!icon_digest) return std::unexpected(icon_digest.error());
  if (owned->icon_digest == *icon_digest) return {};

  // The record names both icons while the cached one is replaced, so either passes the check.
  const std::string text = owner_record_text(paths, owned->shortcut_digest, *icon_digest);
  const std::string transitional = owned->icon_digest ? text + "\n" + *owned->icon_digest : text;
  if (auto written = replace_cache_file(paths.cache, kOwnerName, transitional); !written) return written;
  if (auto written = replace_cache_file(paths.cache, kIconName, *icon); !written) return written;
  notify_shell_item(paths.shortcut, SHCNE_UPDATEITEM);
  if (owned->icon_digest) {
    if (auto written = replace_cache_file(paths.cache, kOwnerName, text); !written) return written;
  }
  return {};
}

PlatformResult<bool> remove_taskbar_shortcut(const TaskbarShortcutPaths& paths) {
  auto shortcut_exists = path_exists(paths.shortcut);
  if (!shortcut_exists) return std::unexpected(shortcut_exists.error());
  if (!*shortcut_exists) {
    auto cache_exists = path_exists(paths.cache);
    if (!cache_exists) return std::unexpected(cache_exists.error());
    if (!*cache_exists) return false;
  }

  if (auto owned = check_shortcut_ownership(paths); !owned) return std::unexpected(owned.error());
  if (*shortcut_exists) {
    if (!::DeleteFileW(paths.shortcut.c_str())) return std::unexpected(PlatformError::last_error());
    notify_shell_item(paths.shortcut, SHCNE_DELETE);
  }
  if (auto cleared = clear_shortcut_cache(paths.cache); !cleared) return std::unexpected(cleared.error());
  return true;
}

void set_taskbar_shortcut_observer(TaskbarShortcutObserver* observer) { g_observer.store(observer); }

}  // namespace brinkmoor
