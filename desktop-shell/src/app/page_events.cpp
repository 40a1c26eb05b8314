/*
 * Builds the script that passes a JSON payload to a function on the page's window object, which
 * does nothing if the page has not defined it.
 */
#include "desktop-shell/src/app/page_events.h"

namespace brinkmoor::shell {

std::string page_dispatch_script(std::string_view function, const fw::Json& payload) {
  std::string json = payload.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script parsers.
  std::string escaped;
  escaped.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // Both are three bytes in UTF-8 and differ only in the last.
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      escaped += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += json[i];
    }
  }
  return "window." + std::string(function) + "?.(" + escaped + ");";
}

}  // namespace brinkmoor::shell
