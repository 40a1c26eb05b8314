#pragma once

// Reading and changing this process's environment variables.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brinkmoor {

std::optional<std::wstring> get_env(std::wstring_view name);
// The variable as UTF-8 text (lossy).
std::optional<std::string> get_env_utf8(std::wstring_view name);
// True when the variable is set to exactly `value`.
bool env_equals(std::wstring_view name, std::wstring_view value);
bool set_env(std::wstring_view name, std::wstring_view value);
bool unset_env(std::wstring_view name);

// This process's variables as (name, value) pairs, in the order Windows keeps them.
std::vector<std::pair<std::wstring, std::wstring>> current_environment();

// Sets or unsets variables for a scope and puts the earlier values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(std::wstring_view name, std::wstring_view value);
  ScopedEnv& unset(std::wstring_view name);

 private:
  void remember(std::wstring_view name);
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace brinkmoor
