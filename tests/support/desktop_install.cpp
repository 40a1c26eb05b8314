#include "support/desktop_install.h"

#include <windows.h>

#include <filesystem>

#include "platform/handle.h"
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
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

void make_desktop_folder(const Path& desktop, std::string_view asar) {
  std::error_code ec;
  std::filesystem::create_directories(desktop / L"resources", ec);
  copy_test_file(fixture_path(L"print_args"), desktop / L"Parlune.exe");
  copy_test_file(fixture_path(L"vexal_cli"), desktop / L"resources" / L"vexal.exe");
  write_file(desktop / L"resources" / L"app.asar", asar);
}

bool set_last_write_time(const Path& path, uint64_t file_time) {
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  FILETIME t{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
  return ::SetFileTime(file.get(), nullptr, nullptr, &t) != 0;
}

}  // namespace brinkmoor::testing
