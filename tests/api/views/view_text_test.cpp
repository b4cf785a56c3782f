#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "api/parts.h"
#include "blockchain/shared_chain.h"

namespace {

namespace asio = boost::asio;

// Set by the asking thread's other work; the slow text waits (boundedly) to see it.
std::atomic<bool> other_work_ran{false};

blockchain::ViewText slow_text(const blockchain::ChainView&) {
  for (int i = 0; i < 300 && !other_work_ran.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {other_work_ran.load() ? "made while other work ran" : "made alone", {}};
}

// A connection's thread serves many connections: while one asks for a text that takes long to
// make, the others' work on that thread goes on, and later askers get the same text.
TEST(ViewText, ATextNotYetMadeHoldsUpNoOtherWorkOfTheAskingThread) {
  asio::io_context io;
  auto chain =
      std::make_shared<blockchain::SharedChain>(io.get_executor(), blockchain::Blockchain::fresh());
  const api::Published published{
      std::shared_ptr<const blockchain::ViewPublisher>(chain, &chain->views()),
      std::make_shared<asio::thread_pool>(2)};
  std::shared_ptr<const blockchain::ViewText> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first =
            co_await api::view_text(published, blockchain::ViewTextKind::chain_pretty, slow_text);
        second =
            co_await api::view_text(published, blockchain::ViewTextKind::chain_pretty, slow_text);
      },
      asio::detached);
  asio::post(io, [] { other_work_ran = true; });
  io.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "made while other work ran");
  EXPECT_EQ(second, first);
}

}  // namespace
