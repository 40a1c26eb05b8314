#include "platform/json_record.h"

#include <set>

namespace brinkmoor::json {

std::expected<Value, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  const Value::parser_callback_t callback = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Value value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const Value::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] ".
    std::string message = e.what();
    if (const auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return std::unexpected(message);
  }
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_sorted_compact(const Value& value) {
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

std::string integer_range_name(bool is_signed, int bits) {
  return std::string(is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

}  // namespace detail
}  // namespace brinkmoor::json
