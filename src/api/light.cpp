#include "api/light.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "evm/evm_state.h"
#include "merkle/merkle.h"
#include "platform/json/fields.h"

namespace api {

namespace asio = boost::asio;

namespace {

// One form-data component: '+' is a blank, then "%XX" escapes are decoded.
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

uint64_t read_u64_or_zero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The found answer: the account field, the balance as text, the tip and the proof.
std::string found_json(const block::Block& tip, std::string_view account_field,
                       std::string_view account, std::string balance,
                       std::span<const merkle::MerkleProofStep> proof) {
  json::Object o;
  o.emplace(account_field, json::Value(account));
  o.emplace("balance", json::Value(std::move(balance)));
  o.emplace("block_hash", json::Value(tip.hash));
  o.emplace("block_index", json::Value(tip.index));
  o.emplace("found", json::Value(true));
  o.emplace("proof", merkle::proof_to_value(proof));
  o.emplace("state_root", optional_text(tip.state_root));
  return json::to_string(json::Value(std::move(o)));
}

std::string not_found_json(std::string_view account_field, std::string_view account) {
  json::Object o;
  o.emplace(account_field, json::Value(account));
  o.emplace("found", json::Value(false));
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace

std::expected<uint64_t, std::string> read_from_query(std::string_view query) {
  std::optional<std::string> from;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    if (!json::is_valid_utf8(key) || !json::is_valid_utf8(value))
      return std::unexpected("Failed to deserialize query string: invalid UTF-8");
    if (key == "from") from = std::move(value);  // a repeated key keeps its last value
  }
  return from ? read_u64_or_zero(*from) : 0;
}

namespace {

// A header's fields, in byte order of the keys; the actions enter only through their digest.
constexpr auto kHeaderFields =
    std::tuple{json::computed<block::Block>(
                   "actions_hash",
                   [](const block::Block& b) { return block::Block::actions_digest(b.actions); }),
               json::field("hash", &block::Block::hash),
               json::field("index", &block::Block::index),
               json::field("prev_hash", &block::Block::prev_hash),
               json::field("proposer", &block::Block::proposer),
               json::field("state_root", &block::Block::state_root),
               json::field("timestamp", &block::Block::timestamp)};

void write_header(json::Writer& w, const block::Block& b) {
  json::write_object<kHeaderFields>(w, b);
}

}  // namespace

std::string headers_json(blockchain::BlockSpan blocks, uint64_t from) {
  std::string out;
  json::Writer w(out, true);
  w.begin_array();
  for (uint64_t i = from; i < blocks.size(); ++i) write_header(w, blocks[i]);
  w.end_array();
  return out;
}

blockchain::ViewText all_headers(const blockchain::ChainView& view) {
  blockchain::ViewText t;
  t.marks.reserve(view.blocks.size());
  json::Writer w(t.text, true);
  w.begin_array();
  view.blocks.for_each_run(0, [&](std::span<const block::Block> run) {
    for (const block::Block& b : run) {
      t.marks.push_back(t.text.size());
      write_header(w, b);
    }
  });
  w.end_array();
  return t;
}

Response headers_answer(std::shared_ptr<const blockchain::ViewText> all, uint64_t from) {
  if (from >= all->marks.size()) return json_response("[]");
  // The list from `from` is "[" and the rest of the whole list from that element's separator,
  // with the comma of a later element left out.
  const size_t at = all->marks[from] + (from > 0 ? 1 : 0);
  const std::string_view rest = std::string_view(all->text).substr(at);
  return shared_json_response(std::move(all), rest, "[");
}

// The proof is made from the state after `tip`, so the two belong together.
std::string vexo_proof_json(const block::Block& tip, const state::WorldState& state,
                            std::string_view pubkey) {
  auto proof = state.prove_vexo_balance(pubkey);
  if (!proof) return not_found_json("pubkey", pubkey);
  return found_json(tip, "pubkey", pubkey, std::to_string(proof->first), proof->second);
}

std::string evm_proof_json(const block::Block& tip, const state::WorldState& state,
                           std::string_view account_key) {
  auto proof = state.prove_evm_balance(account_key);
  if (!proof) return not_found_json("address", account_key);
  return found_json(tip, "address", account_key, evm::u128_to_string(proof->first), proof->second);
}

std::string vexo_proof_json(const blockchain::Blockchain& chain, std::string_view pubkey) {
  return vexo_proof_json(chain.blocks.back(), chain.state, pubkey);
}

std::string evm_proof_json(const blockchain::Blockchain& chain, std::string_view account_key) {
  return evm_proof_json(chain.blocks.back(), chain.state, account_key);
}

std::string invalid_evm_address_json() {
  return R"({"error":"invalid EVM address","found":false})";
}

asio::awaitable<Response> light_headers(Published published, Request request) {
  std::expected<uint64_t, std::string> from = read_from_query(request.query);
  if (!from) co_return text_response(http::status::bad_request, std::move(from.error()));
  // The whole list is made once per tip; every `from` is sent as a part of it.
  auto all = co_await view_text(published, blockchain::ViewTextKind::light_headers, all_headers);
  co_return headers_answer(std::move(all), *from);
}

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::string> make_proof(std::shared_ptr<const blockchain::ChainView> view,
                                        std::string key, bool evm) {
  co_return evm ? evm_proof_json(view->tip(), view->state, key)
                : vexo_proof_json(view->tip(), view->state, key);
}

// A proof reads the published view's kept tree; it is made on the text makers all the same, so
// that a view whose tree is not yet up to date never holds up the connection's thread.
asio::awaitable<Response> proof_answer(Published published, std::string key, bool evm) {
  std::string body = co_await asio::co_spawn(published.text_makers->get_executor(),
                                             make_proof(published.current(), std::move(key), evm),
                                             asio::use_awaitable);
  co_return json_response(std::move(body));
}

}  // namespace

asio::awaitable<Response> light_proof_vexo(Published published, Request request) {
  co_return co_await proof_answer(std::move(published), std::string(request.param("pubkey")),
                                  false);
}

asio::awaitable<Response> light_proof_evm(Published published, Request request) {
  std::optional<evm::Address> address = evm::parse_address(request.param("address"));
  if (!address) co_return json_response(invalid_evm_address_json());
  co_return co_await proof_answer(std::move(published), evm::EvmState::addr_key(*address), true);
}

void add_light_routes(Router& router, const Parts& parts) {
  router.get("/light/headers", with(parts.published, light_headers))
      .get("/light/proof/vexo/{pubkey}", with(parts.published, light_proof_vexo))
      .get("/light/proof/evm/{address}", with(parts.published, light_proof_evm));
  // A light client checks any node, not only the one that served its page.
  for (std::string_view path :
       {"/light/headers", "/light/proof/vexo/{pubkey}", "/light/proof/evm/{address}"})
    router.open_to_all_origins(path, http::verb::get);
}

}  // namespace api
