// The one road from the HTTP side into the chain, and the reply every action endpoint sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "action/action.h"
#include "api/parts.h"
#include "api/router.h"
#include "batcher/queue.h"
#include "platform/json/json.h"

namespace api {

// {"success":false,"error":"..."} with the message escaped as compact JSON escapes it.
std::string err_json(std::string_view message);
// {"success":true,"action_id":"...","finalized_index":N}
std::string ok_json(std::string_view action_id, uint64_t finalized_index);

// An action in a block: its envelope's id and the block's index.
struct Submitted {
  std::string action_id;
  uint64_t finalized_index = 0;
};
using SubmitOutcome = std::expected<Submitted, std::string>;

// Queues the action and waits (without time-out) until it is in a block or refused. A VEXO
// token action whose recipient looks like an EVM address is refused before anything is queued.
boost::asio::awaitable<SubmitOutcome> submit_action(std::shared_ptr<batcher::ActionQueue> actions,
                                                    action::Action action);
// The reply text of an outcome.
std::string reply_text(const SubmitOutcome& outcome);
// submit_action's outcome as its reply text.
boost::asio::awaitable<std::string> submit(std::shared_ptr<batcher::ActionQueue> actions,
                                           action::Action action);

// An action made from a request body, or why the body was refused.
using BuiltAction = std::expected<action::Action, std::string>;

// The answer of an action endpoint: a refused body queues nothing and gets the error reply; a
// built action goes to submit, and its reply text is the answer.
boost::asio::awaitable<Response> post_built(std::shared_ptr<batcher::ActionQueue> actions,
                                            BuiltAction action);

// One field of a request-body record: its JSON key and where its value goes.
struct BodyField {
  std::string_view key;
  std::variant<std::string*, uint64_t*, bool*> out;
};

// Reads `body` as one record: an object (keys in any order, unknown keys skipped) or an array
// of the values in field order, with nothing but white space after it. `optional_mask` bit i
// lets field i be absent (it keeps its value). Errors are the JSON reader's texts.
[[nodiscard]] json::Status read_body(std::string_view body, std::string_view record_name,
                                     std::initializer_list<BodyField> fields,
                                     uint64_t optional_mask = 0);

// The action a body was read into, or the reader's refusal.
template <class A>
[[nodiscard]] BuiltAction built(json::Status read, const A& action) {
  if (!read) return std::unexpected(std::move(read.error()));
  return action;
}

// An action endpoint whose body `Build` turns into its action.
template <BuiltAction (*Build)(std::string_view)>
boost::asio::awaitable<Response> post_action(std::shared_ptr<batcher::ActionQueue> actions,
                                             Request req) {
  BuiltAction action = Build(req.body);
  co_return co_await post_built(std::move(actions), std::move(action));
}

// One action endpoint: POST on `path`, bound to the action queue.
struct ActionRoute {
  std::string_view path;
  boost::asio::awaitable<Response> (*handler)(std::shared_ptr<batcher::ActionQueue>, Request);
};
void add_action_routes(Router& router, const Parts& parts,
                       std::initializer_list<ActionRoute> routes);

// The answer of every action endpoint: status 200, application/json, the reply text.
Response reply(std::string text);

}  // namespace api
