#include "support/desktop_install.h"

#include <windows.h>

#include <filesystem>

#include "platform/handle.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

CleanDiscoveryEnv::CleanDiscoveryEnv() {
  for (const wchar_t* name :
       {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY", L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME",
        L"BRINKMOOR_PROBE_APP_USER_MODEL_ID", L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT",
        L"BRINKMOOR_INSTALL_ROOT"}) {
    env.unset(name);
  }
}
namespace {
#include "tests/fixtures/asar/samples.inc"

// N comes from the array type, so the view spans the whole array; a view built from the pointer
// alone would end at the first zero byte.
template <size_t N>
std::string_view bytes_of(const unsigned char (&data)[N]) {
  return std::string_view(reinterpret_cast<const char*>(data), N);
}
}  // namespace

std::string_view sample_asar() { return bytes_of(k_app_asar); }
std::string_view sample_asar_sha256() { return k_app_sha256; }
std::string_view sample_unpacked_asar() { return bytes_of(k_app_unpacked_asar); }

bool copy_test_file(const Path& from, const Path& to) {
  std::error_code ec;
  // Overwriting lets make_desktop_stand_in replace the Parlune.exe that is already there, and the
  // error_code overload turns a failure into false instead of an exception.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

void make_desktop_folder(const Path& desktop, std::string_view asar) {
  std::error_code ec;
  // This also creates `desktop` itself, as the parent of resources; copy_file creates no
  // directories, so it has to come first.
  std::filesystem::create_directories(desktop / L"resources", ec);
  copy_test_file(fixture_path(L"print_args"), desktop / L"Parlune.exe");
  copy_test_file(fixture_path(L"vexal_cli"), desktop / L"resources" / L"vexal.exe");
  write_file(desktop / L"resources" / L"app.asar", asar);
}

bool set_last_write_time(const Path& path, uint64_t file_time) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the path name a directory as well as a file.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  // FILETIME takes the low half first: 0x0000000100000002 becomes low 2, high 1.
  FILETIME t{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
  return ::SetFileTime(file.get(), nullptr, nullptr, &t) != 0;
}

void write_desktop_scenario(const Path& desktop, std::string_view scenario) {
  write_file(desktop / L"parlune-scenario.txt", scenario);
}

void make_desktop_stand_in(const Path& desktop, std::string_view scenario) {
  copy_test_file(fixture_path(L"vexal_desktop"), desktop / L"Parlune.exe");
  write_desktop_scenario(desktop, scenario);
}

DesktopPackage make_appx_stand_in_package(const Path& base, std::string_view scenario, const std::wstring& full_name) {
  const Path root = base / L"WindowsApps" / full_name;
  make_desktop_folder(root / L"app");
  make_desktop_stand_in(root / L"app", scenario);
  // Only the full name and the root follow `full_name`; the other identity fields stay fixed
  // whatever the caller passes.
  DesktopPackage package;
  package.package_name = "Vaskel.Vexal";
  package.package_full_name = narrow(full_name);
  package.package_family_name = "Vaskel.Vexal_8wekyb3d8bbwe";
  package.app_user_model_id = package.package_family_name + "!App";
  package.desktop_version = "7.8.9.0";
  package.install_root = root;
  return package;
}

std::optional<std::string> DesktopRecord::env(std::string_view name) const {
  for (const auto& [n, v] : environment) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<DesktopRecord> wait_for_desktop_record(const Path& desktop, uint32_t pid,
                                                     std::chrono::milliseconds limit) {
  const Path file = desktop / (L"parlune-" + std::to_wstring(pid) + L".json");
  std::optional<DesktopRecord> record;
  poll_until(std::chrono::milliseconds(20), Clock::now() + limit, [&] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    auto value = json::parse_strict(read_file(file));
    // A file caught half written does not parse, so the next poll reads it again.
    if (!value) return false;
    DesktopRecord r;
    // A record of another shape is a test failure, seen as no record.
    try {
    r.pid = (*value)["pid"].get<uint32_t>();
    for (const auto& arg : (*value)["args"]) r.args.push_back(arg.get<std::string>());
    for (const auto& pair : (*value)["environment"]) {
      r.environment.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    if (!(*value)["cli_pid"].is_null()) r.cli_pid = (*value)["cli_pid"].get<uint32_t>();
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    // Assigned only after every field has converted, so a timeout returns an empty optional and
    // not a half-filled record.
    record = std::move(r);
    return true;
  });
  return record;
}

}  // namespace brinkmoor::testing
