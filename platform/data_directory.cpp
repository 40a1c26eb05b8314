/*
 * Resolves the suite's state folders from environment variables, reading them afresh on each call.
 * A variable that is unset, empty or relative counts as absent, so a returned path is absolute.
 */
#include "platform/data_directory.h"

#include "platform/environment.h"

namespace brinkmoor {
namespace {

std::optional<Path> absolute_env_path(const wchar_t* name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  Path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<Path> data_directory() {
  // An unusable override is not reported; the lookup falls through to the profile folder.
  if (auto dir = absolute_env_path(L"BRINKMOOR_DATA_DIR")) return dir;
  return profile_data_directory();
}

std::optional<Path> profile_data_directory() {
  if (auto profile = absolute_env_path(L"USERPROFILE")) return *profile / L".brinkmoor";
  return std::nullopt;
}

std::optional<Path> user_state_directory() {
  if (auto local = absolute_env_path(L"LOCALAPPDATA")) return *local / L"brinkmoor";
  return std::nullopt;
}

}  // namespace brinkmoor
