#include "support/test_support.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "platform/crypto.h"

namespace brinkmoor::testing {

Path test_binary_dir() {
  auto exe = current_executable_path();
  return exe ? exe->parent_path() : Path();
}

Path fixture_path(const std::wstring& name) { return test_binary_dir() / L"fixtures" / (name + L".exe"); }

Path source_path(const std::wstring& relative) {
  return Path(std::wstring(BRINKMOOR_SOURCE_DIR_W)) / relative;
}

Path staged_program(const std::wstring& relative) { return test_binary_dir().parent_path() / L"stage" / relative; }

TempDir::TempDir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  const Path base = n ? Path(std::wstring(buffer, n)) : Path(L".");
  const std::string suffix = random_hex(8).value_or(std::to_string(::GetTickCount64()));
  path_ = base / (L"brinkmoor-test-" + std::wstring(suffix.begin(), suffix.end()));
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const Path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace brinkmoor::testing
