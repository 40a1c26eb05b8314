#pragma once

// Reading a command's arguments: each reader gives the value or
// "invalid args `{}` for command `{}`: {}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell::fw {

std::expected<std::string, std::string> arg_string(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> arg_optional_string(const Invocation& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const Invocation& call, std::string_view key);
std::expected<double, std::string> arg_number(const Invocation& call, std::string_view key);
std::expected<int8_t, std::string> arg_i8(const Invocation& call, std::string_view key);
std::expected<uint16_t, std::string> arg_u16(const Invocation& call, std::string_view key);
std::expected<uint64_t, std::string> arg_u64(const Invocation& call, std::string_view key);
// The JSON value of a record argument, present or the missing-key message.
std::expected<Json, std::string> arg_value(const Invocation& call, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
// A record or enumeration argument read by `parse`, whose error is the reader's description.
template <typename Parse>
auto arg_record(const Invocation& call, std::string_view key, Parse parse) -> decltype(parse(std::declval<const Json&>())) {
  auto value = arg_value(call, key);
  if (!value) return std::unexpected(value.error());
  auto parsed = parse(*value);
  if (!parsed) return std::unexpected(invalid_args(key, call.name, parsed.error()));
  return parsed;
}

}  // namespace brinkmoor::shell::fw
