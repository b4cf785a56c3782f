#include "api/rpc_answers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::string> answer_and_envelope(std::shared_ptr<const RpcParts> parts,
                                                 JsonRpcRequest request, json::Value id) {
  const RpcResult result = co_await handle_json_rpc(std::move(parts), std::move(request));
  co_return rpc_envelope(id, result);
}

}  // namespace

std::string AnswerBudget::take(const json::Value& id, std::string envelope) {
  if (!spent_ && envelope.size() <= left_) {
    left_ -= envelope.size();
    return envelope;
  }
  spent_ = true;
  return rpc_envelope(
      id, std::unexpected(rpc_error(std::string(RPC_ANSWER_BUDGET_MESSAGE), RPC_BUSY_CODE)));
}

asio::awaitable<std::optional<std::string>> answer_within(AnswerBudget& budget,
                                                          std::shared_ptr<const RpcParts> parts,
                                                          JsonRpcRequest request) {
  const std::optional<json::Value> id = request.id;
  if (budget.spent()) {
    if (!id) co_return std::nullopt;
    co_return budget.take(*id, {});
  }
  std::string envelope;
  if (json_rpc_answer_may_be_big(request.method)) {
    // Its result and envelope can take megabytes: they are made on the text makers, and only
    // the finished text comes back to this connection's thread.
    const std::shared_ptr<asio::thread_pool> makers = parts->published.text_makers;
    envelope = co_await asio::co_spawn(
        makers->get_executor(),
        answer_and_envelope(std::move(parts), std::move(request), id.value_or(json::Value())),
        asio::use_awaitable);
  } else {
    // Small: made here, after whatever else waits on this thread, so that a batch's answers
    // take turns with the other connections' requests.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    envelope = co_await answer_and_envelope(std::move(parts), std::move(request),
                                            id.value_or(json::Value()));
  }
  if (!id) co_return std::nullopt;
  co_return budget.take(*id, std::move(envelope));
}

}  // namespace api
