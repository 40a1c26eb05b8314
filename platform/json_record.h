#pragma once

// JSON records: each record is one struct that lists its fields, with the names they carry in
// the file, in a static `json_fields()`; reading is strict and writing keeps declared order.
//
//   struct Example {
//     uint32_t schema_version = 1;
//     std::optional<std::string> note;
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("schema_version", &Example::schema_version),
//                         json::field("note", &Example::note)};
//     }
//     static constexpr bool json_deny_unknown_fields = true;  // optional
//   };
//
// Reading: a missing required field, a duplicate key, a float where an integer is required and
// an integer outside the field's range are errors; undeclared keys are ignored unless the
// record denies them. std::optional fields may be missing or null. Enumerations are written as
// strings through a JsonEnumNames specialisation.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brinkmoor::json {

using Value = nlohmann::ordered_json;
using JsonResult = std::expected<Value, std::string>;

// Parses one JSON document; rejects duplicate keys and trailing content.
std::expected<Value, std::string> parse_strict(std::string_view text);

// The keys from the root down to a repeated key, the repeated key last ("" for an array step).
using KeyPath = std::vector<std::string>;
// Parses one JSON document as parse_strict does, but keeps the last value of a repeated key and
// adds the path of every repeated key to `repeated`, so a reader can refuse only the part
// that holds one.
std::expected<Value, std::string> parse_noting_repeated_keys(std::string_view text, std::vector<KeyPath>& repeated);

// Serialisations of a value: compact in the value's own key order, the 2-space pretty form, and
// compact with keys sorted.
std::string dump_compact(const Value& value);
std::string dump_pretty(const Value& value);
std::string dump_sorted_compact(const Value& value);

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefaulted = 1u << 0,  // a missing key keeps the member's default value
  kWriteNull = 1u << 1,  // an empty optional is written as null instead of being left out
};

template <typename Owner, typename Member>
struct Field {
  const char* name;
  Member Owner::*member;
  unsigned flags;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(const char* name, Member Owner::*member, unsigned flags = kRequired) {
  return {name, member, flags};
}

// Specialise with `static constexpr std::pair<E, std::string_view> values[] = {...};`
template <typename E>
struct JsonEnumNames;

template <typename T>
concept Record = requires { T::json_fields(); };

template <typename T>
concept NamedEnum = std::is_enum_v<T> && requires { JsonEnumNames<T>::values; };

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_string_map : std::false_type {};
template <typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

namespace detail {

std::string type_name(const Value& v);
std::string integer_range_name(bool is_signed, int bits);

template <typename T>
std::expected<void, std::string> decode(const Value& v, T& out);
template <typename T>
Value encode(const T& value);

template <std::integral T>
std::expected<void, std::string> decode_integer(const Value& v, T& out) {
  constexpr bool is_signed = std::is_signed_v<T>;
  const std::string want = integer_range_name(is_signed, static_cast<int>(sizeof(T) * 8));
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(std::to_string(u) + " is out of range for " + want);
    }
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if constexpr (is_signed) {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(std::to_string(s) + " is out of range for " + want);
      }
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(std::to_string(s) + " is out of range for " + want);
      }
    }
    out = static_cast<T>(s);
    return {};
  }
  if (v.is_number_float()) return std::unexpected("expected " + want + ", found " + v.dump());
  return std::unexpected("expected " + want + ", found " + type_name(v));
}

