#include "network/shared_state.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;

TEST(SharedState, StartsWithGenesisEmptyMapsAndPeerIdOne) {
  asio::io_context io;
  auto shared =
      network::make_shared_state(io.get_executor(), std::nullopt, std::string("0xabc"), 2000);
  auto& s = *shared;
  EXPECT_EQ(s.chain.unsafe_get().blocks.size(), 1u);
  EXPECT_TRUE(s.peers.map.unsafe_get().empty());
  EXPECT_EQ(s.validator_address, "0xabc");
  EXPECT_EQ(s.slot_duration_ms, 2000u);
  EXPECT_EQ(s.peers.next_id.load(), 1u);
}

}  // namespace
