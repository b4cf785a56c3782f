#include "main/startup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace {

TEST(Startup, PeerListIsSplitTrimmedAndEmptyPiecesDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> peers;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"a:1", {"a:1"}},
      {"  a:1 ,, \tb:2 ,", {"a:1", "b:2"}},
      {"b:2,a:1", {"b:2", "a:1"}},
      {"host name:1", {"host name:1"}},  // inner blanks stay: the resolver judges the address
  };
  for (const Case& c : cases) EXPECT_EQ(startup::split_peers(c.text), c.peers) << c.text;
}

// "0x" and 40 hex digits of any case, kept lower-cased; any other text is not an address.
TEST(Startup, ValidatorAddressIsZeroXAndFortyHexDigitsKeptLowerCased) {
  const std::string digits = "ABCdef0123456789ABCDEF0123456789abcdef01";
  struct Case {
    std::string typed;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"0x" + digits, "0xabcdef0123456789abcdef0123456789abcdef01"},
      {"0x" + std::string(40, '0'), "0x" + std::string(40, '0')},
      {"0X" + digits, std::nullopt},
      {digits + "00", std::nullopt},                         // no 0x
      {"0x" + digits.substr(1), std::nullopt},               // 39 digits
      {"0x" + digits + "0", std::nullopt},                   // 41 digits
      {"0x" + digits.substr(1) + "g", std::nullopt},         // not hex
      {"0x" + digits.substr(2) + "\xc3\x89", std::nullopt},  // É, two bytes
      {"notanaddress", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(startup::kept_validator_address(c.typed), c.kept) << c.typed;
}

// The node context starts with the genesis block alone, no peers, no claims, peer ids from one,
// the producer it was given, and both faucets' key only when one was given.
TEST(Startup, NodeContextStartsWithGenesisAndEmptyParts) {
  boost::asio::io_context io;
  auto node =
      startup::make_node_context(io.get_executor(), std::nullopt, {std::string("0xabc"), 2000});
  EXPECT_EQ(node->chain.unsafe_get().blocks.size(), 1u);
  EXPECT_EQ(node->chain.view()->tip_index, 0u);
  EXPECT_TRUE(node->peers.map.unsafe_get().empty());
  EXPECT_EQ(node->peers.next_id.load(), 1u);
  EXPECT_EQ(node->producer.validator_address, "0xabc");
  EXPECT_EQ(node->producer.slot_duration_ms, 2000u);
  EXPECT_FALSE(node->faucet->has_key());
  EXPECT_TRUE(node->faucet->claims().unsafe_get().empty());
  EXPECT_TRUE(
      startup::make_node_context(io.get_executor(), std::nullopt, {}, false, std::string("k"))
          ->faucet->has_key());
}

}  // namespace
