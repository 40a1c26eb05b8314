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
// Whether two variable names are the same name: Windows ignores letter case in them.
bool same_variable_name(std::wstring_view a, std::wstring_view b);
// True when the variable is set to exactly `value`.
bool env_equals(std::wstring_view name, std::wstring_view value);
bool set_env(std::wstring_view name, std::wstring_view value);
bool unset_env(std::wstring_view name);

// This process's variables as (name, value) pairs, in the order Windows keeps them.
std::vector<std::pair<std::wstring, std::wstring>> current_environment();

}  // namespace brinkmoor
