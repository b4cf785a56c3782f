#include <gtest/gtest.h>

#include <functional>

#include "evm/evm_state.h"
#include "platform/json/json.h"

namespace {

using evm::EvmAccountData;
using evm::EvmLog;
using evm::EvmReceipt;
using evm::EvmState;

template <class T>
std::expected<T, std::string> read(std::string_view text) {
  T out;
  auto st = json::read_document(text, json::Source::bytes,
                                [&](json::Reader& r) { return evm::read_json(r, out); });
  if (!st) return std::unexpected(st.error());
  return out;
}

template <class T>
std::string write(const T& v, bool pretty = false) {
  std::string out;
  json::Writer w(out, pretty);
  evm::write_json(w, v);
  return out;
}

const evm::u128 kMax = evm::U128_MAX;

TEST(EvmStateJson, AccountWritesOptionalKeysOnlyWhenNotEmpty) {
  EvmAccountData plain;
  plain.balance = kMax;
  plain.nonce = 3;
  EXPECT_EQ(write(plain), R"({"balance":340282366920938463463374607431768211455,"nonce":3})");
  EvmAccountData full = plain;
  full.code = {0x60, 0x80};
  full.storage.insert_or_assign("0x0", "0x5");
  EXPECT_EQ(write(full),
            R"({"balance":340282366920938463463374607431768211455,"nonce":3,"code":[96,128],)"
            R"("storage":{"0x0":"0x5"}})");
  EXPECT_EQ(
      write(full, true),
      "{\n  \"balance\": 340282366920938463463374607431768211455,\n  \"nonce\": 3,\n"
      "  \"code\": [\n    96,\n    128\n  ],\n  \"storage\": {\n    \"0x0\": \"0x5\"\n  }\n}");
  EXPECT_EQ(read<EvmAccountData>(write(plain)), plain);
  EXPECT_EQ(read<EvmAccountData>(write(full)), full);
}

// Error texts are the JSON reader's; the record adds its names. Each text is checked up to its
// position, which the reader appends as " at line 1 column N".
void expect_read(const std::string& text, const std::string& error,
                 const std::function<json::Status(json::Reader&)>& fn) {
  SCOPED_TRACE(text);
  auto st = json::read_document(text, json::Source::bytes, fn);
  if (error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error();
    return;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with(error + " at line 1 column ")) << st.error();
}

template <class T>
void expect_reads(std::initializer_list<std::pair<std::string, std::string>> cases) {
  for (const auto& [text, error] : cases) {
    T out;
    expect_read(text, error, [&](json::Reader& r) { return evm::read_json(r, out); });
  }
}

TEST(EvmStateJson, AccountReader) {
  expect_reads<EvmAccountData>({
      {R"([5,1])", ""},
      {R"([5,1,[96]])", ""},
      {R"([5,1,[96],{"0x1":"0x2"}])", ""},
      {R"({"nonce":1,"balance":5,"extra":[1,{}]})", ""},
      {R"({"balance":340282366920938463463374607431768211455,"nonce":0})", ""},
      {R"([5])", "invalid length 1, expected struct EvmAccountData with 4 elements"},
      {R"([])", "invalid length 0, expected struct EvmAccountData with 4 elements"},
      {R"([5,1,[],{},0])", "trailing characters"},
      {R"({"balance":340282366920938463463374607431768211456,"nonce":0})", "number out of range"},
      {R"({"balance":-1,"nonce":0})", "number out of range"},
      {R"({"balance":1.5,"nonce":0})", "expected `,` or `}`"},
      {R"({"balance":"5","nonce":0})", "invalid number"},
      {R"({"balance":5})", "missing field `nonce`"},
      {R"({"code":[]})", "missing field `balance`"},
      {R"({"balance":5,"nonce":1,"balance":6})", "duplicate field `balance`"},
      {R"({"balance":5,"nonce":1,"code":[256]})", "invalid value: integer `256`, expected u8"},
      {R"("x")", "invalid type: string \"x\", expected struct EvmAccountData"},
  });
  EvmAccountData a;
  auto st = json::read_document(R"([5,1])", json::Source::bytes,
                                [&](json::Reader& r) { return evm::read_json(r, a); });
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(a.code.empty() && a.storage.empty());
  st = json::read_document(R"({"balance":1,"nonce":2,"storage":{"0x1":"0x2","0x1":"0x3"}})",
                           json::Source::bytes,
                           [&](json::Reader& r) { return evm::read_json(r, a); });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*a.storage.find("0x1"), "0x3");  // a map keeps the later entry
}

