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

// Lower-cased as whole Unicode text, not byte by byte in ASCII; nothing else is changed.
TEST(Startup, ValidatorAddressIsKeptUnicodeLowerCased) {
  struct Case {
    std::string typed, kept;
  };
  const std::vector<Case> cases = {
      {"0xABCdef0123456789ABCDEF0123456789abcdef01", "0xabcdef0123456789abcdef0123456789abcdef01"},
      {"0x\xc3\x89LAN\xc3\x80\xc3\x96", "0x\xc3\xa9lan\xc3\xa0\xc3\xb6"},  // ÉLANÀÖ
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                            // ΣΑ
      {"\xd0\x96", "\xd0\xb6"},                                            // Ж
      {"0X 1", "0x 1"},  // its form is not checked
      {"", ""},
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
