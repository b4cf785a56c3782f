#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using json::Reader;
using json::Source;

// A one-field request body.
struct Faucet {
  std::string to;
};
constexpr std::array<std::string_view, 1> faucet_fields{"to"};
constexpr json::RecordShape faucet_shape{"struct FaucetBody", "struct FaucetBody with 1 element",
                                         faucet_fields};

std::string read_faucet(std::string_view input, Source src = Source::text) {
  Faucet f;
  auto st = json::read_document(input, src, [&](Reader& r) -> json::Status {
    auto mask = json::read_record(r, faucet_shape,
                                  [&](Reader& rr, size_t) { return rr.read_string_into(f.to); });
    if (!mask) return std::unexpected(mask.error());
    return {};
  });
  return st ? "ok:" + f.to : st.error();
}

TEST(Reader, RecordErrorsCarryExactPositions) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"to":"a"})", "ok:a"},
      {R"(["a"])", "ok:a"},
      {" {\"to\" : \"a\" } \n\t\r", "ok:a"},
      {R"({"x":{"deep":[1,{"y":null}],"s":"\"}"},"to":"a"})", "ok:a"},
      {R"({"t\u006f":"a"})", "ok:a"},
      {"{}", "missing field `to` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct FaucetBody with 1 element at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {R"({"to":"a"}x)", "trailing characters at line 1 column 11"},
      {R"({"to":"a","to":"b"})", "duplicate field `to` at line 1 column 14"},
      {"{\n\"to\":\"a\",\n\"to\":\"b\"}", "duplicate field `to` at line 3 column 4"},
      {R"({"to":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"to":-5})", "invalid type: integer `-5`, expected a string at line 1 column 8"},
      {R"({"to":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"to":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"to":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"to":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct FaucetBody at line 1 column 1"},
      {"null", "invalid type: null, expected struct FaucetBody at line 1 column 4"},
      {R"("x\"y\\")",
       R"(invalid type: string "x\"y\\", expected struct FaucetBody at line 1 column 8)"},
      {"1.5", "invalid type: floating point `1.5`, expected struct FaucetBody at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "trailing characters at line 1 column 6"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"({"to":"a",})", "trailing comma at line 1 column 11"},
      {R"({"to" "a"})", "expected `:` at line 1 column 7"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"to":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"to":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"to":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"x":[1 2],"to":"a"})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1,],"to":"a"})", "trailing comma at line 1 column 9"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {"{\n  \"to\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"{\n}", "missing field `to` at line 2 column 1"},
      {"[\n]", "invalid length 0, expected struct FaucetBody with 1 element at line 2 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_faucet(c.input), c.expected) << c.input;
}

TEST(Reader, StringEscapesAndTheirFaults) {
  struct Case {
    std::string input;  // the value of "to"
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "ok:\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "ok:\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "ok:\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9\"", "ok:caf\xc3\xa9"},
      {R"("\x")", "invalid escape at line 1 column 9"},
      {R"("\u12G4")", "invalid escape at line 1 column 12"},  // at the G
      {R"("\u12)", "EOF while parsing a string at line 1 column 12"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 14"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 15"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 19"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 9"},
      {"\"abc", "EOF while parsing a string at line 1 column 11"},
  };
  for (const Case& c : cases) {
    const std::string doc = "{\"to\":" + c.input + "}";
    EXPECT_EQ(read_faucet(doc), c.expected) << doc;
  }
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii, long enough for the eight-byte fast path", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // e-acute, euro, emoji
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xed\xa0\x80", false},                         // a surrogate
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xe2\x82", false},                             // cut short
      {"abcdefgh\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Reader, ByteSourceRefusesInvalidUtf8InEveryString) {
  struct Case {
    std::string input;
    std::string bytes_expected;
  };
  const std::vector<Case> cases = {
      {"{\"to\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"to\":\"\xc3\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"to\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 11"},  // surrogate
      {"{\"to\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 10"},      // overlong
      {"{\"t\xffo\":\"a\"}", "invalid unicode code point at line 1 column 6"},          // key
      {"{\"x\":[\"\xff\"],\"to\":\"a\"}",
       "invalid unicode code point at line 1 column 9"},  // skipped
      {"{\"to\":\"\xf0\x9f\x98\x80\"}", "ok:\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_faucet(c.input, Source::bytes), c.bytes_expected) << c.input;
    if (c.bytes_expected.starts_with("invalid")) {
      EXPECT_TRUE(read_faucet(c.input, Source::text).starts_with("ok:") ||
                  read_faucet(c.input, Source::text).starts_with("missing"))
          << "text input is taken as valid: " << c.input;
    }
  }
}

// Strings are scanned several bytes at a time, so every fault and every byte that resembles a
// stop byte is placed at each offset across two words, in a value, a key and a skipped value.
TEST(Reader, StringScanFindsEachStopByteAtEveryOffset) {
  struct Case {
    std::string middle;       // placed after the ASCII prefix, followed by nine plain bytes
    std::string decoded;      // the value read back, or empty for a failure
    std::string message;      // on failure
    int column;               // on failure: from the opening quote, without the prefix
    int skipped_column = -1;  // where a skipped value reports it, when that differs
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::vector<Case> cases = {
      {"", "", "", 0},
      {"\x01", "", control, 1, 0},
      {"\x1f", "", control, 1, 0},
      {"\\n", "\n", "", 0},
      {"\\\"", "\"", "", 0},
      {"\\q", "", "invalid escape", 2},
      {"\x7f", "\x7f", "", 0},
      {"\xc2\xa0", "\xc2\xa0", "", 0},  // 0xa0 - 0x20 has the top bit set
      {"\xc2\xa2", "\xc2\xa2", "", 0},  // 0xa2 ^ '"' is 0x80
      {"\xdc\x80", "\xdc\x80", "", 0},  // 0xdc ^ '\\' is 0x80
      {"\xff", "", "invalid unicode code point", 11},
      {"\xc3", "", "invalid unicode code point", 11},
      {"\xed\xa0\x80", "", "invalid unicode code point", 13},
  };
  struct Place {
    std::string before, after;
    bool is_value;
    bool skipped = false;
  };
  const std::vector<Place> places = {
      {"{\"to\":\"", "}", true},
      {"{\"", ":1,\"to\":\"a\"}", false},
      {"{\"x\":\"", ",\"to\":\"a\"}", false, true},
  };
  for (int offset = 0; offset <= 17; ++offset) {
    const std::string prefix(static_cast<size_t>(offset), 'a');
    for (const Case& c : cases) {
      const std::string text = prefix + c.middle + "bbbbbbbbb";
      for (const Place& place : places) {
        const std::string doc = place.before + text + "\"" + place.after;
        std::string expected;
        if (!c.message.empty()) {
          const int column = place.skipped && c.skipped_column >= 0 ? c.skipped_column : c.column;
          expected = c.message + " at line 1 column " +
                     std::to_string(place.before.size() + prefix.size() + column);
        } else {
          expected = "ok:" + (place.is_value ? prefix + c.decoded + "bbbbbbbbb" : "a");
        }
        EXPECT_EQ(read_faucet(doc, Source::bytes), expected) << doc;
      }
    }
  }
}

// A bad \u escape is placed at its first digit that is not hex, wherever the string is; a
// control character in a skipped string at its own byte, while a field's or a key's string
// names the byte after it (so a raw line feed there starts line 2).
TEST(Reader, EscapeAndControlFaultsArePlacedAtTheFaultyByte) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::vector<Case> cases = {
      {R"({"k\u12":1})", "invalid escape at line 1 column 8"},               // key
      {R"({"to":"\u12"})", "invalid escape at line 1 column 12"},            // field
      {R"({"to":"\uG234"})", "invalid escape at line 1 column 10"},          // field, first digit
      {R"({"x":"\u12","to":"a"})", "invalid escape at line 1 column 11"},    // skipped
      {R"({"x":"\u123G","to":"a"})", "invalid escape at line 1 column 12"},  // skipped, last digit
      {R"({"x":{"\u1x":1},"to":"a"})", "invalid escape at line 1 column 11"},  // skipped key
      {R"({"x":["\u1x"],"to":"a"})", "invalid escape at line 1 column 11"},    // skipped element
      {R"({"to":"\ud800\u12"})", "invalid escape at line 1 column 18"},        // second half
      {R"({"to":"\u12)", "EOF while parsing a string at line 1 column 11"},    // cut short first
      {"{\"x\":\"abcd\n\",\"to\":\"a\"}", control + " at line 1 column 10"},
      {"{\"x\":{\"ab\x01\":1},\"to\":\"a\"}", control + " at line 1 column 9"},
      {"{\"x\":[\"\x1f\"],\"to\":\"a\"}", control + " at line 1 column 7"},
      {"{\"to\":\"ab\n\"}", control + " at line 2 column 0"},
      {"{\"t\no\":\"a\"}", control + " at line 2 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_faucet(c.input), c.expected) << c.input;
}

// One field of each numeric kind, read through a record so positions are real.
std::string read_number(std::string_view kind, std::string_view token) {
  const std::string doc = "{\"a\":" + std::string(token) + "}";
  constexpr std::array<std::string_view, 1> fields{"a"};
  const json::RecordShape shape{"struct N", "struct N with 1 element", fields};
  std::string got;
  auto st = json::read_document(doc, Source::text, [&](Reader& r) -> json::Status {
    auto m = json::read_record(r, shape, [&](Reader& rr, size_t) -> json::Status {
      if (kind == "u64") {
        auto v = rr.read_u64();
        if (!v) return std::unexpected(v.error());
        got = std::to_string(*v);
      } else if (kind == "i64") {
        auto v = rr.read_i64();
        if (!v) return std::unexpected(v.error());
        got = std::to_string(*v);
      } else if (kind == "u8") {
        auto v = rr.read_u8();
        if (!v) return std::unexpected(v.error());
        got = std::to_string(*v);
      } else if (kind == "u128") {
        auto v = rr.read_u128();
        if (!v) return std::unexpected(v.error());
        std::string w;
        json::Writer(w).u128(*v);
        got = w;
      } else {
        auto v = rr.read_bool();
        if (!v) return std::unexpected(v.error());
        got = *v ? "true" : "false";
      }
      return {};
    });
    if (!m) return std::unexpected(m.error());
    return {};
  });
  return st ? got : st.error();
}

TEST(Reader, NumbersAreTakenOnlyWithinTheFieldsRange) {
  struct Case {
    std::string kind, token, expected;
  };
  const std::vector<Case> cases = {
      {"u64", "0", "0"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"u64", "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {"u64", "1.5e3", "invalid type: floating point `1500.0`, expected u64 at line 1 column 10"},
      {"u64", "5.0", "invalid type: floating point `5.0`, expected u64 at line 1 column 8"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {"u64", "1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 11"},
      {"u64", "1e400", "number out of range at line 1 column 10"},
      {"u64", "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 8"},
      {"u64", "null", "invalid type: null, expected u64 at line 1 column 9"},
      {"u64", "01", "invalid number at line 1 column 7"},
      {"u64", "-x", "invalid number at line 1 column 7"},
      {"u64", "1.x", "invalid number at line 1 column 8"},
      {"u64", "1ex", "invalid number at line 1 column 8"},
      {"u64", "+1", "expected value at line 1 column 6"},
      {"i64", "-5", "-5"},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"i64", "9223372036854775807", "9223372036854775807"},
      {"i64", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"i64", "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 25"},
      {"u8", "255", "255"},
      {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"u8", "-1", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {"u128", "340282366920938463463374607431768211455",
       "340282366920938463463374607431768211455"},
      {"u128", "340282366920938463463374607431768211456",
       "number out of range at line 1 column 44"},
      {"u128", "-1", "number out of range at line 1 column 7"},
      {"u128", "\"1\"", "invalid number at line 1 column 6"},
      {"u128", "007", "invalid number at line 1 column 7"},
      {"bool", "true", "true"},
      {"bool", "false", "false"},
      {"bool", "1", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {"bool", "tru", "expected ident at line 1 column 9"},
      {"bool", "fals", "expected ident at line 1 column 10"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_number(c.kind, c.token), c.expected) << c.kind << " " << c.token;
}

// Field reader for records of optional u64 fields: null leaves the field absent.
json::Status read_optional_u64(Reader& rr, size_t) {
  auto n = rr.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) return {};
  auto v = rr.read_u64();
  if (!v) return std::unexpected(v.error());
  return {};
}

TEST(Reader, OptionalFieldsMayBeAbsentOrLeftOffTheArrayEnd) {
  constexpr std::array<std::string_view, 3> fields{"a", "b", "c"};
  const json::RecordShape shape{"struct S", "struct S with 3 elements", fields, 0b110};
  struct Case {
    std::string input;
    std::string expected;  // mask or error
  };
  const std::vector<Case> cases = {
      {R"([1,2,3])", "7"},
      {R"([1,2])", "3"},
      {R"([1])", "1"},
      {R"({"a":1})", "1"},
      {R"({"c":3,"a":1})", "5"},
      {R"({"b":null,"a":1})", "3"},
      {R"([])", "invalid length 0, expected struct S with 3 elements at line 1 column 2"},
      {R"({"b":2})", "missing field `a` at line 1 column 7"},
      {R"([1,2,3,4])", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    Reader r(c.input, Source::text);
    auto mask = json::read_record(r, shape, read_optional_u64);
    EXPECT_EQ(mask ? std::to_string(*mask) : mask.error(), c.expected) << c.input;
  }
  // Optional fields before a required one: the length named is the required field's position.
  constexpr std::array<std::string_view, 4> block_fields{"a", "b", "c", "d"};
  const json::RecordShape block{"struct B", "struct B with 4 elements", block_fields, 0b0110};
  const std::vector<Case> block_cases = {
      {R"([1,2,3,4])", "15"},
      {R"([1,null,null,4])", "15"},
      {R"([1])", "invalid length 3, expected struct B with 4 elements at line 1 column 3"},
      {R"([1,2])", "invalid length 3, expected struct B with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct B with 4 elements at line 1 column 2"},
  };
  for (const Case& c : block_cases) {
    Reader r(c.input, Source::text);
    auto mask = json::read_record(r, block, read_optional_u64);
    EXPECT_EQ(mask ? std::to_string(*mask) : mask.error(), c.expected) << c.input;
  }
}

TEST(Reader, NestingBeyondTheLimitFailsAtTheBracket) {
  for (const int depth : {127, 128, 10000}) {
    const std::string doc =
        std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    auto v = json::parse(doc, Source::bytes);
    if (depth < json::max_depth) {
      EXPECT_TRUE(v.has_value()) << depth;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
    }
  }
  // Records share the same count: 127 enclosing arrays leave no room for the record.
  const std::string deep = std::string(127, '[') + "{\"to\":\"a\"}" + std::string(127, ']');
  Reader r(deep, Source::text);
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(r.enter().has_value()) << i;
    if (i < 126) continue;
    auto m = json::read_record(r, faucet_shape,
                               [](Reader& rr, size_t) -> json::Status { return rr.skip_value(); });
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "recursion limit exceeded at line 1 column 128");
  }
  // An unknown field's value counts towards the same limit, and deep skipping cannot overflow
  // the stack: the record is level 1, so 126 skipped levels fit and 127 do not.
  const std::string fits =
      "{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"to\":\"a\"}";
  EXPECT_EQ(read_faucet(fits), "ok:a");
  const std::string too_deep =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"to\":\"a\"}";
  EXPECT_EQ(read_faucet(too_deep), "recursion limit exceeded at line 1 column 132");
}

constexpr std::array<std::string_view, 3> kinds{"Transfer", "PerpClose", "EvmFaucet"};
constexpr std::array<std::string_view, 2> sides{"Long", "Short"};

TEST(Reader, TaggedUnionsReadTagValueAndClose) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"PerpClose":{"trader":"t"}})", "1:t"},
      {R"( { "EvmFaucet" : ["t"] } )", "2:t"},
      {R"("Transfer")", "bare 0"},
      {R"("transfer")",
       "unknown variant `transfer`, expected one of `Transfer`, `PerpClose`, `EvmFaucet` at line 1 "
       "column 10"},
      {R"({"x":1})",
       "unknown variant `x`, expected one of `Transfer`, `PerpClose`, `EvmFaucet` at line 1 "
       "column 4"},
      {"{}", "expected value at line 1 column 2"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {R"({"PerpClose" {})", "expected `:` at line 1 column 14"},
      {R"({"PerpClose":{"trader":"t"},"x":1})", "expected value at line 1 column 27"},
      {R"({"PerpClose":{"trader":"t"})", "EOF while parsing an object at line 1 column 27"},
      {R"({"PerpClose":5})",
       "invalid type: integer `5`, expected struct variant Action::PerpClose at line 1 column 14"},
  };
  static constexpr std::array<std::string_view, 1> fields{"trader"};
  for (const Case& c : cases) {
    Reader r(c.input, Source::text);
    std::string got;
    auto run = [&]() -> json::Status {
      auto tag = r.read_tag(kinds);
      if (!tag) return std::unexpected(tag.error());
      if (tag->bare) {
        got = "bare " + std::to_string(tag->index);
        return {};
      }
      const std::string name = "struct variant Action::" + std::string(kinds[tag->index]);
      const std::string len = name + " with 1 element";
      const json::RecordShape shape{name, len, fields};
      std::string trader;
      auto m = json::read_record(r, shape,
                                 [&](Reader& rr, size_t) { return rr.read_string_into(trader); });
      if (!m) return std::unexpected(m.error());
      if (auto e = r.end_tag(); !e) return e;
      got = std::to_string(tag->index) + ":" + trader;
      return r.finish();
    };
    auto st = run();
    EXPECT_EQ(st ? got : st.error(), c.expected) << c.input;
  }
}

TEST(Reader, UnitEnumsReadFromStringOrNullValuedObject) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("Long")", "0"},
      {R"("Short")", "1"},
      {R"({"Short":null})", "1"},
      {R"({ "Long" : null })", "0"},
      {R"("long")", "unknown variant `long`, expected `Long` or `Short` at line 1 column 6"},
      {R"({"Long":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Long":null,"Short":null})", "expected value at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Reader r(c.input, Source::bytes);
    auto v = r.read_unit_enum(sides);
    EXPECT_EQ(v ? std::to_string(*v) : v.error(), c.expected) << c.input;
  }
  const std::array<std::string_view, 1> one{"Bid"};
  EXPECT_EQ(json::one_of(one), "`Bid`");
}

TEST(Reader, MapsCallPerEntryAndIntegerKeysAreStrictDecimal) {
  {
    Reader r(R"({"a":1,"b":2,"a":3})", Source::text);
    std::vector<std::pair<std::string, uint64_t>> seen;
    auto st = json::read_map(r, "a map", [&](Reader& rr, std::string_view k) -> json::Status {
      std::string key(k);
      auto v = rr.read_u64();
      if (!v) return std::unexpected(v.error());
      seen.emplace_back(key, *v);
      return {};
    });
    ASSERT_TRUE(st.has_value()) << st.error();
    const std::vector<std::pair<std::string, uint64_t>> want{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(seen, want);
    Reader bad("[1]", Source::text);
    auto e =
        json::read_map(bad, "a map", [](Reader&, std::string_view) -> json::Status { return {}; });
    EXPECT_EQ(e.error(), "invalid type: sequence, expected a map at line 1 column 0");
  }
  struct Case {
    std::string key;
    bool ok;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"7", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"-1", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"07", false, 0},
      {" 7", false, 0},
      {"7 ", false, 0},
      {"", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    const std::string doc = "{\"" + c.key + "\":true}";
    Reader r(doc, Source::text);
    uint64_t got = 1234;
    auto st = json::read_u64_map(r, "a map", [&](Reader& rr, uint64_t k) -> json::Status {
      got = k;
      return rr.skip_value();
    });
    EXPECT_EQ(st.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(st.error(),
                "invalid value: expected key to be a number in quotes at line 1 column " +
                    std::to_string(c.key.size() + 3));
    }
  }
}

TEST(Value, ReadsSortsKeysAndWritesBack) {
  struct Case {
    std::string input, compact, pretty;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null,-2,1.5,"x"],"c":{}})",
       R"({"a":[true,null,-2,1.5,"x"],"b":1,"c":{}})",
       "{\n  \"a\": [\n    true,\n    null,\n    -2,\n    1.5,\n    \"x\"\n  ],\n  \"b\": 1,\n"
       "  \"c\": {}\n}"},
      {R"({"k":1,"k":2})", R"({"k":2})", "{\n  \"k\": 2\n}"},
      {"[]", "[]", "[]"},
      {"1e20", "100000000000000000000.0", "100000000000000000000.0"},
      {"-0", "-0.0", "-0.0"},
      {R"("a\u0001\u001f\u007f/")", "\"a\\u0001\\u001f\x7f/\"", "\"a\\u0001\\u001f\x7f/\""},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.input, Source::bytes);
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error();
    EXPECT_EQ(json::to_string(*v), c.compact);
    EXPECT_EQ(json::to_string(*v, true), c.pretty);
    auto back = json::parse(c.compact, Source::bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *v);
  }
  EXPECT_EQ(json::Value(int64_t{5}), json::Value(uint64_t{5}));
  EXPECT_EQ(json::parse("[1] x", Source::text).error(), "trailing characters at line 1 column 5");
}

