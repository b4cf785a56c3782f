#include "batcher/batcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <tuple>
#include <vector>

namespace batcher {
namespace {

namespace asio = boost::asio;
using network::QueuedAction;

// The window's end, shared with the timer's handler, which may run after the batch is gone.
struct Window {
  bool over = false;
  asio::cancellation_signal stop;
};

// Gathers entries after `first` until the window ends, the batch is full or the queue closes.
asio::awaitable<std::vector<QueuedAction>> gather(network::ActionQueue& queue, QueuedAction first) {
  std::vector<QueuedAction> batch;
  batch.push_back(std::move(first));
  const auto ex = co_await asio::this_coro::executor;
  auto window = std::make_shared<Window>();
  asio::steady_timer timer(ex, BATCH_WINDOW_MS);
  timer.async_wait([window](network::error_code ec) {
    if (ec) return;
    window->over = true;
    window->stop.emit(asio::cancellation_type::all);
  });
  while (batch.size() < MAX_BATCH_ACTIONS && !window->over) {
    // A waiting entry is taken at once; only an empty queue waits, and the window's end
    // cancels that wait (an entry the wait has already received is kept).
    std::tuple<network::error_code, QueuedAction> next = co_await queue.async_receive(
        asio::bind_cancellation_slot(window->stop.slot(), asio::as_tuple(asio::use_awaitable)));
    if (std::get<0>(next)) break;  // the window ended, or the queue closed
    batch.push_back(std::move(std::get<1>(next)));
  }
  timer.cancel();
  co_return batch;
}

}  // namespace

asio::awaitable<void> run_batcher(std::shared_ptr<network::SharedState> shared,
                                  std::shared_ptr<network::ActionQueue> queue, Announce announce) {
  for (;;) {
    // Awaited values are named before use: GCC 12 miscompiles some other forms in coroutines.
    std::tuple<network::error_code, QueuedAction> first =
        co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(first)) co_return;
    std::vector<QueuedAction> batch = co_await gather(*queue, std::move(std::get<1>(first)));

    std::vector<action::ActionEnvelope> envelopes;
    envelopes.reserve(batch.size());
    for (const QueuedAction& q : batch) envelopes.push_back(q.envelope.clone());

    std::expected<blockchain::BatchOutcome, std::string> outcome;
    {
      auto chain = co_await shared->chain.lock();
      outcome = chain->finalize_batch(std::move(envelopes), shared->validator_address,
                                      shared->slot_duration_ms);
    }

    // Every reply goes out before the broadcast starts; a submitter that stopped waiting is
    // simply not told.
    for (size_t i = 0; i < batch.size(); ++i) {
      network::SubmitResult result =
          !outcome ? network::SubmitResult(std::unexpected(outcome.error()))
          : outcome->outcomes[i]
              ? network::SubmitResult(outcome->block->index)
              : network::SubmitResult(std::unexpected(outcome->outcomes[i].error()));
      if (batch[i].reply) batch[i].reply->try_send(network::error_code{}, std::move(result));
    }
    if (outcome && outcome->block && announce) announce(*outcome->block);
  }
}

}  // namespace batcher
