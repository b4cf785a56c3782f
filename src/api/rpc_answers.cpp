#include "api/rpc_answers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;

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
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const RpcResult result = co_await handle_json_rpc(std::move(parts), std::move(request));
  if (!id) co_return std::nullopt;
  co_return budget.take(*id, rpc_envelope(*id, result));
}

}  // namespace api
