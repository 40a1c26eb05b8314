#pragma once

// The page script the shell injects into its main window: one fixed ASCII text ending in the
// opening of the call "__brinkmoorDesktopShellInit(", which the shell completes with its
// configuration object followed by ");\n})();\n".

#include <string>
#include <string_view>

namespace brinkmoor::shell::context {

inline constexpr std::string_view kPageScriptInitCall = "__brinkmoorDesktopShellInit(";
inline constexpr std::string_view kPageScriptClosing = ");\n})();\n";

std::string_view injected_page_script();

// The complete script for a configuration given as compact JSON.
std::string complete_page_script(std::string_view configuration_json);

}  // namespace brinkmoor::shell::context
