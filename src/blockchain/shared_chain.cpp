#include "blockchain/shared_chain.h"

#include <utility>

namespace blockchain {

SharedChain::SharedChain(const boost::asio::any_io_executor& ex, Blockchain loaded)
    : chain_(ex, std::move(loaded)) {
  views_.publish(chain_.unsafe_get(), true);
  chain_.on_release([this](const Blockchain& c) { views_.publish(c); });
}

}  // namespace blockchain
