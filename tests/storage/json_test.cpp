/*
 * Checks the JSON code by exact results, since both the values and the wording of the messages are
 * expected to stay as they are. Text goes through parse() into a tree of Node values, whose kind
 * tells which of items, members, string, pos_int or floating holds the content. describe() and
 * Reader::variant() turn such nodes into the words used in type errors, while Writer and the float
 * formatters go the other way, from values to text. The tests share no state and can run in any
 * order.
 */
#include "storage/json.hpp"

#include <gtest/gtest.h>

namespace quorva::storage::json {
namespace {

TEST(JsonParse, SyntaxErrorsAreRefusedWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 3"},
      {"{a: 1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      // Strings are scanned in runs: each way a run ends keeps its own error and position.
      {"[\n\"abc", "EOF while parsing a string at line 2 column 4"},
      {"\"abcdef\tg\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"\"abc\\u00e9\xc3\"", "invalid unicode code point at line 1 column 12"},
      {"\"\\u00e9abc\xff\"", "invalid unicode code point at line 1 column 12"},
      {"\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"[1,\n-\n]", "invalid number at line 3 column 0"},
  };
  // Each row names its text on failure, because all of them share these few lines.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, position included, so a change of wording in the parser shows
    // up here.
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(JsonParse, ValuesAndNumberKinds) {
  auto r = parse(R"({"a": [true, null, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809,
                         1.5e2, "\u00e9\ud83d\ude00\n"], "a": {}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->members.size(), 2u);  // text keeps repeated keys for the record readers to judge
  const auto& items = r->members[0].second.items;
  // Minus zero keeps its sign by being a negative integer, not the unsigned 0.
  EXPECT_EQ(items[2].kind, Node::Kind::neg_int);
  EXPECT_EQ(items[3].kind, Node::Kind::pos_int);
  // 2^64 - 1 is the largest value that still fits pos_int; the next item is one more and falls
  // back to floating.
  EXPECT_EQ(items[3].pos_int, 18446744073709551615ull);
  EXPECT_EQ(items[4].kind, Node::Kind::floating);  // too large for u64
  // One below the smallest signed 64-bit integer, so this side overflows to floating as well.
  EXPECT_EQ(items[5].kind, Node::Kind::floating);
  EXPECT_EQ(items[6].floating, 150.0);
  EXPECT_EQ(items[7].string, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(items[7].line, 2u);
}

// Items and members gathered for several levels at once land in their own containers, in order.
TEST(JsonParse, NestedContainersKeepTheirOwnMembersAndItems) {
  // Arrays and objects alternate here so that an outer container is still open while inner ones
  // fill up and close. An item credited to the wrong level would change one of the sizes below.
  auto r = parse(R"({"a": [[1, 2], {"b": [3, {"c": 4}], "d": 5}, []], "e": {"f": [6], "g": {}}, "h": 7})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].first, "a");
  EXPECT_EQ(r->members[1].first, "e");
  EXPECT_EQ(r->members[2].first, "h");
  const auto& a = r->members[0].second.items;
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a[0].items.size(), 2u);
  EXPECT_EQ(a[0].items[1].pos_int, 2u);
  ASSERT_EQ(a[1].members.size(), 2u);
  EXPECT_EQ(a[1].members[0].first, "b");
  ASSERT_EQ(a[1].members[0].second.items.size(), 2u);
  // at() throws if the inner object came out empty, where operator[] would read past the end.
  EXPECT_EQ(a[1].members[0].second.items[1].members.at(0).first, "c");
  EXPECT_EQ(a[1].members[1].second.pos_int, 5u);
  // An empty array has no items to show what it is, so its kind has to be checked as well.
  EXPECT_EQ(a[2].kind, Node::Kind::array);
  EXPECT_TRUE(a[2].items.empty());
  const auto& e = r->members[1].second.members;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].second.items.at(0).pos_int, 6u);
  EXPECT_EQ(e[1].second.kind, Node::Kind::object);
  EXPECT_EQ(r->members[2].second.pos_int, 7u);
}

TEST(JsonParse, DeepNestingIsRefused) {
  // 200 levels must be refused and 100 accepted, so the limit may lie anywhere between. The
  // brackets are balanced, which leaves the depth as the only reason to fail.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded"));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonDescribe, Texts) {
  // The parse result is dereferenced unchecked, so each text passed in has to be valid JSON.
  auto node = [](const char* text) { return *parse(text); };
  EXPECT_EQ(describe(node("null")), "null");
  EXPECT_EQ(describe(node("true")), "boolean `true`");
  EXPECT_EQ(describe(node("-1")), "integer `-1`");
  EXPECT_EQ(describe(node("1.5")), "floating point `1.5`");
  // A whole number written as a float keeps ".0", which sets it apart from an integer in the
  // message.
  EXPECT_EQ(describe(node("2e0")), "floating point `2.0`");
  // Large values are spelled out here, unlike in format_f32, which writes 1e20 with an exponent.
  EXPECT_EQ(describe(node("1e21")), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe(node(R"("a\"b")")), R"(string "a\"b")");
  EXPECT_EQ(describe(node("[]")), "sequence");
  EXPECT_EQ(describe(node("{}")), "map");
}

TEST(JsonFloats, ShortestText) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.7f, "0.7"},        {1.0f, "1.0"},         {0.0f, "0.0"},       {-0.0f, "-0.0"},
      {10000.0f, "10000.0"}, {-4.0f, "-4.0"},      {0.001f, "0.001"},   {1.5e-7f, "1.5e-7"},
      {1e10f, "10000000000.0"}, {1e20f, "1e20"},   {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  // Widening 0.7f to double exposes its rounding error, which is why floats need a formatter of
  // their own.
  EXPECT_EQ(format_f64(static_cast<double>(0.7f)), "0.699999988079071");
  // JSON has no infinity, so null is written in its place.
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, PrettyAndCompactForms) {
  auto fill = [](Writer& w) {
    w.begin_object();
    w.key("a").begin_array().end_array();
    w.key("b").begin_object().end_object();
    // The slash after \x01 also ends that hex escape. In the output the quote and the control
    // character are escaped, while the slash and the UTF-8 bytes pass through unchanged.
    w.key("c").begin_array().integer(-1).string("x\"\x01/\xc3\xa9").end_array();
    w.key("d").begin_object().key("e").null().end_object();
    w.end_object();
  };
  Writer pretty(Writer::Style::pretty);
  fill(pretty);
  // Empty containers stay on one line even in the pretty form.
  EXPECT_EQ(pretty.text(),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    -1,\n    \"x\\\"\\u0001/\xc3\xa9\"\n  ],\n"
            "  \"d\": {\n    \"e\": null\n  }\n}");
  Writer compact;
  fill(compact);
  // The literal is in three pieces because \xc3\xa9 would not be decoded inside a raw string.
  EXPECT_EQ(compact.text(), R"({"a":[],"b":{},"c":[-1,"x\"\u0001/)" "\xc3\xa9" R"("],"d":{"e":null}})");
}

TEST(JsonVariant, UnitEnumerationForms) {
  // The result is an index into this list, so its order matters: "manual" gives 1 and "auto" gives
  // 0.
  constexpr std::string_view kTexts[] = {"auto", "manual"};
  Reader rd(Source::value);
  auto read = [&](const nlohmann::json& v) { return rd.variant(from_value(v), kTexts); };
  EXPECT_EQ(read("manual"), 1u);
  // The map form of a variant is accepted only with one key whose value is null; the cases below
  // break each half of that in turn.
  EXPECT_EQ(read(nlohmann::json::parse(R"({"auto": null})")), 0u);
  EXPECT_EQ(read("Auto").error().message, "unknown variant `Auto`, expected `auto` or `manual`");
  EXPECT_EQ(read(nlohmann::json::parse(R"({"auto": 1})")).error().message,
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read(nlohmann::json::parse(R"({"auto": null, "manual": null})")).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(nullptr).error().message, "invalid type: null, expected string or map");
}

TEST(JsonUtf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // A two-byte lead with nothing after it.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace quorva::storage::json
