#pragma once

// Shell actions behind the launcher's file and URL commands.

#include <string>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// Opens the file's folder in Explorer with the file selected.
PlatformResult<void> reveal_in_explorer(const Path& file);

// Opens a path or URL with its default handler.
PlatformResult<void> open_with_shell(const std::wstring& target);

}  // namespace brinkmoor
