// Every record's text as written, read back, and refused, against texts kept in
// record_texts.txt. The file was made by this test (MV_WRITE_RECORD_TEXTS=1) and pins the bytes
// of each writer and the words of each reader's errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "action/action.h"
#include "api/endpoint_node.h"
#include "api/light.h"
#include "api/rest_native.h"
#include "api/rest_signed.h"
#include "block/block.h"
#include "evm/evm_state.h"
#include "merkle/merkle.h"
#include "platform/json/json.h"
#include "state/world_state.h"
#include "support/fixtures.h"

namespace {

// The path is built from test_support::source_dir(), so reading and writing both use the same file
// in the source tree rather than a copy in the build directory.
const std::filesystem::path kTextsPath =
    test_support::source_dir() / "tests" / "api" / "records" / "record_texts.txt";

// "### name" lines, each followed by its text up to the next such line.
class Texts {
 public:
  // Any value of MV_WRITE_RECORD_TEXTS turns on writing, even an empty one. In writing mode
  // nothing is read and expected_ stays empty. Otherwise the file is read in binary mode so its
  // bytes compare exactly. If the file cannot be opened, nothing is read and every check reports
  // that it has no kept text.
  Texts() : writing_(std::getenv("MV_WRITE_RECORD_TEXTS") != nullptr) {
    if (writing_) return;
    std::ifstream in(kTextsPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    // A section's name runs to the end of its line. Its text runs from the next byte up to the
    // newline before the next "\n### ". For the last section the text stops one byte short of the
    // end, which drops the newline the destructor adds after each text. For example, "###
    // a\nxy\n### b\nz\n" gives a = "xy" and b = "z".
    size_t at = all.find("### ");
    while (at != std::string::npos) {
      const size_t name_end = all.find('\n', at);
      const std::string name = all.substr(at + 4, name_end - at - 4);
      const size_t next = all.find("\n### ", name_end);
      const size_t text_end = next == std::string::npos ? all.size() - 1 : next;
      expected_[name] = all.substr(name_end + 1, text_end - name_end - 1);
      at = next == std::string::npos ? next : next + 1;
    }
  }
  // The file is written only in writing mode, in name order because written_ is a std::map. Each
  // section is written as "### name", a newline, the text and a newline, which is the layout the
  // constructor parses. It runs once, at program exit, because kept_texts holds the only instance.
  ~Texts() {
    if (!writing_) return;
    std::ofstream out(kTextsPath, std::ios::binary);
    for (const auto& [name, text] : written_) out << "### " << name << '\n' << text << '\n';
  }

  // In writing mode a name used twice fails the test and keeps the first text. In reading mode an
  // unknown name stops only this call, because ASSERT_NE returns from a void function and not from
  // the calling test.
  void check(const std::string& name, const std::string& text) {
    if (writing_) {
      EXPECT_TRUE(written_.emplace(name, text).second) << "two texts named " << name;
      return;
    }
    auto it = expected_.find(name);
    ASSERT_NE(it, expected_.end()) << "no kept text named " << name;
    EXPECT_EQ(text, it->second) << name;
  }

 private:
  // The mode is fixed in the constructor and never changes during the run.
  bool writing_;
  // Filled only when reading; empty when writing.
  std::map<std::string, std::string> expected_;
  // Filled only when writing; the destructor writes it out.
  std::map<std::string, std::string> written_;
};

// One for the whole run, so that writing keeps every test's texts.
Texts& kept_texts() {
  // The instance is built on the first call from any test and destroyed after all tests have run,
  // so the file is written only once.
  static Texts texts;
  return texts;
}

// Uses whichever write_json overload matches T. The compact form, with pretty set to false, is the
// one every read-back result is compared against.
template <class T>
std::string text_of(const T& v, bool pretty) {
  std::string out;
  json::Writer w(out, pretty);
  write_json(w, v);
  return out;
}

// Reads into a default-constructed T. A failure gives "error: " and the reader's message. A
// success is written back out in compact form, so two texts that read to the same record give the
// same outcome string.
template <class T>
std::string read_outcome(std::string_view text) {
  T v;
  auto status = json::read_document(text, json::Source::bytes,
                                    [&](json::Reader& r) { return read_json(r, v); });
  if (!status) return "error: " + status.error();
  return "ok: " + text_of(v, false);
}

// The compact and pretty texts; both read back to the same record; and what the reader says of
// broken forms: each a cut of the compact text, and a few wrong shapes.
template <class T>
void check_record(Texts& texts, const std::string& name, const T& v) {
  const std::string compact = text_of(v, false);
  const std::string pretty = text_of(v, true);
  texts.check(name + " compact", compact);
  texts.check(name + " pretty", pretty);
  // Both layouts must read back to exactly the compact bytes, so reading and then writing loses or
  // reorders nothing.
  EXPECT_EQ(read_outcome<T>(compact), "ok: " + compact) << name;
  EXPECT_EQ(read_outcome<T>(pretty), "ok: " + compact) << name;
  std::string errors;
  // The step limits the cuts to about 40 per record. A 100-byte text gives a step of 3 and cuts at
  // 0, 3, … 99, which is 34 prefixes. A text shorter than 40 bytes is cut at every byte. Cut 0
  // tries the empty text, and the full text is never tried as a cut.
  const size_t step = compact.size() / 40 + 1;
  for (size_t cut = 0; cut < compact.size(); cut += step)
    errors += read_outcome<T>(compact.substr(0, cut)) + '\n';
  // The same wrong shapes are tried on every record type, and each outcome is kept, whether ok or
  // error. A reader that starts accepting or rejecting one of them therefore changes the kept
  // text.
  for (std::string_view broken : {"{}", "[]", "null", "[null]", "{\"zz\":1}", "[1]", "\"x\"",
                                  "{\"a\":1,\"a\":2}", "[[],{}]", "[\"\",0,0,0,0,0,0,0,0]"})
    errors += std::string(broken) + " -> " + read_outcome<T>(broken) + '\n';
  texts.check(name + " errors", errors);
}

// Every byte of the address is b, so 0x11 and 0x22 give two distinct, fixed addresses.
evm::Address address_of(uint8_t b) {
  evm::Address a{};
  a.fill(b);
  return a;
}

// The values test the writers' edge cases: a negative balance, an account name with a quote in it,
// a balance above 2^32, both position sides, an EVM account with code and storage, receipts with
// and without logs, and orders on both sides of the book.
state::WorldState sample_state() {
  state::WorldState s = state::WorldState::make_default();
  s.balances.insert_or_assign("alice", int64_t{-5});
  s.balances.insert_or_assign("bob\"q", int64_t{9'000'000'000});
  s.pool.reserve_a = 1000;
  s.pool.reserve_b = 2000;
  s.pool.total_lp_shares = 30;
  s.pool.lp_shares.insert_or_assign("alice", uint64_t{30});
  s.mark_price = 77;
  s.positions.insert_or_assign("alice",
                               state::Position{action::PositionSide::Short, 3, 70, 9, true});
  s.positions.insert_or_assign("carol",
                               state::Position{action::PositionSide::Long, 1, 2, 3, false});
  s.vexo.total_supply = 500;
  s.vexo.balances.insert_or_assign("alice", uint64_t{400});
  state::AccountMap<uint64_t> spenders;
  spenders.insert_or_assign("bob", uint64_t{12});
  s.vexo.allowances.insert_or_assign("alice", spenders);
  s.vexo.reserved.insert_or_assign("alice", uint64_t{8});
  // All ones divided by 3 is a 0x5555… pattern spanning all 128 bits, so the balance cannot fit in
  // 64 bits.
  s.evm.faucet_credit(address_of(0x11), ~evm::u128{0} / 3);
  evm::EvmAccountData code_account;
  code_account.balance = 1;
  code_account.nonce = 4;
  code_account.code = {0x60, 0x00, 0xff};
  code_account.storage.insert_or_assign("0x01", "0x02");
  s.evm.accounts.insert_or_assign(evm::EvmState::addr_key(address_of(0x22)), code_account);
  evm::EvmReceipt call;
  call.block_index = 3;
  call.from = evm::EvmState::addr_key(address_of(0x11));
  call.to = evm::EvmState::addr_key(address_of(0x22));
  call.success = true;
  call.gas_used = 21000;
  call.output = "0x";
  call.logs.push_back(evm::EvmLog{"0xaa", {"0x01", "0x02"}, "0xbeef"});
  call.logs.push_back(evm::EvmLog{"0xbb", {}, "0x"});
  s.evm.receipts.insert_or_assign("0xcall", call);
  evm::EvmReceipt create;
  create.from = call.from;
  create.contract_address = "0xcc";
  // The newline tests how a control character inside a string is escaped.
  create.output = "0x\n";
  s.evm.receipts.insert_or_assign("0xcreate", create);
  state::RestingOrder bid{1, "alice", action::PositionSide::Long, 50, 10, 7, 100};
  state::RestingOrder ask{2, "bob", action::PositionSide::Short, 60, 5, 5, 0};
  s.clob.next_order_id = 3;
  // Books are keyed by (price, order id). The orders_by_id entries below repeat the side, price
  // and id, so each location points at a real book entry.
  s.clob.bids.insert_or_assign({bid.price, bid.order_id}, bid);
  s.clob.asks.insert_or_assign({ask.price, ask.order_id}, ask);
  s.clob.orders_by_id.insert_or_assign(
      uint64_t{1}, state::OrderLocation{state::OrderLocation::Side::Bid, 50, 1});
  s.clob.orders_by_id.insert_or_assign(
      uint64_t{2}, state::OrderLocation{state::OrderLocation::Side::Ask, 60, 2});
  s.clob.nonces.insert_or_assign("alice", uint64_t{2});
  s.clob.recent_trades.push_back(state::ClobTrade{55, 3, 1, 2, 9});
  return s;
}

TEST(RecordTexts, EachStateRecordWritesReadsAndRefusesAsKept) {
  Texts& texts = kept_texts();
  const state::WorldState s = sample_state();
  check_record(texts, "WorldState", s);
  check_record(texts, "AmmPool", s.pool);
  check_record(texts, "Position", *s.positions.find("alice"));
  check_record(texts, "Erc20Token", s.vexo);
  check_record(texts, "EvmState", s.evm);
  check_record(texts, "EvmAccountData",
               *s.evm.accounts.find(evm::EvmState::addr_key(address_of(0x22))));
  // A default-constructed account pins how empty code, storage and zero fields are written.
  check_record(texts, "EvmAccountData empty", evm::EvmAccountData{});
  evm::EvmReceipt call;
  // Each receipt gets its own name from its key. The "0xcall" receipt is copied out so its first
  // log can be checked on its own.
  s.evm.receipts.for_each([&](std::string_view key, const evm::EvmReceipt& r) {
    check_record(texts, "EvmReceipt " + std::string(key), r);
    if (key == "0xcall") call = r;
  });
  check_record(texts, "EvmLog", call.logs.at(0));
  check_record(texts, "ClobState", s.clob);
  check_record(texts, "RestingOrder", s.clob.bids.begin()->second);
  check_record(texts, "ClobTrade", s.clob.recent_trades.front());
  check_record(texts, "OrderLocation bid", *s.clob.orders_by_id.find(uint64_t{1}));
  check_record(texts, "OrderLocation ask", *s.clob.orders_by_id.find(uint64_t{2}));
  // The whole-state helpers are kept under their own names, so any difference from the write_json
  // texts shows up.
  texts.check("WorldState to_compact_json", state::to_compact_json(s));
  texts.check("WorldState to_pretty_json", state::to_pretty_json(s));
  const std::vector<state::RestingOrder> orders = {s.clob.bids.begin()->second,
                                                   s.clob.asks.begin()->second};
  texts.check("resting_orders_value", json::to_string(state::resting_orders_value(orders), true));
}

// The list holds one action of each of the 18 kinds, with fixed values. The backslash in the first
// sender tests escaping.
std::vector<action::ActionEnvelope> sample_actions() {
  using namespace action;
  const std::vector<Action> actions = {
      Transfer{"a\\b", "c", 1},
      AmmAddLiquidity{"p", 2, 3},
      AmmRemoveLiquidity{"p", 4},
      AmmSwap{"t", 5, true, 6},
      PerpSetMarkPrice{7},
      PerpOpen{"t", PositionSide::Short, 8, 9},
      PerpClose{"t"},
      PerpLiquidate{"t", "l"},
      Erc20Mint{"m", "to", 10, "pk", "sig"},
      Erc20Burn{"f", 11, "pk", "sig"},
      Erc20Transfer{"f", "to", 12, "pk", "sig"},
      Erc20Approve{"o", "s", 13, "pk", "sig"},
      Erc20TransferFrom{"s", "f", "to", 14, "pk", "sig"},
      BridgeToEvm{"f", "0xe", 15, "pk", "sig"},
      EvmTransaction{"0xf86c"},
      EvmFaucet{"0xe"},
      ClobPlaceOrder{"t", PositionSide::Long, 16, 17, 18, 19, "pk", "sig"},
      ClobCancelOrder{"t", 20, 21, "pk", "sig"},
  };
  std::vector<ActionEnvelope> list;
  uint32_t nanos = 1;
  // Each envelope gets its own nanos value, 1 through 18, so the list is the same on every run.
  for (const Action& a : actions) list.push_back(ActionEnvelope::make_at(a, nanos++));
  return list;
}

// Does for a whole envelope list what read_outcome does for one record: an error message, or the
// list written back out compactly.
std::string list_outcome(std::string_view text) {
  auto list = action::parse_envelope_list(text, json::Source::bytes);
  if (!list) return "error: " + list.error();
  std::string out = "ok: ";
  action::write_compact_list(out, *list);
  return out;
}

TEST(RecordTexts, ActionsWriteReadAndRefuseAsKept) {
  Texts& texts = kept_texts();
  const std::vector<action::ActionEnvelope> list = sample_actions();
  std::string compact;
  action::write_compact_list(compact, list);
  std::string pretty;
  action::write_pretty_list(pretty, list, 0);
  std::string nested;
  // The same list at a base indent of 2 pins how the starting indent shifts every line.
  action::write_pretty_list(nested, list, 2);
  texts.check("actions compact", compact);
  texts.check("actions pretty", pretty);
  texts.check("actions pretty at 2", nested);
  EXPECT_EQ(list_outcome(compact), "ok: " + compact);
  EXPECT_EQ(list_outcome(pretty), "ok: " + compact);
  std::string errors;
  for (const action::ActionEnvelope& e : list) {
    std::string one;
    action::write_compact(one, e.action);
    // The prefix runs up to and including the first colon of the compact action. The wrapper below
    // ends each body with two closing braces, which sets each broken body where that action's
    // fields go.
    const std::string kind = one.substr(0, one.find(':') + 1);
    for (std::string_view body :
         {"{}", "[]", "[null]", "{\"zz\":1}", "null", "{\"a\":1,\"a\":2}"}) {
      const std::string text = "[{\"id\":\"x\",\"action\":" + kind + std::string(body) + "}}]";
      errors += text + " -> " + list_outcome(text) + '\n';
    }
    // The prefixes are taken every 5 bytes and left unterminated inside the envelope list, so each
    // one stops the reader in a different place.
    for (size_t cut = 0; cut < one.size(); cut += 5) {
      const std::string text = "[{\"id\":\"x\",\"action\":" + one.substr(0, cut);
      errors += text + " -> " + list_outcome(text) + '\n';
    }
  }
  texts.check("actions errors", errors);
}

TEST(RecordTexts, LightHeadersAndProofStepsWriteAsKept) {
  Texts& texts = kept_texts();
  block::Block genesis = block::Block::genesis();
  block::Block next;
  next.index = 1;
  next.timestamp = 1700000000;
  next.prev_hash = genesis.hash;
  next.actions = sample_actions();
  next.state_root = std::string(64, 'a');
  next.proposer = "0x" + std::string(40, 'b');
  // The hash is computed last, after every other field is set, so it matches the block and the
  // header text stays fixed.
  next.hash = block::Block::compute_hash(next);
  const std::vector<block::Block> blocks = {genesis, next};
  texts.check("light headers", api::headers_json(blocks, 0));
  // The same two blocks, starting from index 1.
  texts.check("light headers from 1", api::headers_json(blocks, 1));
  // One step for each value of the flag.
  const std::vector<merkle::MerkleProofStep> proof = {{std::string(64, 'c'), true},
                                                      {std::string(64, 'd'), false}};
  texts.check("proof steps", json::to_string(merkle::proof_to_value(proof)));
}

// Every body route's answers to broken bodies: which field is reported, and how.
TEST(RecordTexts, RestBodiesRefuseAsKept) {
  Texts& texts = kept_texts();
  // The node serves the native, VEXO and CLOB routes, so every path listed below has a handler.
  api_test::TestNode node([](api::Router& r, const api::Parts& p) {
    api::add_native_routes(r, p);
    api::add_vexo_routes(r, p);
    api::add_clob_routes(r, p);
  });
  const std::vector<std::string> paths = {
      "/transfer",          "/amm/add-liquidity", "/amm/remove-liquidity", "/amm/swap",
      "/perps/set-price",   "/perps/open",        "/perps/close",          "/perps/liquidate",
      "/vxm/mint",          "/vxm/burn",          "/vxm/transfer",         "/vxm/approve",
      "/vxm/transfer-from", "/vxm/bridge-to-evm", "/clob/place-order",     "/clob/cancel-order"};
  // Every path is sent every body. The bodies cover an empty object, wrong array lengths, null, an
  // unknown key, a nine-element array, an unterminated array, and a duplicate key followed by
  // trailing text.
  const std::vector<std::string> bodies = {"{}",           "[]",
                                           "[1]",          "null",
                                           "{\"zz\":1}",   "[\"a\",1,true,1,1,1,1,1,1]",
                                           "[\"a\",\"b\"", "{\"a\":1,\"a\":2} x"};
  // A side word is looked at only once the whole body has been read.
  const std::vector<std::pair<std::string, std::string>> sided = {
      {"/perps/open", "{\"trader\":\"t\",\"side\":\"up\"}"},
      {"/perps/open", "[\"t\",\"sideways\",1,1]"},
      {"/perps/open", "[\"t\",\"LONG\",1,1] x"},
      {"/clob/place-order", "{\"trader\":\"t\",\"side\":\"up\"}"},
      {"/clob/place-order", "[\"t\",\"up\",1,1,1,1,\"p\",\"s\"]"},
      {"/clob/place-order", "{\"side\":7}"}};
  // An accepted body's id depends on the clock: only the acceptance is kept.
  auto answer = [&](const std::string& path, const std::string& body) {
    const std::string reply = node.post(path, body);
    return reply.starts_with(R"({"success":true,)") ? std::string("accepted") : reply;
  };
  std::string replies;
  // The replies are joined in a fixed order, so the kept text pins both which path gave which
  // answer and the exact words.
  for (const std::string& path : paths)
    for (const std::string& body : bodies)
      replies += path + " " + body + " -> " + answer(path, body) + '\n';
  for (const auto& [path, body] : sided)
    replies += path + " " + body + " -> " + answer(path, body) + '\n';
  texts.check("rest refusals", replies);
}

}  // namespace