template <typename T>
std::expected<void, std::string> decode_record(const Value& v, T& out) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + type_name(v));
  if constexpr (requires { T::json_deny_unknown_fields; }) {
    if (T::json_deny_unknown_fields) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        std::apply([&](const auto&... f) { ((known = known || it.key() == f.name), ...); }, T::json_fields());
        if (!known) return std::unexpected("unknown field `" + it.key() + "`");
      }
    }
  }
  std::expected<void, std::string> result;
  const auto one = [&](const auto& f) {
    if (!result) return;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    const auto found = v.find(f.name);
    if (found == v.end()) {
      if constexpr (is_optional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else if ((f.flags & kDefaulted) == 0) {
        result = std::unexpected(std::string("missing field `") + f.name + "`");
      }
      return;
    }
    if (auto r = decode(*found, out.*(f.member)); !r) {
      result = std::unexpected(std::string(f.name) + ": " + r.error());
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, T::json_fields());
  return result;
}

template <typename T>
std::expected<void, std::string> decode(const Value& v, T& out) {
  if constexpr (std::same_as<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) return std::unexpected("expected a boolean, found " + type_name(v));
    out = v.get<bool>();
    return {};
  } else if constexpr (std::integral<T>) {
    return decode_integer(v, out);
  } else if constexpr (std::floating_point<T>) {
    if (!v.is_number()) return std::unexpected("expected a number, found " + type_name(v));
    out = v.get<T>();
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return std::unexpected("expected a string, found " + type_name(v));
    out = v.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    std::string text;
    if (auto r = decode(v, text); !r) return r;
    out = std::filesystem::path(std::u8string(text.begin(), text.end()));
    return {};
  } else if constexpr (NamedEnum<T>) {
    if (!v.is_string()) return std::unexpected("expected a string, found " + type_name(v));
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& [value, name] : JsonEnumNames<T>::values) {
      if (name == text) {
        out = value;
        return {};
      }
    }
    return std::unexpected("unknown variant `" + text + "`");
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out = std::nullopt;
      return {};
    }
    typename T::value_type inner{};
    if (auto r = decode(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected("expected an array, found " + type_name(v));
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (auto r = decode(v[i], item); !r) return std::unexpected("[" + std::to_string(i) + "]: " + r.error());
      out.push_back(std::move(item));
    }
    return {};
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return std::unexpected("expected an object, found " + type_name(v));
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      if (auto r = decode(it.value(), item); !r) return std::unexpected(it.key() + ": " + r.error());
      out.emplace(it.key(), std::move(item));
    }
    return {};
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return decode_record(v, out);
  }
}

template <typename T>
Value encode(const T& value) {
  if constexpr (std::same_as<T, Value>) {
    return value;
  } else if constexpr (std::same_as<T, bool> || std::integral<T> || std::floating_point<T> ||
                       std::same_as<T, std::string>) {
    return Value(value);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    const std::u8string text = value.u8string();
    return Value(std::string(text.begin(), text.end()));
  } else if constexpr (NamedEnum<T>) {
    for (const auto& [v, name] : JsonEnumNames<T>::values) {
      if (v == value) return Value(std::string(name));
    }
    return Value(nullptr);
  } else if constexpr (is_optional<T>::value) {
    return value ? encode(*value) : Value(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Value array = Value::array();
    for (const auto& item : value) array.push_back(encode(item));
    return array;
  } else if constexpr (is_string_map<T>::value) {
    Value object = Value::object();
    for (const auto& [k, item] : value) object[k] = encode(item);
    return object;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    Value object = Value::object();
    const auto one = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(value.*(f.member))>;
      if constexpr (is_optional<M>::value) {
        if (!(value.*(f.member)) && (f.flags & kWriteNull) == 0) return;
      }
      object[f.name] = encode(value.*(f.member));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, T::json_fields());
    return object;
  }
}

}  // namespace detail

// Decodes a parsed value into T.
template <typename T>
std::expected<T, std::string> from_value(const Value& v) {
  T out{};
  if (auto r = detail::decode(v, out); !r) return std::unexpected(r.error());
  return out;
}

// Parses text strictly and decodes it into T.
template <typename T>
std::expected<T, std::string> read(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_value<T>(*parsed);
}

template <typename T>
Value to_value(const T& value) {
  return detail::encode(value);
}

// Compact, in declared field order.
template <typename T>
std::string write_compact(const T& value) {
  return dump_compact(to_value(value));
}

// The 2-space pretty form, in declared field order, with no trailing line feed.
template <typename T>
std::string write_pretty(const T& value) {
  return dump_pretty(to_value(value));
}

// Compact with keys sorted at every level.
template <typename T>
std::string write_sorted_compact(const T& value) {
  return dump_sorted_compact(to_value(value));
}

}  // namespace brinkmoor::json
