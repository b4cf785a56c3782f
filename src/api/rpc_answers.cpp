#include "api/rpc_answers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;

std::string AnswerBudget::take(const json::Value& id, std::string answer) {
  if (!spent_ && answer.size() <= left_) {
    left_ -= answer.size();
    return answer;
  }
  spent_ = true;
  return rpc_err_code(id, RPC_BUSY_CODE, RPC_ANSWER_BUDGET_MESSAGE);
}

asio::awaitable<std::string> answer_within(AnswerBudget& budget,
                                           std::shared_ptr<const RpcParts> parts,
                                           JsonRpcRequest request) {
  if (budget.spent()) co_return budget.take(request.id, {});
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const json::Value id = request.id;
  std::string out = co_await handle_json_rpc(std::move(parts), std::move(request));
  co_return budget.take(id, std::move(out));
}

}  // namespace api
