#pragma once

// Opening an address or a path with its default handler (ShellExecuteW "open"), behind a seam
// so tests can watch what the commands open.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/scoped_override.h"

namespace brinkmoor::shell {

class SystemOpenCalls {
 public:
  virtual ~SystemOpenCalls() = default;
  virtual PlatformResult<void> open(const std::wstring& target);

  static SystemOpenCalls& current();

  class Override : public ScopedOverride<SystemOpenCalls> {
   public:
    explicit Override(SystemOpenCalls& calls);
  };
};

PlatformResult<void> open_in_system(std::string_view target);

}  // namespace brinkmoor::shell
