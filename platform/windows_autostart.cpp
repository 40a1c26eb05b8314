#include "platform/windows_autostart.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace brinkmoor {

namespace {

constexpr std::wstring_view kStartProgramName = L"brinkmoor-start.exe";

PlatformError registry_error(LSTATUS status) {
  return PlatformError::invalid("autostart registry: " + IoError::from_os(static_cast<uint32_t>(status)).to_string());
}

std::string shown(const Path& path) { return narrow(path.native()); }

}  // namespace

PlatformResult<std::vector<std::wstring>> autostart_command_args(const AutostartTarget& target) {
  std::vector<Path> paths;
  if (target.launcher_script) {
    paths = {target.program, *target.launcher_script};
  } else {
    paths = {Path(target.program).replace_filename(kStartProgramName)};
  }

  std::vector<std::wstring> args;
  for (const Path& path : paths) {
    if (!path.is_absolute() || !is_existing_file(path)) {
      return std::unexpected(
          PlatformError::invalid("autostart program is missing or not an absolute file: " + shown(path)));
    }
    if (!is_valid_utf16(path.native())) return std::unexpected(PlatformError::invalid("autostart paths must be UTF-8"));
    args.push_back(path.native());
  }
  if (target.launcher_script) {
    args.emplace_back(L"web");
    args.emplace_back(L"--background");
  } else {
    args.emplace_back(L"--autostart");
  }
  return args;
}

PlatformResult<std::wstring> format_autostart_command(std::span<const std::wstring> args) {
  std::wstring command = join_command_line(args);
  // std::wstring is UTF-16 here, so its size already counts a surrogate pair as two.
  if (command.size() > kAutostartCommandLimit) {
    return std::unexpected(PlatformError::invalid("Windows Run autostart command is " + std::to_string(command.size()) +
                                                  " characters; the limit is " +
                                                  std::to_string(kAutostartCommandLimit) +
                                                  ". Install brinkmoor and Node at shorter paths."));
  }
  return command;
}

PlatformResult<std::optional<std::wstring>> read_run_value() {
  const std::wstring key(kAutostartRunKey);
  const std::wstring name(kAutostartValueName);
  constexpr DWORD flags = RRF_RT_REG_SZ;

  DWORD size = 0;
  LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), flags, nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>();
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));

  std::wstring buffer((size + 1) / sizeof(wchar_t) + 1, L'\0');
  DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), flags, nullptr, buffer.data(), &capacity);
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));

  const size_t end = buffer.find(L'\0');
  if (end != std::wstring::npos) buffer.resize(end);
  if (auto text = narrow_strict(buffer); !text) {
    return std::unexpected(PlatformError::invalid("invalid autostart registry string: " + text.error()));
  }
  return std::optional<std::wstring>(std::move(buffer));
}

PlatformResult<void> write_run_value(std::wstring_view command) {
  const std::wstring data(command);
  UniqueHKey key;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(kAutostartRunKey).c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
  status = ::RegSetValueExW(key.get(), std::wstring(kAutostartValueName).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
  return {};
}

PlatformResult<void> delete_run_value() {
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(kAutostartRunKey).c_str(),
                                              std::wstring(kAutostartValueName).c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
  return std::unexpected(registry_error(status));
}

PlatformResult<void> parse_autostart_command(std::wstring_view command) {
  if (command.empty()) return std::unexpected(PlatformError::invalid("autostart command has no program"));

  const std::wstring line(command);
  int count = 0;
  UniqueLocalMem<wchar_t*> argv(::CommandLineToArgvW(line.c_str(), &count));
  if (!argv) return std::unexpected(PlatformError::last_error());

  std::vector<std::wstring> words;
  for (int i = 0; i < count; ++i) {
    std::wstring word(argv.get()[i]);
    if (auto text = narrow_strict(word); !text) {
      return std::unexpected(PlatformError::invalid("invalid autostart command: " + text.error()));
    }
    words.push_back(std::move(word));
  }
  if (words.empty()) return std::unexpected(PlatformError::invalid("autostart command has no program"));

  const auto require_file = [](const std::wstring& word) -> PlatformResult<void> {
    if (is_existing_file(Path(word))) return {};
    return std::unexpected(PlatformError::invalid("autostart program is missing: " + narrow(word)));
  };
  if (auto checked = require_file(words[0]); !checked) return checked;
  if (words.size() >= 2 && Path(words[1]).is_absolute()) {
    if (auto checked = require_file(words[1]); !checked) return checked;
  }
  return {};
}

AutostartState query_autostart() {
  auto stored = read_run_value();
  if (!stored) return AutostartState::broken(stored.error().to_string());
  if (!*stored) return AutostartState::disabled();
  if (auto parsed = parse_autostart_command(**stored); !parsed) {
    return AutostartState::broken(parsed.error().to_string());
  }
  return AutostartState::enabled();
}

PlatformResult<void> enable_autostart(const AutostartTarget& target) {
  auto args = autostart_command_args(target);
  if (!args) return std::unexpected(args.error());
  auto command = format_autostart_command(*args);
  if (!command) return std::unexpected(command.error());
  return write_run_value(*command);
}

PlatformResult<void> disable_autostart() { return delete_run_value(); }

PlatformResult<void> repair_autostart(const AutostartTarget& target) {
  auto stored = read_run_value();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  auto args = autostart_command_args(target);
  if (!args) return std::unexpected(args.error());
  auto command = format_autostart_command(*args);
  if (!command) return std::unexpected(command.error());
  if (**stored == *command) return {};
  return write_run_value(*command);
}

}  // namespace brinkmoor
