/*
 * Turns one action into the JSON reply of an action endpoint. submit_action refuses some token
 * actions up front, wraps the action in an envelope and sends it to the batcher's queue with its
 * own one-slot reply channel, then waits on that channel for the block index or a refusal.
 * reply_text formats the outcome with err_json or ok_json. post_built answers a body that failed
 * to parse without queueing anything, and add_action_routes registers each endpoint as a POST
 * handler bound to the shared queue.
 */
#include "api/submit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/unicode/unicode.h"
#include "state/signing.h"

namespace api {

namespace asio = boost::asio;

// The frame is fixed text and only the message is escaped, so any refusal text can be passed in as
// it is.
std::string err_json(std::string_view message) {
  std::string out = "{\"success\":false,\"error\":\"";
  json::escape_append(out, message);
  out += "\"}";
  return out;
}

// The index is written as a bare JSON number, so id "ab" and index 7 give
// {"success":true,"action_id":"ab","finalized_index":7}.
std::string ok_json(std::string_view action_id, uint64_t finalized_index) {
  return "{\"success\":true,\"action_id\":\"" + std::string(action_id) +
         "\",\"finalized_index\":" + std::to_string(finalized_index) + "}";
}

namespace {

// The one field of each VEXO token kind that names a native recipient.
const std::string* native_recipient(const action::Action& a) {
  // For an approval the spender counts as the recipient; any other action kind yields nullptr and
  // is never refused here.
  if (const auto* m = std::get_if<action::Erc20Mint>(&a)) return &m->to;
  if (const auto* t = std::get_if<action::Erc20Transfer>(&a)) return &t->to;
  if (const auto* p = std::get_if<action::Erc20Approve>(&a)) return &p->spender;
  if (const auto* f = std::get_if<action::Erc20TransferFrom>(&a)) return &f->to;
  return nullptr;
}

}  // namespace

namespace {
// Why an action is refused before queueing, if it is.
std::optional<std::string> refusal(const action::Action& action) {
  const std::string* to = native_recipient(action);
  // An empty optional means the action may be queued.
  if (to == nullptr || !state::looks_like_evm_address(*to)) return std::nullopt;
  return "recipient looks like an EVM address, not a native VEXO key -- use BridgeToEvm instead, "
         "or this would strand the funds permanently";
}
}  // namespace

// Results of co_await are kept in named tuples: GCC 12 mishandles structured bindings and
// conditions around co_await in some coroutines.
asio::awaitable<SubmitOutcome> submit_action(std::shared_ptr<batcher::ActionQueue> actions,
                                             action::Action action) {
  std::optional<std::string> refused = refusal(action);
  if (refused) co_return std::unexpected(std::move(*refused));
  action::ActionEnvelope envelope = action::ActionEnvelope::make(std::move(action));
  // The id is copied because the envelope is moved into the queue entry, and the success reply
  // still needs it.
  std::string id = envelope.id;
  // Capacity 1 lets the batcher's single non-waiting try_send succeed even before this coroutine
  // starts receiving.
  auto channel = std::make_shared<batcher::ReplyChannel>(actions->get_executor(), 1);
  // The wrapped handle closes the channel if the batcher drops the entry without replying, so the
  // receive below ends with an error instead of waiting for ever.
  batcher::QueuedAction entry{std::move(envelope), batcher::reply_handle(channel)};
  std::tuple<batcher::error_code> sent = co_await actions->async_send(
      batcher::error_code{}, std::move(entry), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent))
    co_return std::unexpected("internal error: action queue is not accepting submissions");
  // There is no time-out: this waits until the batcher replies or the channel closes.
  std::tuple<batcher::error_code, batcher::SubmitResult> got =
      co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(got))
    co_return std::unexpected("internal error: batcher dropped this submission without a reply");
  const batcher::SubmitResult& result = std::get<1>(got);
  // The batcher's refusal text, such as a failed action's error, is passed through unchanged.
  if (!result) co_return std::unexpected(result.error());
  co_return Submitted{std::move(id), *result};
}

std::string reply_text(const SubmitOutcome& outcome) {
  if (!outcome) return err_json(outcome.error());
  return ok_json(outcome->action_id, outcome->finalized_index);
}

asio::awaitable<std::string> submit(std::shared_ptr<batcher::ActionQueue> actions,
                                    action::Action action) {
  SubmitOutcome outcome = co_await submit_action(std::move(actions), std::move(action));
  co_return reply_text(outcome);
}

std::expected<action::PositionSide, std::string> read_side_word(std::string_view word) {
  // Compared after lower-casing, so "LONG" gives Long, while "Buy" is refused with a message
  // quoting "buy".
  const std::string lower = unicode::to_lower(word);
  if (lower == "long") return action::PositionSide::Long;
  if (lower == "short") return action::PositionSide::Short;
  return std::unexpected("side must be \"long\" or \"short\", got \"" + lower + "\"");
}

Response reply(std::string text) { return json_response(std::move(text)); }

asio::awaitable<Response> post_built(std::shared_ptr<batcher::ActionQueue> actions,
                                     BuiltAction action) {
  // A body that failed to parse never reaches the queue; its error text becomes the reply.
  if (!action) co_return reply(err_json(action.error()));
  std::string text = co_await submit(std::move(actions), std::move(*action));
  co_return reply(std::move(text));
}

void add_action_routes(Router& router, const Parts& parts,
                       std::initializer_list<ActionRoute> routes) {
  // Every route's handler gets the same queue, parts.actions, as its first argument.
  for (const ActionRoute& r : routes) router.post(r.path, with(parts.actions, r.handler));
}

}  // namespace api
