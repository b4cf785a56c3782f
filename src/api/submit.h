// The one road from the HTTP side into the chain, and the reply every action endpoint sends.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "action/action.h"
#include "action/action_fields.h"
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

// "long" or "short" in any letter case; else the refusal text that quotes the lower-cased word.
[[nodiscard]] std::expected<action::PositionSide, std::string> read_side_word(
    std::string_view word);

// Reads `body` as the action record `A` under its field list: an object (keys in any order,
// unknown keys skipped) or an array of the values in field order, with nothing but white space
// after it. `optional_mask` bit i lets field i be absent (it keeps its default). A side comes as
// a word, looked at once the whole body is read. Errors are the JSON reader's texts.
template <class A>
[[nodiscard]] BuiltAction read_action_body(std::string_view body, std::string_view record_name,
                             uint64_t optional_mask = 0) {
  A a{};
  std::string side;
  auto side_word = [&](json::Reader& r, action::PositionSide&) { return r.read_string_into(side); };
  const json::NamedShape shape("struct " + std::string(record_name), json::field_names<A>,
                               optional_mask);
  auto read = json::read_document(body, json::Source::text, [&](json::Reader& r) {
    return json::read_fields_into(r, shape, a, side_word);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if constexpr (requires { a.side; }) {
    auto s = read_side_word(side);
    if (!s) return std::unexpected(std::move(s.error()));
    a.side = *s;
  }
  return a;
}

// A body record's name as a template argument: "TransferBody".
template <size_t N>
struct BodyName {
  char text[N];
  constexpr BodyName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An action endpoint whose body is the record `A`, named `Name` in its errors. The body is read
// in a plain function, so no field list lives in the coroutine frame.
template <class A, BodyName Name, uint64_t OptionalMask = 0>
boost::asio::awaitable<Response> post_body(std::shared_ptr<batcher::ActionQueue> actions,
                                           Request req) {
  BuiltAction action = read_action_body<A>(req.body, Name.view(), OptionalMask);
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
