/*
 * Turns JSON text into ordered values and back into text, and supplies the wording that decode
 * errors use. Parsing runs through one function whose callback records repeated keys as the parser
 * meets them; the strict form calls it and fails if any were recorded. Both report failure as a
 * message, not an exception. The writers share one treatment of invalid UTF-8.
 */
#include "platform/json_record.h"

#include <set>

namespace brinkmoor::json {

// Paths are appended to `repeated`, which is not cleared first, and those found before a syntax
// error stay there.
std::expected<Value, std::string> parse_noting_repeated_keys(std::string_view text, std::vector<KeyPath>& repeated) {
  // One frame per open object or array: the keys seen and the key being read.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    // Stays set while the key's value is parsed, so deeper frames can build a path through it.
    std::string current;
  };
  std::vector<Frame> frames;
  const Value::parser_callback_t callback = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        frames.push_back({true, {}, {}});
        break;
      case Value::parse_event_t::array_start:
        frames.push_back({false, {}, {}});
        break;
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!frames.empty()) {
          Frame& top = frames.back();
          top.current = parsed.get<std::string>();
          if (!top.keys.insert(top.current).second) {
            // In {"a":[{"b":1,"b":2}]} the second "b" finds three open frames and gives "a", "",
            // "b".
            KeyPath path;
            for (const Frame& frame : frames) path.push_back(frame.object ? frame.current : std::string());
            repeated.push_back(std::move(path));
          }
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Value::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] ".
    std::string message = e.what();
    if (const auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return std::unexpected(message);
  }
}

std::expected<Value, std::string> parse_strict(std::string_view text) {
  std::vector<KeyPath> repeated;
  auto value = parse_noting_repeated_keys(text, repeated);
  // A syntax error wins over a repeated key; otherwise the first repeat in the text is named, by
  // its last path step.
  if (value && !repeated.empty()) return std::unexpected("duplicate field `" + repeated.front().back() + "`");
  return value;
}

std::string dump_compact(const Value& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_sorted_compact(const Value& value) {
  // nlohmann::json keeps object keys in a sorted map, so parsing the text again sorts every level.
  const nlohmann::json sorted = nlohmann::json::parse(dump_compact(value), nullptr, false);
  return sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace detail {

std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a floating-point number";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// For a uint16_t field this gives "an unsigned 16-bit integer".
std::string integer_range_name(bool is_signed, int bits) {
  return std::string(is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

}  // namespace detail
}  // namespace brinkmoor::json
