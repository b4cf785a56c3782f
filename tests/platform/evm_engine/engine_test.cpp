// The engine's contract with its caller: what it refuses, what each outcome charges, and the
// touched state it reports.
#include "platform/evm_engine/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace {

using namespace evm_engine;

Bytes code(std::string_view hex_text) { return *hex::decode(hex_text); }

Address addr(uint8_t last) {
  Address a{};
  a[19] = last;
  a[0] = 0xaa;
  return a;
}

const Address kSender = addr(1);
const Address kContract = addr(2);
const Address kNobody = addr(3);

// An in-memory world state.
struct MemoryDb : Database {
  std::map<Address, AccountInfo> accounts;
  std::map<std::pair<Address, uint256>, uint256> slots;

  void put(const Address& a, uint256 balance, Bytes c = {}, uint64_t nonce = 0) {
    AccountInfo info;
    info.balance = balance;
    info.nonce = nonce;
    if (!c.empty()) {
      info.code_hash = hash::keccak256(c);
      info.code = std::move(c);
    }
    accounts[a] = info;
  }
  std::optional<AccountInfo> basic(const Address& a) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  uint256 storage(const Address& a, const uint256& slot) override {
    auto it = slots.find({a, slot});
    return it == slots.end() ? uint256{} : it->second;
  }
  Bytes code_by_hash(const Hash&) override { return {}; }
  Hash block_hash(uint64_t) override { return {}; }
};

Environment call_env(const Address& to, Bytes data = {}, uint64_t gas = 1'000'000) {
  Environment env;
  env.revision = Revision::prague;
  env.block.chain_id = 787878;
  env.tx.caller = kSender;
  env.tx.to = to;
  env.tx.data = std::move(data);
  env.tx.gas_limit = gas;
  env.tx.gas_price = uint256{1};
  return env;
}

const uint256 kRich{1'000'000'000'000ull};

template <typename T>
const T& as(const Execution& e) {
  EXPECT_TRUE(std::holds_alternative<T>(e.outcome)) << "outcome index " << e.outcome.index();
  return std::get<T>(e.outcome);
}

TEST(Engine, CreatedCodeIsReportedWithPaddingWhileRunningUnpadded) {
  // Init code: returns the 5-byte runtime 0x6001600155 (SSTORE(1, 1)).
  const Bytes runtime = code("6001600155");
  MemoryDb db;
  db.put(kSender, kRich);
  Environment env = call_env(kSender);
  env.tx.to.reset();
  env.tx.data = code(
      "646001600155"
      "6000"
      "52"
      "6005"
      "601b"
      "f3");
  auto r = transact(db, env);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Success& ok = as<Success>(*r);
  ASSERT_TRUE(ok.created.has_value());
  EXPECT_EQ(ok.output, runtime);
  const TouchedAccount& created = r->state.at(*ok.created);
  Bytes padded = runtime;
  padded.resize(runtime.size() + kCreatedCodePadding, 0);
  EXPECT_EQ(created.code, padded);
  EXPECT_EQ(created.code_hash, hash::keccak256(runtime));
  EXPECT_TRUE(created.created);
  EXPECT_EQ(created.nonce, 1u);
  EXPECT_EQ(r->state.at(kSender).nonce, 1u);

  // A factory that creates the same contract and stores EXTCODESIZE of it: the runtime length.
  // CREATE(0, 0, 15) over the init code placed in memory, then SSTORE(0, EXTCODESIZE(addr)).
  MemoryDb db2;
  db2.put(kSender, kRich);
  db2.put(kContract, uint256{},
          code("6d"
               "646001600155600052600560"
               "1bf3"
               "6000"
               "52"  // init code at memory 18..32
               "600e"
               "6012"
               "6000"
               "f0"  // CREATE(0, 18, 14)
               "3b"
               "6000"
               "55"));  // SSTORE(0, EXTCODESIZE)
  auto r2 = transact(db2, call_env(kContract));
  ASSERT_TRUE(r2.has_value()) << r2.error();
  as<Success>(*r2);
  EXPECT_EQ(r2->state.at(kContract).storage.at(uint256{0}).present, uint256{5});
}

