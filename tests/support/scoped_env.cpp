/*
 * Each change first saves the variable's present value, or none if it was unset; the destructor
 * replays these.
 */
#include "support/scoped_env.h"

#include "platform/environment.h"

namespace brinkmoor {

ScopedEnv::~ScopedEnv() {
  // Newest first: a variable going 1, 2, 3 saved 1 then 2, and must end at 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      set_env(it->first, *it->second);
    } else {
      unset_env(it->first);
    }
  }
}

void ScopedEnv::remember(std::wstring_view name) { saved_.emplace_back(std::wstring(name), get_env(name)); }

ScopedEnv& ScopedEnv::set(std::wstring_view name, std::wstring_view value) {
  remember(name);
  set_env(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::unset(std::wstring_view name) {
  remember(name);
  unset_env(name);
  return *this;
}

}  // namespace brinkmoor
