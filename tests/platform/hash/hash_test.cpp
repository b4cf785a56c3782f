#include "platform/hash/hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/hex/hex.h"

namespace {

struct Case {
  std::string input;
  std::string digest;
};

TEST(Keccak256, MatchesKnownDigests) {
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // Multi-block inputs, one of them exactly one rate long (digests from an independent tool).
      {std::string(200, 'a'), "96ea54061def936c4be90b518992fdc6f12f535068a256229aca54267b4d084d"},
      {std::string(136, 'x'), "50da8ef3747b7a7f01d08563aa11c72a2a668563fb928adc6e8d2a1ab4e36096"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(hash::keccak256(c.input)), c.digest) << c.input;
  }
}

// Bytes i mod 251 of lengths around one and two rates: the padding in the last lane, a full
// block, and a second permutation (digests from an independent implementation).
TEST(Keccak256, MatchesKnownDigestsAcrossBlocks) {
  const std::pair<size_t, const char*> cases[] = {
      {1, "bc36789e7a1e281436464229828f817d6612f7b477d66591ff96a9e064bcc98a"},
      {135, "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
      {136, "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
      {137, "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
      {271, "27eceb59ebc3dc8a04a5b135be641591a7278540e4556a2ba9f408194e666ec3"},
      {272, "8e2476e65823b24d96ebe239f2c1534cdf763e689e2410c3b1cb0c74e6177bfc"},
      {300, "4699841dafd5e26cca72b05a41d38c96b4b468e5a6cbf694cbebe77dacdf6528"},
  };
  for (const auto& [size, digest] : cases) {
    std::vector<uint8_t> input(size);
    for (size_t i = 0; i < size; ++i) input[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(hex::encode(hash::keccak256(input)), digest) << size;
  }
}

TEST(Keccak256, RateBoundaryInputsDiffer) {
  // 135, 136 and 137 bytes exercise the padding byte landing in the last lane and a full block.
  auto a = hash::keccak256(std::string(135, 'x'));
  auto b = hash::keccak256(std::string(136, 'x'));
  auto c = hash::keccak256(std::string(137, 'x'));
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

TEST(Sha, MatchesKnownDigests) {
  EXPECT_EQ(hex::encode(hash::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex::encode(hash::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex::encode(hash::sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex::encode(hash::ripemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

TEST(Sha, IncrementalEqualsOneShot) {
  hash::Sha256 s;
  s.update("ab").update("c");
  EXPECT_EQ(s.finish(), hash::sha256("abc"));
  hash::Sha512 t;
  t.update("a").update("bc");
  EXPECT_EQ(t.finish(), hash::sha512("abc"));
}

}  // namespace
