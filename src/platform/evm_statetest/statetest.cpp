#include "platform/evm_statetest/statetest.h"

#include <secp256k1.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/mpt/mpt.h"

namespace evm_statetest {

namespace {

using nlohmann::json;
namespace engine = evm_engine;

// ---- reading fixture values ----

std::string_view digits(const json& v) {
  return hex::strip_0x(v.get_ref<const std::string&>(), hex::Prefixes::either_case);
}

uint256 to_u256(const json& v) {
  if (v.is_number_unsigned()) return uint256{v.get<uint64_t>()};
  std::string_view s = digits(v);
  if (s.empty()) return {};
  std::optional<uint256> r = mv_uint256::from_hex(s);
  if (!r) throw std::runtime_error("not a 256-bit number: " + v.dump());
  return *r;
}

// A number that must fit 64 bits for the engine; nothing when it does not.
std::optional<uint64_t> to_u64(const json& v) {
  const uint256 n = to_u256(v);
  if (!n.fits_u64()) return std::nullopt;
  return n.low64();
}

Bytes to_bytes(const json& v) {
  std::string_view s = digits(v);
  auto r = hex::decode(s);
  if (!r) throw std::runtime_error("bad hex " + v.dump() + ": " + r.error());
  return *r;
}

template <size_t N>
std::array<uint8_t, N> to_fixed(const json& v) {
  std::array<uint8_t, N> out{};
  const Bytes b = to_bytes(v);
  if (b.size() != N)
    throw std::runtime_error("expected " + std::to_string(N) + " bytes: " + v.dump());
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::string hex0x(std::span<const uint8_t> b) { return "0x" + hex::encode(b); }

WorldState read_pre(const json& pre) {
  WorldState state;
  for (const auto& [address, acc] : pre.items()) {
    AccountState a;
    a.balance = to_u256(acc.at("balance"));
    std::optional<uint64_t> nonce = to_u64(acc.at("nonce"));
    if (!nonce) throw std::runtime_error("pre-state nonce beyond 64 bits");
    a.nonce = *nonce;
    a.code = to_bytes(acc.at("code"));
    a.code_hash = hash::keccak256(a.code);
    for (const auto& [slot, value] : acc.at("storage").items()) {
      const uint256 v = to_u256(value);
      if (!v.is_zero()) a.storage[to_u256(json(slot))] = v;
    }
    state[to_fixed<20>(json(address))] = std::move(a);
  }
  return state;
}

// The engine's view of the pre state.
class PreDatabase final : public engine::Database {
 public:
  explicit PreDatabase(const WorldState& state) : state_(state) {}
  std::optional<engine::AccountInfo> basic(const Address& address) override {
    auto it = state_.find(address);
    if (it == state_.end()) return std::nullopt;
    return engine::AccountInfo{it->second.balance, it->second.nonce, it->second.code_hash,
                               it->second.code};
  }
  uint256 storage(const Address& address, const uint256& slot) override {
    auto it = state_.find(address);
    if (it == state_.end()) return {};
    auto s = it->second.storage.find(slot);
    return s == it->second.storage.end() ? uint256{} : s->second;
  }
  Bytes code_by_hash(const Hash& code_hash) override {
    for (const auto& [_, a] : state_)
      if (a.code_hash == code_hash) return a.code;
    return {};
  }
  // The fixtures' convention for past blocks: keccak of the number in decimal.
  Hash block_hash(uint64_t number) override { return hash::keccak256(std::to_string(number)); }
  bool has_storage(const Address& address) override {
    auto it = state_.find(address);
    return it != state_.end() && !it->second.storage.empty();
  }

 private:
  const WorldState& state_;
};

Address sender_of(const json& tx) {
  if (tx.contains("sender")) return to_fixed<20>(tx.at("sender"));
  const auto key = to_fixed<32>(tx.at("secretKey"));
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(secp256k1_context_static, &pub, key.data()))
    throw std::runtime_error("bad secret key");
  uint8_t point[65];
  size_t len = sizeof point;
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, point, &len, &pub,
                                SECP256K1_EC_UNCOMPRESSED);
  const Hash h = hash::keccak256(std::span<const uint8_t>(point + 1, 64));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

engine::Block read_block(const json& env) {
  engine::Block b;
  b.chain_id = 1;
  b.number = to_u64(env.at("currentNumber")).value_or(UINT64_MAX);
  b.timestamp = to_u64(env.at("currentTimestamp")).value_or(UINT64_MAX);
  b.coinbase = to_fixed<20>(env.at("currentCoinbase"));
  b.gas_limit = to_u256(env.at("currentGasLimit"));
  if (env.contains("currentBaseFee")) b.base_fee = to_u256(env.at("currentBaseFee"));
  if (env.contains("currentRandom")) {
    b.prevrandao = mv_uint256::to_be(to_u256(env.at("currentRandom")));
  } else {
    b.prevrandao = mv_uint256::to_be(to_u256(env.at("currentDifficulty")));
  }
  if (env.contains("currentExcessBlobGas"))
    b.excess_blob_gas = to_u64(env.at("currentExcessBlobGas")).value_or(UINT64_MAX);
  return b;
}

std::string outcome_text(const engine::Outcome& o) {
  if (const auto* s = std::get_if<engine::Success>(&o))
    return "success, gas used " + std::to_string(s->gas_used);
  if (const auto* r = std::get_if<engine::Revert>(&o))
    return "revert, gas used " + std::to_string(r->gas_used);
  const auto& h = std::get<engine::Halt>(o);
  return "halt (" + engine::to_string(h.reason) + "), gas used " + std::to_string(h.gas_used);
}

Hash logs_hash(const engine::Outcome& o) {
  std::vector<mpt::Log> logs;
  if (const auto* s = std::get_if<engine::Success>(&o))
    for (const engine::Log& l : s->logs) logs.push_back({l.address, l.topics, l.data});
  return mpt::logs_hash(logs);
}

bool is_empty(const AccountState& a) {
  return a.nonce == 0 && a.balance.is_zero() && a.code_hash == engine::kEmptyCodeHash;
}

// One post entry: the case's transaction, or why the engine cannot take it.
struct CaseTx {
  engine::Transaction tx;
  std::string unrepresentable;  // non-empty: a field the engine's types cannot hold
};

CaseTx read_tx(const json& tx, const json& indexes, const Address& sender) {
  CaseTx c;
  const size_t d = indexes.at("data").get<size_t>();
  const size_t g = indexes.at("gas").get<size_t>();
  const size_t v = indexes.at("value").get<size_t>();
  engine::Transaction& t = c.tx;
  t.caller = sender;
  if (const std::string& to = tx.at("to").get_ref<const std::string&>(); !to.empty())
    t.to = to_fixed<20>(tx.at("to"));
  // Values past 256 bits are written with a ":bigint" marker; no transaction can carry them.
  if (const json& value = tx.at("value").at(v);
      value.is_string() &&
      value.get_ref<const std::string&>().find(":bigint") != std::string::npos) {
    c.unrepresentable = "value beyond 256 bits";
  } else {
    t.value = to_u256(value);
  }
  t.data = to_bytes(tx.at("data").at(d));
  std::optional<uint64_t> gas = to_u64(tx.at("gasLimit").at(g));
  if (!gas) c.unrepresentable = "gas limit beyond 64 bits";
  t.gas_limit = gas.value_or(0);
  std::optional<uint64_t> nonce = to_u64(tx.at("nonce"));
  if (!nonce) c.unrepresentable = "nonce beyond 64 bits";
  t.nonce = nonce.value_or(0);
  if (tx.contains("gasPrice")) {
    t.gas_price = to_u256(tx.at("gasPrice"));
  } else {
    t.gas_price = to_u256(tx.at("maxFeePerGas"));
    t.max_priority_fee = to_u256(tx.at("maxPriorityFeePerGas"));
  }
  if (tx.contains("accessLists") && d < tx.at("accessLists").size()) {
    for (const json& e : tx.at("accessLists").at(d)) {
      engine::AccessListEntry entry;
      entry.address = to_fixed<20>(e.at("address"));
      for (const json& k : e.at("storageKeys")) entry.slots.push_back(to_u256(k));
      t.access_list.push_back(std::move(entry));
    }
  }
  if (tx.contains("blobVersionedHashes")) {
    for (const json& h : tx.at("blobVersionedHashes")) t.blob_hashes.push_back(to_fixed<32>(h));
    // The engine sees no envelope type; a blob transaction's own shape rules are checked here.
    if (t.blob_hashes.empty()) c.unrepresentable = "blob transaction without blobs";
    if (!t.to) c.unrepresentable = "blob transaction creating a contract";
  }
  if (tx.contains("maxFeePerBlobGas")) t.max_fee_per_blob_gas = to_u256(tx.at("maxFeePerBlobGas"));
  return c;
}

std::string case_id(const std::string& name, const std::string& fork, const json& indexes) {
  return name + "/" + fork + "/d" + std::to_string(indexes.at("data").get<size_t>()) + "g" +
         std::to_string(indexes.at("gas").get<size_t>()) + "v" +
         std::to_string(indexes.at("value").get<size_t>());
}

// Runs one post entry; an empty text means the case passed.
std::string run_case(const json& t, const json& post, const WorldState& pre, const Hash& pre_root,
                     engine::Revision revision) {
  const Hash want_root = to_fixed<32>(post.at("hash"));
  const Hash want_logs = to_fixed<32>(post.at("logs"));
  const bool expect_refusal = post.contains("expectException");
  const json& txj = t.at("transaction");
  CaseTx c = read_tx(txj, post.at("indexes"), sender_of(txj));

  auto refused = [&](const std::string& why) -> std::string {
    if (!expect_refusal) return "engine refused the transaction: " + why;
    if (pre_root != want_root)
      return "refused as expected, but the pre-state root " + hex0x(pre_root) + " differs from " +
             hex0x(want_root);
    return {};
  };
  if (!c.unrepresentable.empty()) return refused(c.unrepresentable);

  engine::Environment env;
  env.revision = revision;
  env.block = read_block(t.at("env"));
  env.tx = std::move(c.tx);
  PreDatabase db(pre);
  auto result = engine::transact(db, env);
  if (!result) return refused(result.error());
  if (expect_refusal)
    return "expected a refusal (" + post.at("expectException").get<std::string>() +
           "), the engine ran it: " + outcome_text(result->outcome);

  WorldState after = pre;
  commit(after, result->state);
  const Hash root = state_root(after);
  const Hash logs = logs_hash(result->outcome);
  std::string what;
  if (root != want_root) what = "state root " + hex0x(root) + ", expected " + hex0x(want_root);
  if (logs != want_logs) {
    if (!what.empty()) what += "; ";
    what += "logs hash " + hex0x(logs) + ", expected " + hex0x(want_logs);
  }
  if (!what.empty()) what += " (" + outcome_text(result->outcome) + ")";
  return what;
}

json read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open");
  return json::parse(in);
}

}  // namespace

