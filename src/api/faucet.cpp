#include "api/faucet.h"

#include "api/submit.h"
#include "crypto/crypto.h"
#include "evm/evm_state.h"
#include "platform/hex/hex.h"
#include "state/signing.h"
#include "state/transition.h"

namespace api {

namespace asio = boost::asio;
using Actions = std::shared_ptr<batcher::ActionQueue>;
using Clock = std::chrono::steady_clock;

FaucetClock faucet_clock = &Clock::now;

namespace {

constexpr std::string_view kDisabled =
    "faucet is disabled on this node (no treasury key configured)";

// The `to` of a one-field faucet body: the fields of the EVM faucet action.
[[nodiscard]] std::expected<std::string, std::string> read_to(std::string_view body,
                                                              std::string_view record) {
  BuiltAction a = read_action_body<action::EvmFaucet>(body, record);
  if (!a) return std::unexpected(std::move(a.error()));
  return std::get<action::EvmFaucet>(std::move(*a)).to;
}

// The claim's action submitted, and the claim settled by its outcome.
asio::awaitable<std::string> submit_claimed(std::shared_ptr<Faucet> faucet, Actions actions,
                                            Faucet::Held held,
                                            std::expected<action::Action, std::string> a) {
  SubmitOutcome outcome = std::unexpected(a ? std::string() : a.error());
  if (a) {
    SubmitOutcome submitted = co_await submit_action(std::move(actions), std::move(*a));
    outcome = std::move(submitted);
  }
  const bool in_block = outcome.has_value();
  co_await faucet->settle(held, in_block);
  co_return reply_text(outcome);
}

}  // namespace

asio::awaitable<std::expected<Faucet::Held, std::string>> Faucet::claim(std::string key) {
  async::Locked<Cooldowns>::Access claims = co_await claims_.lock();
  const Clock::time_point now = faucet_clock();
  std::optional<std::string> refusal = check_and_record_claim(*claims, key, now);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return Held{std::move(key), now};
}

asio::awaitable<void> Faucet::settle(const Held& held, bool in_block) {
  if (in_block) co_return;
  async::Locked<Cooldowns>::Access claims = co_await claims_.lock();
  if (auto it = claims->find(held.key); it != claims->end() && it->second == held.at)
    claims->erase(it);
}

// parse_address itself takes any number of "0x", as the EvmFaucet actions that chains already
// hold were applied; only a new claim is held to one.
std::optional<evm::Address> faucet_address(std::string_view to) {
  to = hex::strip_0x(to);
  if (to.starts_with("0x")) return std::nullopt;
  return evm::parse_address(to);
}

std::optional<uint64_t> cooldown_minutes(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  const auto s = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(elapsed).count());
  if (s >= FAUCET_COOLDOWN_SECS) return std::nullopt;
  const bool whole = elapsed == std::chrono::seconds(s);
  const uint64_t remaining = FAUCET_COOLDOWN_SECS - s - (whole ? 0 : 1);
  return remaining / 60 + 1;
}

std::optional<std::string> check_and_record_claim(Cooldowns& claims, const std::string& key,
                                                  Clock::time_point now) {
  auto it = claims.find(key);
  if (it != claims.end()) {
    const std::optional<uint64_t> minutes = cooldown_minutes(now - it->second);
    if (minutes)
      return "faucet already claimed for this address -- try again in " + std::to_string(*minutes) +
             " minutes";
  }
  // Keys whose hour has passed are forgotten whenever the map is full to its table. When most
  // keys are still within their hour the table grows, so that at least as many claims come
  // before the next sweep as it looked at: the map holds about the keys of the last hour, at
  // O(1) a claim.
  const auto full = [&] {
    return claims.size() + 1 > claims.bucket_count() * claims.max_load_factor();
  };
  if (it == claims.end() && full()) {
    std::erase_if(claims, [&](const auto& entry) { return !cooldown_minutes(now - entry.second); });
    if (2 * claims.size() > claims.bucket_count() * claims.max_load_factor())
      claims.reserve(2 * claims.size() + 2);
  }
  claims.insert_or_assign(key, now);
  return std::nullopt;
}

namespace {
// The hex decoder quotes the offending character; of the treasury's secret, a reply may say
// where it is malformed but not what stands there.
std::string redact_key_text(std::string text) {
  constexpr std::string_view kQuoted = "Invalid character '";
  if (text.starts_with(kQuoted)) {
    const size_t end = text.find("' at position ", kQuoted.size());
    if (end != std::string::npos) text = "Invalid character" + text.substr(end + 1);
  }
  return text;
}
}  // namespace

std::expected<action::Action, std::string> treasury_mint(std::string_view treasury_key,
                                                         std::string_view to) {
  const std::string_view pubkey = state::treasury_pubkey();
  action::Erc20Mint mint{std::string(pubkey), std::string(to), VEXO_FAUCET_AMOUNT, "", ""};
  const std::optional<std::string> message = state::signing_message(mint);
  auto sig = crypto::sign(treasury_key, *message);
  if (!sig) return std::unexpected("faucet failed to self-sign: " + redact_key_text(sig.error()));
  mint.pubkey = pubkey;
  mint.sig = std::move(*sig);
  return mint;
}

asio::awaitable<std::string> faucet(std::shared_ptr<Faucet> faucet, Actions actions,
                                    std::string to) {
  if (!faucet->has_key()) co_return err_json(kDisabled);
  std::expected<Faucet::Held, std::string> held = co_await faucet->claim(to);
  if (!held) co_return err_json(held.error());
  std::expected<action::Action, std::string> mint = faucet->mint(to);
  std::string text = co_await submit_claimed(std::move(faucet), std::move(actions),
                                             std::move(*held), std::move(mint));
  co_return text;
}

asio::awaitable<std::string> evm_faucet(std::shared_ptr<Faucet> faucet, Actions actions,
                                        std::string to) {
  const std::optional<evm::Address> address = faucet_address(to);
  if (!address) co_return err_json("invalid EVM address");
  // Keyed by the address, not its spelling, so that case or a "0x" buys no second claim.
  std::string key = "evm:" + evm::EvmState::addr_key(*address);
  std::expected<Faucet::Held, std::string> held = co_await faucet->claim(std::move(key));
  if (!held) co_return err_json(held.error());
  std::expected<action::Action, std::string> a = action::Action(action::EvmFaucet{std::move(to)});
  std::string text = co_await submit_claimed(std::move(faucet), std::move(actions),
                                             std::move(*held), std::move(a));
  co_return text;
}

asio::awaitable<Response> post_vxm_faucet(FaucetParts p, Request r) {
  std::expected<std::string, std::string> to = read_to(r.body, "FaucetBody");
  if (!to) co_return reply(err_json(to.error()));
  std::string recipient = std::move(*to);
  std::string text =
      co_await faucet(std::move(p.faucet), std::move(p.actions), std::move(recipient));
  co_return reply(std::move(text));
}

asio::awaitable<Response> post_evm_faucet(FaucetParts p, Request r) {
  std::expected<std::string, std::string> to = read_to(r.body, "EvmFaucetBody");
  if (!to) co_return reply(err_json(to.error()));
  std::string address = std::move(*to);
  std::string text =
      co_await evm_faucet(std::move(p.faucet), std::move(p.actions), std::move(address));
  co_return reply(std::move(text));
}

void add_faucet_routes(Router& router, const Parts& parts) {
  const FaucetParts uses{parts.faucet, parts.actions};
  router.post("/vxm/faucet", with(uses, post_vxm_faucet))
      .post("/evm/faucet", with(uses, post_evm_faucet));
}

}  // namespace api