TEST(Engine, TouchedEmptyAccountIsReported) {
  MemoryDb db;
  db.put(kSender, kRich);
  auto r = transact(db, call_env(kNobody));
  ASSERT_TRUE(r.has_value()) << r.error();
  as<Success>(*r);
  const TouchedAccount& t = r->state.at(kNobody);
  EXPECT_TRUE(t.touched);
  EXPECT_FALSE(t.existed);
  EXPECT_EQ(t.balance, uint256{});
  // The coinbase (zero address) is touched even with a zero fee share.
  EXPECT_TRUE(r->state.at(Address{}).touched);
  EXPECT_TRUE(r->state.at(kSender).touched);
}

TEST(Engine, SlotOnlyReadIsInTouchedStorage) {
  MemoryDb db;
  db.put(kSender, kRich);
  db.put(kContract, uint256{},
         code("600554"
              "50"
              "600654"));  // SLOAD(5); POP; SLOAD(6)
  db.slots[{kContract, uint256{6}}] = uint256{42};
  auto r = transact(db, call_env(kContract));
  ASSERT_TRUE(r.has_value()) << r.error();
  as<Success>(*r);
  const auto& storage = r->state.at(kContract).storage;
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage.at(uint256{5}).original, uint256{});
  EXPECT_EQ(storage.at(uint256{5}).present, uint256{});
  EXPECT_EQ(storage.at(uint256{6}).original, uint256{42});
  EXPECT_EQ(storage.at(uint256{6}).present, uint256{42});
}

