/*
 * Turns the JSON arguments of an Invocation into C++ values, or into an error text that names the
 * argument and the command. Readers of required arguments start from arg_value, which refuses a
 * repeated key, then a missing one, and only then hands over the value for the type check.
 * arg_optional_string makes the repeated-key check itself, because absence is a valid answer
 * there. Integers share one template that also checks the range of the target type.
 */
#include "desktop-shell/src/fw/command_args.h"

#include <limits>

namespace brinkmoor::shell::fw {

namespace {

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  // dump() supplies the quotes and escapes, so text is shown as JSON: passing "5" to arg_bool ends
  // in: invalid type: string "5", expected a boolean.
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "a sequence";
  return "a map";
}

std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

template <typename T>
std::expected<T, std::string> integer_arg(const Invocation& call, std::string_view key, const char* expected) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  const auto fail = [&](std::string detail) { return std::unexpected(invalid_args(key, call.name, detail)); };
  // Must come before the signed branch, because is_number_integer is also true for unsigned
  // values, and one above the int64_t maximum would not survive being read as signed. For i8, 127
  // passes and 200 is refused.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    return static_cast<T>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    // The n > 0 test keeps a negative number from turning into a huge unsigned one in the second
    // comparison. For i8, -128 passes and -129 is refused; for u16 and u64 the minimum is 0, so -1
    // is refused.
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    return static_cast<T>(n);
  }
  // Floating-point values end here too, even whole ones such as 3.0.
  return fail(wrong_type(*v, expected));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

namespace {

// An argument that repeats a key is refused as the JSON reader refuses a record that does.
std::optional<std::string> repeated_key_fault(const Invocation& call, std::string_view key) {
  const auto repeated = call.repeated_keys.find(std::string(key));
  if (repeated == call.repeated_keys.end()) return std::nullopt;
  return invalid_args(key, call.name, "duplicate field `" + repeated->second + "`");
}

}  // namespace

std::expected<Json, std::string> arg_value(const Invocation& call, std::string_view key) {
  // Checked before the lookup, so a repeated key is an error even though args may hold a value for
  // it.
  if (auto fault = repeated_key_fault(call, key)) return std::unexpected(*fault);
  const auto it = call.args.find(std::string(key));
  if (it == call.args.end())
    return std::unexpected(invalid_args(key, call.name, "command " + call.name + " missing required key " + std::string(key)));
  // A key that is present with null counts as present; the typed readers then refuse it as a wrong
  // type.
  return *it;
}

std::expected<std::string, std::string> arg_string(const Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "a string")));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> arg_optional_string(const Invocation& call, std::string_view key) {
  if (auto fault = repeated_key_fault(call, key)) return std::unexpected(*fault);
  const auto it = call.args.find(std::string(key));
  // An absent key and an explicit null both give an empty optional, whereas "" gives an optional
  // holding an empty string.
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_args(key, call.name, wrong_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, std::string> arg_bool(const Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_boolean()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "a boolean")));
  return v->get<bool>();
}

std::expected<double, std::string> arg_number(const Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  // Integers are accepted as well, so 3 is read as 3.0.
  if (!v->is_number()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "f64")));
  return v->get<double>();
}

std::expected<int8_t, std::string> arg_i8(const Invocation& call, std::string_view key) {
  return integer_arg<int8_t>(call, key, "i8");
}
std::expected<uint16_t, std::string> arg_u16(const Invocation& call, std::string_view key) {
  return integer_arg<uint16_t>(call, key, "u16");
}
std::expected<uint64_t, std::string> arg_u64(const Invocation& call, std::string_view key) {
  return integer_arg<uint64_t>(call, key, "u64");
}

}  // namespace brinkmoor::shell::fw
