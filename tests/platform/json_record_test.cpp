/*
 * Checks how JSON text becomes typed records and how records are written back. Each record type
 * lists its members in json_fields, and the tests drive json::read and the write functions through
 * that list, so one declaration decides the accepted names, the output order and the name an error
 * mentions. Sample mixes many kinds of value, while Strict turns undeclared names into an error.
 * Refusals of records are compared as whole messages, so a change of wording in the reader shows
 * up here.
 */
#include "platform/json_record.h"

#include <gtest/gtest.h>

namespace brinkmoor {

enum class Colour { Red, DarkBlue };

template <>
struct json::JsonEnumNames<Colour> {
  // Reading and writing share these spellings; a string outside the table is refused as an unknown
  // variant.
  static constexpr std::pair<Colour, std::string_view> values[] = {{Colour::Red, "red"}, {Colour::DarkBlue, "dark-blue"}};
};

namespace {

struct Inner {
  std::string name;
  static constexpr auto json_fields() { return std::tuple{json::field("name", &Inner::name)}; }
};

struct Sample {
  uint32_t schema_version = 0;
  uint64_t big = 0;
  int32_t delta = 0;
  bool flag = false;
  std::string text;
  std::optional<std::string> note;
  std::optional<uint32_t> nullable;
  Colour colour = Colour::Red;
  std::vector<Inner> items;
  uint16_t port = 0;

  static constexpr auto json_fields() {
    // An empty nullable is written as null, whereas an empty note is left out of the output. port
    // may be missing from the input and then keeps 0.
    return std::tuple{json::field("schema_version", &Sample::schema_version),
                      json::field("big", &Sample::big),
                      json::field("delta", &Sample::delta),
                      json::field("flag", &Sample::flag),
                      json::field("text", &Sample::text),
                      json::field("note", &Sample::note),
                      json::field("nullable", &Sample::nullable, json::kWriteNull),
                      json::field("colour", &Sample::colour),
                      json::field("items", &Sample::items),
                      json::field("port", &Sample::port, json::kDefaulted)};
  }
};

struct Strict {
  uint32_t a = 0;
  static constexpr auto json_fields() { return std::tuple{json::field("a", &Strict::a)}; }
  // Sample has no such member, so undeclared names are skipped there.
  static constexpr bool json_deny_unknown_fields = true;
};

// big is 2^64 - 1, which a detour through double would round. Undeclared names appear both at the
// top level and inside an item, so skipping has to work at both depths.
constexpr const char* kValid =
    R"({"schema_version":1,"big":18446744073709551615,"delta":-5,"flag":true,"text":"h\u00e9","colour":"dark-blue",)"
    R"("items":[{"name":"x","extra":1}],"unknown":{"deep":[1,2]}})";

TEST(JsonRecord, ReadsDeclaredFieldsAndIgnoresOthers) {
  auto r = json::read<Sample>(kValid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->big, 18446744073709551615ull);
  EXPECT_EQ(r->delta, -5);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->text, "h\xc3\xa9");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->colour, Colour::DarkBlue);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "x");
  EXPECT_EQ(r->port, 0);
}

TEST(JsonRecord, RefusesMalformedRecordsWithAClearError) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Holds the required members except schema_version, without braces, so a row can add its one
  // fault before or after it.
  const std::string base = R"("big":1,"delta":0,"flag":false,"text":"","colour":"red","items":[])";
  // The nested duplicate sits inside x, which Sample does not declare, so even skipped content is
  // searched for repeated names. 4294967296 is 2^32 and 65536 is 2^16, each one past the largest
  // value of its type. 1.0 is refused although its value is whole.
  const Case cases[] = {
      {"duplicate key", R"({"schema_version":1,"schema_version":2,)" + base + "}", "duplicate field `schema_version`"},
      {"nested duplicate", R"({"schema_version":1,)" + base + R"(,"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {"float for integer", R"({"schema_version":1.0,)" + base + "}", "schema_version: expected an unsigned 32-bit integer, found 1.0"},
      {"u32 overflow", R"({"schema_version":4294967296,)" + base + "}",
       "schema_version: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"negative unsigned", R"({"schema_version":-1,)" + base + "}",
       "schema_version: -1 is out of range for an unsigned 32-bit integer"},
      {"missing field", "{" + base + "}", "missing field `schema_version`"},
      {"wrong type", R"({"schema_version":"1",)" + base + "}", "schema_version: expected an unsigned 32-bit integer, found a string"},
      {"unknown enum", R"({"schema_version":1,)" + base.substr(0, base.find("\"colour\"")) + R"("colour":"green","items":[]})",
       "colour: unknown variant `green`"},
      {"u16 overflow", R"({"schema_version":1,"port":65536,)" + base + "}", "port: 65536 is out of range for an unsigned 16-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::read<Sample>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonRecord, SyntaxErrorsAndTrailingContentAreRefused) {
  // In order: no value, an unclosed object, text after a complete value, a trailing comma, and two
  // values in one text.
  for (const char* text : {"", "{", "{}x", "{\"a\":1,}", "[1] [2]"}) {
    SCOPED_TRACE(text);
    auto r = json::parse_strict(text);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
}

TEST(JsonRecord, DeniesUnknownFieldsWhenTheRecordSaysSo) {
  EXPECT_TRUE(json::read<Strict>(R"({"a":1})"));
  auto r = json::read<Strict>(R"({"a":1,"b":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown field `b`");
}

TEST(JsonRecord, WritesInDeclaredOrderCompactPrettyAndSorted) {
  Sample s;
  s.schema_version = 1;
  s.big = 2;
  s.text = "a\"b\xc3\xa9";
  s.colour = Colour::DarkBlue;
  s.items = {Inner{"x"}};
  // The quote is escaped, but the accented letter goes out as plain UTF-8.
  EXPECT_EQ(json::write_compact(s),
            R"({"schema_version":1,"big":2,"delta":0,"flag":false,"text":"a\"bé","nullable":null,"colour":"dark-blue",)"
            R"("items":[{"name":"x"}],"port":0})");
  EXPECT_EQ(json::write_sorted_compact(s),
            R"({"big":2,"colour":"dark-blue","delta":0,"flag":false,"items":[{"name":"x"}],"nullable":null,"port":0,)"
            R"("schema_version":1,"text":"a\"bé"})");
  Strict t;
  t.a = 3;
  EXPECT_EQ(json::write_pretty(t), "{\n  \"a\": 3\n}");

  // The written text has no note, so reading it back also shows that the reader accepts what the
  // writer leaves out.
  auto back = json::read<Sample>(json::write_compact(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->text, s.text);
  EXPECT_EQ(back->items[0].name, "x");
}

}  // namespace
}  // namespace brinkmoor
