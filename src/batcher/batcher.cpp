#include "batcher/batcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/log/log.h"

namespace batcher {
namespace {

namespace asio = boost::asio;

// The window's end, shared with the timer's handler, which may run after the batch is gone.
struct Window {
  bool over = false;
  asio::cancellation_signal stop;
};

// Starts `timer`, whose end cancels the waits bound to the window's signal.
std::shared_ptr<Window> open_window(asio::steady_timer& timer) {
  auto window = std::make_shared<Window>();
  timer.async_wait([window](error_code ec) {
    if (ec) return;
    window->over = true;
    window->stop.emit(asio::cancellation_type::all);
  });
  return window;
}

// Gathers entries after `first` until the window ends, the batch is full or the queue closes.
asio::awaitable<std::vector<QueuedAction>> gather(ActionQueue& queue, QueuedAction first) {
  std::vector<QueuedAction> batch;
  batch.push_back(std::move(first));
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, BATCH_WINDOW_MS);
  const std::shared_ptr<Window> window = open_window(timer);
  for (;;) {
    // A waiting entry is taken at once, however long the batch took so far (a slow or loaded
    // machine must not split what was already queued); only an empty queue waits, and the
    // window's end cancels that wait (an entry the wait has already received is kept).
    while (batch.size() < MAX_BATCH_ACTIONS &&
           queue.try_receive([&](error_code, QueuedAction q) { batch.push_back(std::move(q)); })) {
    }
    if (batch.size() >= MAX_BATCH_ACTIONS || window->over) break;
    std::tuple<error_code, QueuedAction> next = co_await queue.async_receive(
        asio::bind_cancellation_slot(window->stop.slot(), asio::as_tuple(asio::use_awaitable)));
    if (std::get<0>(next)) break;  // the window ended, or the queue closed
    batch.push_back(std::move(std::get<1>(next)));
  }
  timer.cancel();
  co_return batch;
}

// The next entry, or none once the wall clock passes its next whole second (where every slot
// starts: a block's slot is numbered from its timestamp in seconds). `closed` tells the queue's
// end from the clock's.
asio::awaitable<std::optional<QueuedAction>> next_or_second(ActionQueue& queue, bool& closed) {
  const auto ex = co_await asio::this_coro::executor;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto into = since - std::chrono::floor<std::chrono::seconds>(since);
  asio::steady_timer timer(ex, std::chrono::seconds(1) - into + std::chrono::milliseconds(20));
  const std::shared_ptr<Window> window = open_window(timer);
  std::tuple<error_code, QueuedAction> next = co_await queue.async_receive(
      asio::bind_cancellation_slot(window->stop.slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  if (!std::get<0>(next)) co_return std::move(std::get<1>(next));
  closed = !window->over;
  co_return std::nullopt;
}

// The blocks of actions that wait for a block of ours, each announced; the failures printed.
void announce_waiting(const blockchain::WaitingBlocks& made, const Announce& announce) {
  for (const auto& [id, error] : made.failures)
    logging::line("[chain] re-queued action " + id + " failed: " + error);
  if (announce)
    for (const block::Block& b : made.blocks) announce(b);
}

}  // namespace

asio::awaitable<void> run_batcher(std::shared_ptr<blockchain::SharedChain> shared,
                                  blockchain::Producer producer, std::shared_ptr<ActionQueue> queue,
                                  Announce announce) {
  for (;;) {
    // Awaited values are named before use: GCC 12 miscompiles some other forms in coroutines.
    // While idle, the start of every slot is a chance to make a block of the waiting actions.
    bool closed = false;
    std::optional<QueuedAction> first = co_await next_or_second(*queue, closed);
    if (closed) co_return;
    if (!first) {
      blockchain::WaitingBlocks made;
      {
        auto chain = co_await shared->lock();
        if (!chain->waiting.empty())
          made = chain->make_waiting_blocks(producer.validator_address, producer.slot_duration_ms);
      }
      announce_waiting(made, announce);
      continue;
    }
    std::vector<QueuedAction> batch = co_await gather(*queue, std::move(*first));

    std::vector<action::ActionEnvelope> envelopes;
    envelopes.reserve(batch.size());
    for (const QueuedAction& q : batch) envelopes.push_back(q.envelope.clone());

    std::expected<blockchain::BatchOutcome, std::string> outcome;
    blockchain::WaitingBlocks waiting;
    {
      auto chain = co_await shared->lock();
      // Acknowledged before these were submitted, they go first.
      if (!chain->waiting.empty())
        waiting = chain->make_waiting_blocks(producer.validator_address, producer.slot_duration_ms);
      outcome = chain->finalize_batch(std::move(envelopes), producer.validator_address,
                                      producer.slot_duration_ms);
    }
    announce_waiting(waiting, announce);

    // Every reply goes out before the broadcast starts; a submitter that stopped waiting is
    // simply not told.
    for (size_t i = 0; i < batch.size(); ++i) {
      SubmitResult result = !outcome ? SubmitResult(std::unexpected(outcome.error()))
                            : outcome->outcomes[i]
                                ? SubmitResult(outcome->block->index)
                                : SubmitResult(std::unexpected(outcome->outcomes[i].error()));
      if (batch[i].reply) batch[i].reply->try_send(error_code{}, std::move(result));
    }
    if (outcome && outcome->block && announce) announce(*outcome->block);
  }
}

}  // namespace batcher