TEST(EvmStateJson, ReceiptAndLogForms) {
  EvmReceipt r;
  r.block_index = 4;
  r.from = "0xaa";
  r.success = true;
  r.gas_used = 21000;
  r.output = "0x";
  r.logs.push_back({"0xbb", {"0x01", "0x02"}, "0xff"});
  EXPECT_EQ(write(r),
            R"({"block_index":4,"from":"0xaa","to":null,"contract_address":null,"success":true,)"
            R"("gas_used":21000,"output":"0x","logs":[{"address":"0xbb","topics":["0x01","0x02"],)"
            R"("data":"0xff"}]})");
  EXPECT_EQ(read<EvmReceipt>(write(r)), r);
  r.to = "0xcc";
  r.logs.clear();
  EXPECT_EQ(read<EvmReceipt>(write(r)), r);
  // Without "to" the key reads as absent; null in the array form too.
  auto no_to = read<EvmReceipt>(
      R"({"block_index":1,"from":"a","success":false,"gas_used":0,"output":"0x","logs":[]})");
  ASSERT_TRUE(no_to.has_value()) << no_to.error();
  EXPECT_EQ(no_to->to, std::nullopt);
  auto arr = read<EvmReceipt>(R"([1,"a",null,"c",true,5,"0x",[["x",[],"0x"]]])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->contract_address, "c");
  EXPECT_EQ(arr->logs.at(0).address, "x");
  expect_reads<EvmReceipt>({
      {R"([1,"a",null,null,true,5,"0x"])",
       "invalid length 7, expected struct EvmReceipt with 8 elements"},
      {R"({"block_index":1,"from":"a","success":false,"gas_used":0,"logs":[]})",
       "missing field `output`"},
      {R"(7)", "invalid type: integer `7`, expected struct EvmReceipt"},
  });
  expect_reads<EvmLog>({
      {R"(["a",["t"],"d"])", ""},
      {R"(["a",["t"]])", "invalid length 2, expected struct EvmLog with 3 elements"},
      {R"({"address":"a","data":"d"})", "missing field `topics`"},
      {R"([])", "invalid length 0, expected struct EvmLog with 3 elements"},
  });
}

TEST(EvmStateJson, StateReaderAndRoundTrip) {
  EvmState s;
  s.faucet_credit(evm::Address{}, kMax);
  s.accounts["0x01"].code = {1, 2, 3};
  evm::EvmReceipt r;
  r.from = "0x" + std::string(40, 'b');
  s.receipts.insert_or_assign("0x" + std::string(64, 'a'), r);
  EXPECT_EQ(read<EvmState>(write(s)), s);
  EXPECT_EQ(read<EvmState>(write(s, true)), s);
  EXPECT_EQ(write(EvmState()), R"({"accounts":{},"receipts":{}})");
  EXPECT_EQ(write(EvmState(), true), "{\n  \"accounts\": {},\n  \"receipts\": {}\n}");
  auto later = read<EvmState>(
      R"({"accounts":{"k":{"balance":1,"nonce":0},"k":{"balance":2,"nonce":0}},"receipts":{}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->accounts.find("k")->balance, evm::u128{2});
  expect_reads<EvmState>({
      {R"([{},{}])", ""},
      {R"({"accounts":{}})", "missing field `receipts`"},
      {R"([{}])", "invalid length 1, expected struct EvmState with 2 elements"},
      {R"([{},{},{}])", "trailing characters"},
      {R"({"accounts":[],"receipts":{}})", "invalid type: sequence, expected a map"},
  });
}

}  // namespace
