/*
 * Completes the built-in script with a configuration, which is inserted verbatim and so must
 * already be valid JSON.
 */
#include "desktop-shell/src/context/page_script.h"

#include "desktop-shell/src/context/generated_data.h"

namespace brinkmoor::shell::context {

std::string_view injected_page_script() {
  const auto bytes = generated::page_script;
  // The length comes from the span, so no terminating zero is needed.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string complete_page_script(std::string_view configuration_json) {
  std::string script(injected_page_script());
  script += configuration_json;
  script += kPageScriptClosing;
  return script;
}

}  // namespace brinkmoor::shell::context
