#pragma once

// Opening an address or a path with its default handler (ShellExecuteW "open") and showing a
// file in Explorer, behind a seam so tests can watch what the commands open (Wine's Explorer
// cannot show a file).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/scoped_override.h"

namespace brinkmoor::shell {

class SystemOpenCalls {
 public:
  virtual ~SystemOpenCalls() = default;
  virtual PlatformResult<void> open(const std::wstring& target);
  virtual PlatformResult<void> reveal(const std::filesystem::path& file);

  static SystemOpenCalls& current();

  class Override : public ScopedOverride<SystemOpenCalls> {
   public:
    explicit Override(SystemOpenCalls& calls);
  };
};

inline constexpr std::string_view kCannotOpenBrowser = "Could not open the system browser: ";

// A failure reads `failure` followed by the system's message.
std::expected<void, std::string> open_in_system(std::string_view target, std::string_view failure);

}  // namespace brinkmoor::shell
