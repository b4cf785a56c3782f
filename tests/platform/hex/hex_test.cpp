#include "platform/hex/hex.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(Hex, EncodeIsLowercaseHighNibbleFirst) {
  std::vector<uint8_t> bytes{0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "000fabff");
  EXPECT_EQ(hex::encode({}), "");
}

// Every byte value, appended after existing text: the result keeps the text and has exactly
// two digits per byte, each round-tripping through decode.
TEST(Hex, EveryByteValueAppendsTwoDigits) {
  std::vector<uint8_t> all(256);
  for (int b = 0; b < 256; ++b) all[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
  std::string out = "0x";
  hex::encode_append(out, all);
  ASSERT_EQ(out.size(), 2 + 512u);
  EXPECT_EQ(out.substr(0, 6), "0x0001");
  EXPECT_EQ(out.substr(out.size() - 4), "feff");
  EXPECT_EQ(hex::decode(out.substr(2)).value(), all);
}

// Long inputs are encoded in blocks and the rest byte by byte: every length across block
// edges gives the digits a plain formatter gives.
TEST(Hex, EveryLengthMatchesPlainFormatting) {
  std::vector<uint8_t> bytes;
  for (size_t n = 0; n <= 70; ++n) {
    std::string want;
    for (uint8_t b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      want += two;
    }
    EXPECT_EQ(hex::encode(bytes), want) << n;
    bytes.push_back(static_cast<uint8_t>(n * 37 + 0x9b));
  }
}

// Each way of taking "0x" off keeps what its callers always read: one prefix, every prefix in
// a row, or one of either case; a text without one is left whole.
TEST(Hex, Strip0xTakesOffThePrefixesItIsAskedTo) {
  using hex::Prefixes;
  struct Case {
    std::string_view text;
    Prefixes which;
    std::string_view want;
  };
  const Case cases[] = {
      {"0xab", Prefixes::one, "ab"},
      {"0x0xab", Prefixes::one, "0xab"},
      {"ab", Prefixes::one, "ab"},
      {"0Xab", Prefixes::one, "0Xab"},
      {"0x", Prefixes::one, ""},
      {"0", Prefixes::one, "0"},
      {"0x0x0xab", Prefixes::every, "ab"},
      {"0x0Xab", Prefixes::every, "0Xab"},
      {"ab", Prefixes::every, "ab"},
      {"0x0x", Prefixes::every, ""},
      {"0Xab", Prefixes::either_case, "ab"},
      {"0xab", Prefixes::either_case, "ab"},
      {"0X0Xab", Prefixes::either_case, "0Xab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex::strip_0x(c.text, c.which), c.want) << c.text << " " << static_cast<int>(c.which);
}

TEST(Hex, DecodeReportsErrorsInOrder) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"zz", "Invalid character 'z' at position 0"},
      {"1'", "Invalid character '\\'' at position 1"},
      {"\\0", "Invalid character '\\\\' at position 0"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0 x", "Odd number of digits"},
      {"00\xc3\xa9", "Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Hex, DecodeAcceptsEitherCase) {
  auto r = hex::decode("aBcDeF09");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<uint8_t>{0xab, 0xcd, 0xef, 0x09}));
  EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, DecodeExactNeedsTheWholeLength) {
  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(hex::decode_exact("beef", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_FALSE(hex::decode_exact("bee", out));
  EXPECT_FALSE(hex::decode_exact("beefff", out));
  EXPECT_FALSE(hex::decode_exact("bexf", out));
}

}  // namespace