TEST(Writer, EscapesExactlyTheControlQuoteAndBackslash) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  std::string out;
  json::escape_append(out, all);
  EXPECT_EQ(out,
            "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f");
  out.clear();
  json::escape_append(out, "a\"b\\c/d\x7f\xc3\xa9");
  EXPECT_EQ(out, "a\\\"b\\\\c/d\x7f\xc3\xa9");
}

TEST(Writer, CompactAndPrettyLayouts) {
  auto write = [](bool pretty) {
    std::string out;
    json::Writer w(out, pretty);
    w.begin_object();
    w.key("Transfer");
    w.begin_object();
    w.key("from");
    w.string("a");
    w.key("amount");
    w.u64(UINT64_MAX);
    w.key("neg");
    w.i64(INT64_MIN);
    w.key("big");
    w.u128(~static_cast<unsigned __int128>(0));
    w.key("list");
    w.begin_array();
    w.boolean(false);
    w.null();
    w.raw("{\"r\":1}");
    w.floating(1.5e3);
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("none");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
  };
  EXPECT_EQ(write(false),
            R"({"Transfer":{"from":"a","amount":18446744073709551615,"neg":-9223372036854775808,)"
            R"("big":340282366920938463463374607431768211455,"list":[false,null,{"r":1},1500.0],)"
            R"("empty":[],"none":{}}})");
  EXPECT_EQ(write(true),
            "{\n  \"Transfer\": {\n    \"from\": \"a\",\n    \"amount\": 18446744073709551615,\n"
            "    \"neg\": -9223372036854775808,\n"
            "    \"big\": 340282366920938463463374607431768211455,\n    \"list\": [\n"
            "      false,\n      null,\n      {\"r\":1},\n      1500.0\n    ],\n"
            "    \"empty\": [],\n    \"none\": {}\n  }\n}");
  std::string nested = "x";
  json::Writer w(nested, true, 1);
  w.begin_array();
  w.u64(1);
  w.end_array();
  EXPECT_EQ(nested, "x[\n    1\n  ]");
}

TEST(Writer, DoublesUseShortestPositionalDigits) {
  struct Case {
    double v;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1.5, "1.5"},         {1500.0, "1500.0"},  {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.001, "0.001"},    {1.8446744073709552e19, "18446744073709552000.0"},
      {123.456, "123.456"}, {1e-7, "0.0000001"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::format_double_append(out, c.v);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
