#pragma once

// Setting this process's environment variables for the length of a test.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brinkmoor {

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
