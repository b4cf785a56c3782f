// The bytes that the answers of one JSON-RPC request, a batch included, may take together, so
// that a small request cannot make a huge answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/rpc.h"

namespace api {

inline constexpr size_t REQUEST_ANSWER_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view RPC_ANSWER_BUDGET_MESSAGE =
    "request answer budget spent: its answers may take 16777216 bytes together";

// What the answers of one request have taken so far.
class AnswerBudget {
 public:
  explicit AnswerBudget(size_t bytes = REQUEST_ANSWER_BYTES) : left_(bytes) {}
  bool spent() const { return spent_; }
  // `envelope`, or, when it would pass what is left, the refusal for `id` in its place; from
  // then on the budget is spent.
  std::string take(const json::Value& id, std::string envelope);

 private:
  size_t left_;
  bool spent_ = false;
};

// The envelope of `request` answered within `budget` (nothing for a notification): refused
// without running once the budget is spent. An answer that can be big is made away from this
// thread, so that a batch's answers, however big, hold up none of the other connections'
// requests.
boost::asio::awaitable<std::optional<std::string>> answer_within(
    AnswerBudget& budget, std::shared_ptr<const RpcParts> parts, JsonRpcRequest request);

}  // namespace api