std::optional<engine::Revision> revision_of(std::string_view fork) {
  if (fork == "Cancun") return engine::Revision::cancun;
  if (fork == "Prague") return engine::Revision::prague;
  return std::nullopt;
}

void commit(WorldState& state, const std::map<Address, engine::TouchedAccount>& touched) {
  for (const auto& [address, t] : touched) {
    if (t.self_destructed) {
      state.erase(address);
      continue;
    }
    const bool known = state.contains(address);
    AccountState& a = state[address];
    if (t.created) a.storage.clear();
    a.balance = t.balance;
    a.nonce = t.nonce;
    a.code_hash = t.code_hash;
    if (t.code) a.code = *t.code;
    for (const auto& [slot, value] : t.storage) {
      if (value.present.is_zero()) {
        a.storage.erase(slot);
      } else {
        a.storage[slot] = value.present;
      }
    }
    // An empty account that was touched goes (EIP-161); one only looked at is not created.
    if (is_empty(a) && (t.touched || !known)) state.erase(address);
  }
}

Hash state_root(const WorldState& state) {
  std::vector<mpt::Account> accounts;
  accounts.reserve(state.size());
  std::vector<mpt::Slot> slots;
  for (const auto& [address, a] : state) {
    slots.clear();
    for (const auto& [k, v] : a.storage)
      slots.push_back({mv_uint256::to_be(k), mv_uint256::to_be(v)});
    accounts.push_back(
        {address, a.nonce, mv_uint256::to_be(a.balance), mpt::storage_root(slots), a.code_hash});
  }
  return mpt::state_root(accounts);
}