TEST(Engine, ExceptionalHaltUsesTheWholeGasLimit) {
  struct Case {
    const char* name;
    const char* code;
    HaltReason reason;
  };
  const Case cases[] = {
      {"endless loop", "5b600056", HaltReason::out_of_gas},
      {"invalid", "fe", HaltReason::invalid_opcode},
      {"bad jump", "600356", HaltReason::bad_jump_destination},
      {"underflow", "01", HaltReason::stack_underflow},
      {"returndatacopy past end",
       "60016000600037"
       "600160006000"
       "3e",
       HaltReason::return_data_out_of_bounds},
  };
  for (const auto& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    db.put(kContract, uint256{}, code(c.code));
    auto r = transact(db, call_env(kContract, {}, 100'000));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    const Halt& h = as<Halt>(*r);
    EXPECT_EQ(h.reason, c.reason) << c.name;
    EXPECT_EQ(h.gas_used, 100'000u) << c.name;
    // The sender pays all of it, the coinbase receives it; the nonce still rises.
    EXPECT_EQ(r->state.at(kSender).balance, kRich - uint256{100'000}) << c.name;
    EXPECT_EQ(r->state.at(Address{}).balance, uint256{100'000}) << c.name;
    EXPECT_EQ(r->state.at(kSender).nonce, 1u) << c.name;
  }
}

// An interrupt is asked each time another slice of gas is spent. Answering false changes
// nothing of the run; answering true stops it wherever it is, inside an inner frame too, rather
// than failing only that frame's call.
TEST(Engine, InterruptIsAskedAsGasIsSpentAndStopsTheWholeRunWhenItSaysSo) {
  const Address loop = addr(4);
  const std::string loop_hex = "aa" + std::string(36, '0') + "04";
  struct Case {
    const char* name;
    std::string code;  // of kContract
    bool ends_by_itself;
  };
  const Case cases[] = {
      {"endless loop", "5b600056", false},
      // CALL(GAS, loop, 0, 0, 0, 0, 0), then STOP: the caller outlives its callee's halt.
      {"loop in an inner frame",
       "60006000600060006000"
       "73" +
           loop_hex + "5af100",
       false},
      {"short return", "60006000f3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDb db;
    db.put(kSender, kRich);
    db.put(kContract, uint256{}, code(c.code));
    db.put(loop, uint256{}, code("5b600056"));
    const auto plain = transact(db, call_env(kContract));
    ASSERT_TRUE(plain.has_value()) << plain.error();

    int asked = 0;
    Environment patient = call_env(kContract);
    patient.interrupt = [&] {
      ++asked;
      return false;
    };
    const auto same = transact(db, patient);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(same->outcome.index(), plain->outcome.index());
    EXPECT_EQ(std::visit([](const auto& o) { return o.gas_used; }, same->outcome),
              std::visit([](const auto& o) { return o.gas_used; }, plain->outcome));
    EXPECT_EQ(same->state.at(kSender).balance, plain->state.at(kSender).balance);
    if (c.ends_by_itself) {
      EXPECT_EQ(asked, 0) << "a run of little gas is never asked";
    } else {
      EXPECT_GE(asked, 90) << "a million gas is asked about every ten thousand";
    }

    int left = 3;
    Environment hasty = call_env(kContract);
    hasty.interrupt = [&] { return --left < 0; };
    const auto stopped = transact(db, hasty);
    if (c.ends_by_itself) {
      EXPECT_TRUE(stopped.has_value());
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error(), kInterrupted);
    }
  }
}

TEST(Engine, RevertKeepsDataChargesGasUsedAndUndoesState) {
  MemoryDb db;
  db.put(kSender, kRich);
  // SSTORE(0, 1); MSTORE(0, 0xbeef); REVERT(30, 2)
  db.put(kContract, uint256{},
         code("6001600055"
              "61beef600052"
              "6002601efd"));
  auto r = transact(db, call_env(kContract));
  ASSERT_TRUE(r.has_value()) << r.error();
  const Revert& rv = as<Revert>(*r);
  EXPECT_EQ(rv.data, code("beef"));
  EXPECT_EQ(rv.gas_used, 21000u + 6 + 22100 + 12 + 6);  // pushes, SSTORE, MSTORE+memory, pushes
  EXPECT_EQ(r->state.at(kContract).storage.at(uint256{0}).present, uint256{});
}

TEST(Engine, RefusalsExplainThemselves) {
  struct Case {
    const char* name;
    std::function<void(MemoryDb&, Environment&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"intrinsic gas", [](MemoryDb&, Environment& e) { e.tx.gas_limit = 20000; },
       "intrinsic gas 21000 exceeds gas limit 20000"},
      {"calldata floor under prague",
       [](MemoryDb&, Environment& e) {
         e.tx.data = Bytes(100, 0xff);  // 21000 + 1600 standard, 21000 + 4000 floor
         e.tx.gas_limit = 24000;
       },
       "intrinsic gas 25000 exceeds gas limit 24000"},
      {"balance",
       [](MemoryDb& db, Environment& e) {
         db.accounts.erase(kSender);
         e.tx.gas_limit = 21000;
       },
       "sender balance 0 below gas limit x gas price + value 21000"},
      {"balance with value",
       [](MemoryDb& db, Environment& e) {
         db.put(kSender, uint256{21005});
         e.tx.gas_limit = 21000;
         e.tx.value = uint256{6};
       },
       "sender balance 21005 below gas limit x gas price + value 21006"},
      {"sender with code", [](MemoryDb& db, Environment&) { db.put(kSender, kRich, code("00")); },
       "sender 0xaa00000000000000000000000000000000000001 has code"},
      {"init code size",
       [](MemoryDb&, Environment& e) {
         e.tx.to.reset();
         e.tx.data = Bytes(49153, 0);
         e.tx.gas_limit = 10'000'000;
       },
       "init code size 49153 exceeds the limit of 49152 bytes"},
      {"nonce", [](MemoryDb&, Environment& e) { e.tx.nonce = 3; },
       "nonce 3 differs from sender nonce 0"},
      {"block gas limit", [](MemoryDb&, Environment& e) { e.block.gas_limit = uint256{30000}; },
       "gas limit 1000000 exceeds block gas limit 30000"},
      {"base fee", [](MemoryDb&, Environment& e) { e.block.base_fee = uint256{7}; },
       "max fee per gas 1 below base fee 7"},
  };
  for (const auto& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    Environment env = call_env(kNobody);
    c.setup(db, env);
    auto r = transact(db, env);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// EIP-7623: under Prague a transaction pays at least 10 gas per calldata token.
TEST(Engine, CalldataFloorRaisesGasUsedUnderPragueOnly) {
  struct Case {
    Revision revision;
    size_t nonzero_bytes;
    uint64_t gas_used;
    SuccessReason reason;
  };
  const Case cases[] = {
      {Revision::prague, 100, 21000 + 10 * 400, SuccessReason::stop},
      {Revision::cancun, 100, 21000 + 16 * 100, SuccessReason::stop},
      {Revision::prague, 0, 21000, SuccessReason::stop},
  };
  for (const auto& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    Environment env = call_env(kNobody, Bytes(c.nonzero_bytes, 0x01));
    env.revision = c.revision;
    auto r = transact(db, env);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Success& ok = as<Success>(*r);
    EXPECT_EQ(ok.gas_used, c.gas_used) << c.nonzero_bytes;
    EXPECT_EQ(ok.reason, c.reason);
    EXPECT_EQ(r->state.at(kSender).balance, kRich - uint256{c.gas_used});
  }
}

TEST(Engine, DisabledChecksLetADryRunThrough) {
  MemoryDb db;
  db.put(kSender, uint256{}, code("00"));  // no balance, and code
  Environment env = call_env(kNobody, {}, 30'000'000);
  env.tx.gas_price = uint256{1'000'000'000};
  env.block.gas_limit = uint256{1000};
  env.checks = {.balance = false, .block_gas_limit = false, .sender_without_code = false};
  auto r = transact(db, env);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(as<Success>(*r).gas_used, 21000u);
}

// EIP-3529's table of SSTORE gas and refunds, with the slot warm through the access list.
TEST(Engine, SstoreGasAndRefundsFollowNetMetering) {
  struct Case {
    const char* code;
    uint64_t used;
    uint64_t refund;
    uint64_t original;
  };
  const Case cases[] = {
      {"60006000556000600055", 212, 0, 0},
      {"60006000556001600055", 20112, 0, 0},
      {"60016000556000600055", 20112, 19900, 0},
      {"60016000556002600055", 20112, 0, 0},
      {"60016000556001600055", 20112, 0, 0},
      {"60006000556000600055", 3012, 4800, 1},
      {"60006000556001600055", 3012, 2800, 1},
      {"60006000556002600055", 3012, 0, 1},
      {"60026000556000600055", 3012, 4800, 1},
      {"60026000556003600055", 3012, 0, 1},
      {"60026000556001600055", 3012, 2800, 1},
      {"60026000556002600055", 3012, 0, 1},
      {"60016000556000600055", 3012, 4800, 1},
      {"60016000556002600055", 3012, 0, 1},
      {"60016000556001600055", 212, 0, 1},
      {"600160005560006000556001600055", 40118, 19900, 0},
      {"600060005560016000556000600055", 5918, 7600, 1},
  };
  for (const auto& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    db.put(kContract, uint256{}, code(c.code));
    db.slots[{kContract, uint256{0}}] = uint256{c.original};
    Environment env = call_env(kContract);
    env.tx.access_list = {{kContract, {uint256{0}}}};
    auto r = transact(db, env);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Success& ok = as<Success>(*r);
    const uint64_t before_refund = 21000 + 2400 + 1900 + c.used;
    EXPECT_EQ(ok.gas_refunded, std::min(c.refund, before_refund / 5)) << c.code;
    EXPECT_EQ(ok.gas_used + ok.gas_refunded, before_refund) << c.code;
  }
}

// Gas of a CALL: cold access, value transfer, new account, the stipend and the 63/64 cap.
TEST(Engine, CallChargesAccessValueAndNewAccount) {
  struct Case {
    const char* name;
    bool target_exists;
    uint64_t value;
    uint64_t extra;  // beyond the pushes, the CALL's own gas
  };
  const Case cases[] = {
      {"cold, no value", true, 0, 2600},
      {"cold, value, existing", true, 1, 2600 + 9000 - 2300},
      {"cold, value, new account", false, 1, 2600 + 9000 + 25000 - 2300},
      {"cold, no value, absent", false, 0, 2600},
  };
  for (const auto& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    // CALL(gas 0, kNobody, value, 0, 0, 0, 0)
    std::string prog = "6000600060006000";
    prog += c.value ? "6001" : "6000";
    prog += "73" + hex::encode(kNobody) + "6000f1";
    db.put(kContract, uint256{10}, code(prog));
    if (c.target_exists) db.put(kNobody, uint256{1});
    auto r = transact(db, call_env(kContract));
    ASSERT_TRUE(r.has_value()) << r.error();
    const Success& ok = as<Success>(*r);
    // The stipend the callee did not use comes back, so value calls cost 2300 less here.
    EXPECT_EQ(ok.gas_used, 21000 + 7 * 3 + c.extra) << c.name;
    EXPECT_TRUE(r->state.at(kNobody).touched) << c.name;
    EXPECT_EQ(r->state.at(kNobody).balance, uint256{c.value + (c.target_exists ? 1 : 0)}) << c.name;
  }
}

TEST(Engine, SelfDestructRemovesOnlyContractsCreatedInTheSameTransaction) {
  // Init code that self-destructs to kNobody at once; and a loaded contract doing the same.
  const std::string destruct = "73" + hex::encode(kNobody) + "ff";
  struct Case {
    const char* name;
    bool created_here;  // the code runs as init code, else as kContract's loaded code
    uint256 funds;      // what the destructing account holds, all of it sent to kNobody
  };
  const Case cases[] = {
      {"created in the transaction", true, uint256{77}},
      {"loaded", false, uint256{5}},
  };
  for (const Case& c : cases) {
    MemoryDb db;
    db.put(kSender, kRich);
    Environment env = call_env(kContract);
    if (c.created_here) {
      env.tx.to.reset();
      env.tx.value = c.funds;
      env.tx.data = code(destruct);
    } else {
      db.put(kContract, c.funds, code(destruct));
    }
    auto r = transact(db, env);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    const Success& ok = as<Success>(*r);
    const TouchedAccount& t = r->state.at(c.created_here ? *ok.created : kContract);
    EXPECT_EQ(t.self_destructed, c.created_here) << c.name;
    EXPECT_EQ(t.balance, uint256{}) << c.name;
    EXPECT_EQ(r->state.at(kNobody).balance, c.funds) << c.name;
  }
}

TEST(Engine, CodeHandedOverWithoutItsHashRunsOnlyForItsAccount) {
  MemoryDb db;
  db.put(kSender, kRich);
  // CALL(GAS, kNobody, 0, 0, 0, 0, 0); SSTORE(0, success)
  AccountInfo a;
  a.code = code("6000600060006000600073" + hex::encode(kNobody) +
                "5af1"
                "600055");
  db.accounts[kContract] = a;  // code hash left at its default, the empty code's
  auto r = transact(db, call_env(kContract));
  ASSERT_TRUE(r.has_value()) << r.error();
  as<Success>(*r);
  EXPECT_EQ(r->state.at(kContract).storage.at(uint256{0}).present, uint256{1});
  EXPECT_TRUE(r->state.at(kNobody).storage.empty());
}

// Each transaction runs on buffers and code analyses an earlier one on the thread left behind;
// none of what the earlier one did may show through.
TEST(Engine, TransactionsOnOneThreadSeeNothingOfTheOnesBefore) {
  const std::string ones(64, 'f');
  struct Case {
    const char* name;
    std::string first, second;  // codes run by two transactions, one after the other
    bool one_hash;              // the database names both codes by the same hash
    uint256 slot0, slot1;       // what the second one stores
  };
  const Case cases[] = {
      // MSTORE(0, 2^256-1), MSTORE(32, 2^256-1); then SSTORE(1, MSIZE), SSTORE(0, MLOAD(0)).
      {"fresh memory", "7f" + ones + "600052" + "7f" + ones + "602052", "59600155600051600055",
       false, uint256{}, uint256{}},
      // SSTORE(0, 0x11) then SSTORE(0, 0x22) and SSTORE(1, 0x33), both under one hash.
      {"two codes under one hash", "6011600055", "6022600055603360015500", true, uint256{0x22},
       uint256{0x33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hash shared{};
    shared.fill(0x42);
    for (int run = 0; run < 2; ++run) {
      MemoryDb db;
      db.put(kSender, kRich);
      AccountInfo info;
      info.code = code(run == 0 ? c.first : c.second);
      info.code_hash = c.one_hash ? shared : hash::keccak256(*info.code);
      db.accounts[kContract] = info;
      auto r = transact(db, call_env(kContract));
      ASSERT_TRUE(r.has_value()) << r.error();
      as<Success>(*r);
      if (run == 1) {
        const auto& storage = r->state.at(kContract).storage;
        EXPECT_EQ(storage.at(uint256{0}).present, c.slot0);
        EXPECT_EQ(storage.at(uint256{1}).present, c.slot1);
      }
    }
  }
}

// A database that runs a transaction of its own while the engine is asking it for an account.
struct ReentrantDb : MemoryDb {
  std::optional<Execution> inner;
  std::optional<AccountInfo> basic(const Address& a) override {
    if (a == kContract && !inner) {
      MemoryDb other;
      other.put(kSender, kRich);
      other.put(kContract, kRich, code("6022600055"));  // SSTORE(0, 0x22)
      auto r = transact(other, call_env(kContract));
      if (r) inner = std::move(*r);
    }
    return MemoryDb::basic(a);
  }
};

TEST(Engine, TransactionRunFromInsideAnotherLeavesBothIntact) {
  ReentrantDb db;
  db.put(kSender, kRich);
  db.put(kContract, kRich, code("6011600055"));  // SSTORE(0, 0x11)
  auto outer = transact(db, call_env(kContract));
  ASSERT_TRUE(outer.has_value()) << outer.error();
  as<Success>(*outer);
  ASSERT_TRUE(db.inner.has_value());
  as<Success>(*db.inner);
  EXPECT_EQ(outer->state.at(kContract).storage.at(uint256{0}).present, uint256{0x11});
  EXPECT_EQ(db.inner->state.at(kContract).storage.at(uint256{0}).present, uint256{0x22});
  EXPECT_EQ(outer->state.at(kSender).nonce, 1u);
  EXPECT_EQ(db.inner->state.at(kSender).nonce, 1u);
}

TEST(Engine, DelegationDesignatorRunsTheDelegateCodeUnderPragueOnly) {
  MemoryDb db;
  db.put(kSender, kRich);
  db.put(kNobody, uint256{}, code("6007600055"));  // SSTORE(0, 7)
  db.put(kContract, uint256{}, code("ef0100" + hex::encode(kNobody)));
  for (Revision rev : {Revision::prague, Revision::cancun}) {
    Environment env = call_env(kContract);
    env.revision = rev;
    auto r = transact(db, env);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (rev == Revision::prague) {
      as<Success>(*r);
      EXPECT_EQ(r->state.at(kContract).storage.at(uint256{0}).present, uint256{7});
    } else {
      EXPECT_EQ(as<Halt>(*r).reason, HaltReason::invalid_opcode);
    }
  }
}

}  // namespace

// What a run shows: its outcome, gas used, output and the contract's slots 0 and 1.
std::string shown(const Execution& e) {
  std::string s = std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Halt>)
          return "halt " + to_string(o.reason) + " " + std::to_string(o.gas_used);
        else if constexpr (std::is_same_v<T, Revert>)
          return "revert " + std::to_string(o.gas_used) + " 0x" + hex::encode(o.data);
        else
          return "success " + std::to_string(o.gas_used) + " 0x" + hex::encode(o.output);
      },
      e.outcome);
  if (auto it = e.state.find(kContract); it != e.state.end())
    for (const auto& [key, slot] : it->second.storage)
      s += " s" + to_decimal(key) + "=" + to_decimal(slot.present);
  return s;
}

std::string repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

std::string run_code(const std::string& hex_code, uint64_t gas = 100'000) {
  MemoryDb db;
  db.put(kSender, kRich);
  db.put(kContract, uint256{}, code(hex_code));
  auto r = transact(db, call_env(kContract, {}, gas));
  return r ? shown(*r) : "refused " + r.error();
}

// Shapes of code whose blocks, pushes and jumps the interpreter must treat exactly as the
// instructions one by one would: each result and gas figure is as the engine has always given.
TEST(Engine, CodeShapesRunAsInstructionByInstruction) {
  struct Case {
    const char* name;
    std::string code;
    const char* shown;
  };
  const Case cases[] = {
      {"push1 at the end", "6001", "success 21003 0x"},
      {"push32 cut short at the end", "7f1122", "success 21003 0x"},
      {"push2 cut short is padded with zeros",
       "6000600052"
       "61ab",
       "success 21015 0x"},
      {"jump into push data", "600456605b00", "halt bad jump destination 100000"},
      {"jump to a real jumpdest", "6003565b00", "success 21012 0x"},
      {"jumpi into push data", "6001600657605b00", "halt bad jump destination 100000"},
      {"jumpi not taken falls through", "6000600657fe5b00", "halt invalid opcode 100000"},
      {"jump past the end", "61100056", "halt bad jump destination 100000"},
      {"block ends in stop", "600160020100", "success 21009 0x"},
      {"block ends in return", "602a60005260206000f3",
       "success 21018 0x000000000000000000000000000000000000000000000000000000000000002a"},
      {"block ends in revert", "602a60005260206000fd",
       "revert 21018 0x000000000000000000000000000000000000000000000000000000000000002a"},
      {"block ends in invalid", "60016002fe", "halt invalid opcode 100000"},
      {"block ends in an undefined opcode", "600160020c", "halt invalid opcode 100000"},
      {"block ends in selfdestruct", "3060016002ff", "success 26008 0x"},
      {"block falls into a jumpdest", "60015b600055", "success 43107 0x s0=1"},
      {"gas read mid-block", "6001600201505a600055", "success 43116 0x s0=78987"},
      {"store mid-block then more", "600160005560025a600155", "success 65214 0x s0=1 s1=56889"},
      {"underflow after affordable instructions", "600160020101", "halt stack underflow 100000"},
      {"overflow in a block of pushes", repeated("5f", 1025), "halt stack overflow 100000"},
      {"loop of blocks", "600a5b6001900380600257", "success 21263 0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_code(c.code), c.shown) << c.name;
}

// Gas that runs out at any instruction of a block halts there, as instruction by instruction:
// out of gas before the underflowing ADD is affordable, stack underflow once it is.
TEST(Engine, GasRunningOutMidBlockHaltsWhereTheInstructionDoes) {
  // PUSH1 1, PUSH1 2, ADD, ADD: nine gas of instructions, then an ADD of one operand.
  for (uint64_t extra = 0; extra <= 12; ++extra) {
    const uint64_t limit = 21'000 + extra;
    const std::string reason = extra < 9 ? "out of gas" : "stack underflow";
    EXPECT_EQ(run_code("600160020101", limit), "halt " + reason + " " + std::to_string(limit))
        << extra;
  }
  // An inner frame given N gas: PUSH1 1, PUSH1 2, ADD, DUP1, MUL, GAS, PUSH1 0, MSTORE,
  // PUSH1 32, PUSH1 0, RETURN costs 34 with memory; GAS reads N less the 19 spent up to it.
  const Address inner = addr(5);
  constexpr uint64_t kInnerCost = 34, kBeforeGas = 19;
  for (uint64_t n = 0; n <= kInnerCost + 3; ++n) {
    MemoryDb db;
    db.put(kSender, kRich);
    db.put(inner, uint256{}, code("600160020180025a60005260206000f3"));
    char gas_hex[8];
    std::snprintf(gas_hex, sizeof gas_hex, "%04x", static_cast<unsigned>(n));
    // CALL(n, inner, 0, 0, 0, 0, 32); SSTORE(0, success); SSTORE(1, MLOAD(0))
    db.put(kContract, uint256{},
           code("60206000600060006000"
                "73" +
                hex::encode(inner) + "61" + gas_hex + "f1600055600051600155"));
    auto r = transact(db, call_env(kContract));
    ASSERT_TRUE(r.has_value()) << r.error();
    const bool ok = n >= kInnerCost;
    const auto& storage = r->state.at(kContract).storage;
    EXPECT_EQ(storage.at(uint256{0}).present, uint256{ok}) << n;
    const uint256 word = ok ? uint256{n - kBeforeGas} : uint256{};
    if (word.is_zero())
      EXPECT_EQ(storage.at(uint256{1}).present, uint256{}) << n;
    else
      EXPECT_EQ(storage.at(uint256{1}).present, word) << n;
  }
}

// Analyses are kept by code hash across transactions: a contract created later runs its own
// code, and one whose bytes match an earlier contract's runs as that one did.
TEST(Engine, CodeCacheServesEachDeployedCodeItsOwnAnalysis) {
  // Init code returning runtime `r` of up to 32 bytes: MSTORE(0, r << (256 - 8 len)),
  // RETURN(0, len).
  auto deployer = [](const std::string& runtime) {
    const size_t len = runtime.size() / 2;
    char len_hex[20];
    std::snprintf(len_hex, sizeof len_hex, "%02zx", len);
    return "7f" + runtime + std::string(64 - runtime.size(), '0') + "600052" + "60" + len_hex +
           "6000f3";
  };
  // Runtimes: SSTORE(0, 7) with a JUMPDEST, and SSTORE(0, 9) through a jump.
  const std::string first = "5b6007600055", second = "6003565b6009600055";
  MemoryDb db;
  db.put(kSender, kRich);
  uint64_t nonce = 0;
  auto deploy = [&](const std::string& runtime) {
    Environment env = call_env(kSender);
    env.tx.to.reset();
    env.tx.nonce = nonce;
    env.tx.data = code(deployer(runtime));
    auto r = transact(db, env);
    EXPECT_TRUE(r.has_value());
    ++nonce;
    db.accounts[kSender].nonce = nonce;
    const Address at = *as<Success>(*r).created;
    db.put(at, uint256{}, code(runtime), 1);
    return at;
  };
  const Address a = deploy(first), b = deploy(second), c = deploy(first);
  for (const auto& [at, want] : {std::pair{a, 7u}, {b, 9u}, {c, 7u}, {a, 7u}}) {
    auto r = transact(db, call_env(at));
    ASSERT_TRUE(r.has_value()) << r.error();
    as<Success>(*r);
    EXPECT_EQ(r->state.at(at).storage.at(uint256{0}).present, uint256{want});
  }
}