FileResult run_file(const std::filesystem::path& file, const Options& options) {
  FileResult out;
  json doc;
  try {
    doc = read_json(file);
  } catch (const std::exception& e) {
    out.failed.push_back(
        {file.filename().string(), std::string("unreadable fixture: ") + e.what()});
    return out;
  }
  if (!doc.is_object()) return out;
  for (const auto& [name, t] : doc.items()) {
    if (!options.filter.empty() && name.find(options.filter) == std::string::npos) continue;
    if (!t.is_object() || !t.contains("post") || !t.at("post").is_object()) continue;
    // Revisions without rules here are counted, not run; the pre state is read only when a
    // case runs.
    std::vector<std::pair<std::string, engine::Revision>> forks;
    for (const auto& [fork, entries] : t.at("post").items()) {
      if (!options.fork.empty() && fork != options.fork) continue;
      if (std::optional<engine::Revision> r = revision_of(fork)) {
        forks.emplace_back(fork, *r);
      } else {
        out.skipped[fork] += entries.is_array() ? entries.size() : 0;
      }
    }
    if (forks.empty()) continue;
    WorldState pre;
    Hash pre_root{};
    try {
      pre = read_pre(t.at("pre"));
      pre_root = state_root(pre);
    } catch (const std::exception& e) {
      out.failed.push_back({name, std::string("unreadable pre state: ") + e.what()});
      continue;
    }
    for (const auto& [fork, revision] : forks) {
      for (const json& post : t.at("post").at(fork)) {
        std::string id = name + "/" + fork;
        std::string what;
        try {
          id = case_id(name, fork, post.at("indexes"));
          what = run_case(t, post, pre, pre_root, revision);
        } catch (const std::exception& e) {
          what = std::string("unreadable case: ") + e.what();
        }
        ++out.run[fork];
        if (what.empty()) {
          out.passed.push_back(std::move(id));
        } else {
          out.failed.push_back({std::move(id), std::move(what)});
        }
      }
    }
  }
  return out;
}

std::vector<PreState> read_pre_states(const std::filesystem::path& file, const std::string& fork) {
  std::vector<PreState> out;
  const json doc = read_json(file);
  for (const auto& [name, t] : doc.items()) {
    if (!t.contains("post") || !t.at("post").contains(fork)) continue;
    PreState p{name, read_pre(t.at("pre")), {}};
    for (const json& post : t.at("post").at(fork))
      if (post.contains("expectException"))
        p.refused_roots.push_back(
            {post.at("expectException").get<std::string>(), to_fixed<32>(post.at("hash"))});
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace evm_statetest
