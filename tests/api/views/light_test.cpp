// The light-client endpoints over real HTTP. Answers are checked the way a light client checks
// them: block hashes recomputed from the headers alone, and proofs folded with SHA-256 up to
// the root of a tree the test builds itself.
#include "api/light.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "api/views/views_fixture.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/json/json.h"

namespace {

using api_test::NodeTest;
using u128 = unsigned __int128;
using Bytes = std::vector<uint8_t>;

// A body that is not JSON is reported with its text, and an empty value is returned so the calling
// test goes on.
json::Value parse(const std::string& body) {
  auto v = json::parse(body, json::Source::bytes);
  EXPECT_TRUE(v) << v.error() << "\n" << body;
  return v ? *v : json::Value();
}

// Expects an object and dereferences without checking.
const json::Object& obj(const json::Value& v) { return *v.as_object(); }
// A member that is not a string yields a marker text, so a comparison fails with a readable value
// instead of crashing.
std::string text(const json::Object& o, const char* key) {
  const std::string* s = o.at(key).as_string();
  return s ? *s : "(not a text)";
}
// `std::get` throws `std::bad_variant_access` when the member is not held as a `uint64_t`.
uint64_t u64_of(const json::Object& o, const char* key) {
  return std::get<uint64_t>(o.at(key).data);
}

std::string sha256_hex(std::string_view s) { return hex::encode(hash::sha256(s)); }

// Writes the lowest byte last, shifting right by 8 for each byte toward the front; for example
// `big_endian(5, 8)` is seven zero bytes then 0x05, and bytes above `width` are dropped.
Bytes big_endian(u128 v, size_t width) {
  Bytes out(width);
  for (size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

// 0x00, the key length as 4 bytes big-endian, the key, the value.
Bytes leaf(const std::string& key, const Bytes& value) {
  // Byte 0 keeps its zero fill as the leaf tag; for "vexo:solo" (nine bytes) the length bytes are
  // 00 00 00 09.
  Bytes b(1 + 4 + key.size() + value.size(), 0);
  const Bytes len = big_endian(key.size(), 4);
  auto at = std::copy(len.begin(), len.end(), b.begin() + 1);
  at = std::copy(key.begin(), key.end(), at);
  std::copy(value.begin(), value.end(), at);
  return b;
}

// The buffer is filled with 1, so byte 0 is the inner-node tag, followed by left then right; the
// tags 0 and 1 keep a leaf preimage from ever equaling a node preimage.
Bytes node(const Bytes& left, const Bytes& right) {
  Bytes b(1 + left.size() + right.size(), 1);
  std::copy(right.begin(), right.end(), std::copy(left.begin(), left.end(), b.begin() + 1));
  return b;
}

Bytes digest(const Bytes& preimage) {
  auto d = hash::sha256(preimage);
  return Bytes(d.begin(), d.end());
}

// Dereferences the decode result, so a sibling must be valid hex.
Bytes unhex(const std::string& h) { return *hex::decode(h); }

// The root over (key, value) leaves, built level by level with an odd last node paired with
// itself.
std::string tree_root(std::map<std::string, Bytes> leaves) {
  std::vector<Bytes> level;
  // `std::map` iterates in key byte order, so "evm:" leaves come before "vexo:" leaves, and that
  // order places each leaf in the tree.
  for (const auto& [key, value] : leaves) level.push_back(digest(leaf(key, value)));
  while (level.size() > 1) {
    std::vector<Bytes> up;
    // `std::min` pairs an odd last node with itself; for six leaves the levels hold 6, 3, 2 and 1
    // nodes, and at the 3-node level the pairs are (0,1) and (2,2).
    for (size_t i = 0; i < level.size(); i += 2)
      up.push_back(digest(node(level[i], level[std::min(i + 1, level.size() - 1)])));
    level = std::move(up);
  }
  // A single leaf returns its own digest; an empty map makes `at(0)` throw.
  return hex::encode(level.at(0));
}

// The proof folded from its leaf, as the light-client page folds it.
std::string fold(const std::string& key, const Bytes& value, const json::Value& proof) {
  Bytes h = digest(leaf(key, value));
  for (const json::Value& step : *proof.as_array()) {
    const Bytes sibling = unhex(text(obj(step), "sibling"));
    // A sibling marked left goes first in the node preimage; otherwise the running hash goes
    // first.
    h = std::get<bool>(obj(step).at("sibling_is_left").data) ? digest(node(sibling, h))
                                                             : digest(node(h, sibling));
  }
  return hex::encode(h);
}

// The compact answer text expected for a found account, with the proof steps as given.
std::string found_text(const std::string& field, const std::string& account,
                       const std::string& balance, const block::Block& tip,
                       const json::Value& proof) {
  // Rebuilds each step compactly with `sibling` before `sibling_is_left`, as the answer writes
  // them.
  std::string steps;
  for (const json::Value& s : *proof.as_array()) {
    if (!steps.empty()) steps += ',';
    steps += R"({"sibling":")" + text(obj(s), "sibling") + R"(","sibling_is_left":)" +
             (std::get<bool>(obj(s).at("sibling_is_left").data) ? "true" : "false") + "}";
  }
  // A tip without a state root is written as a bare null, not a quoted text.
  const std::string root = tip.state_root ? '"' + *tip.state_root + '"' : "null";
  std::string out = "{";
  // Members come in key order: `address`, then balance, block_hash, block_index, found and proof,
  // then `pubkey`, then `state_root`.
  if (field == "address") out += R"("address":")" + account + R"(",)";
  out += R"("balance":")" + balance + R"(","block_hash":")" + tip.hash + R"(","block_index":)" +
         std::to_string(tip.index) + R"(,"found":true,"proof":[)" + steps + "],";
  if (field == "pubkey") out += R"("pubkey":")" + account + R"(",)";
  return out + R"("state_root":)" + root + "}";
}

evm::Address address_of(uint8_t byte) {
  evm::Address a;
  a.fill(byte);
  return a;
}

// Repeats the two-character pair twenty times: forty hex digits.
std::string hex40(const char* pair) {
  std::string s;
  for (int i = 0; i < 20; ++i) s += pair;
  return s;
}

// The block hash from a header alone: the compact preimage of the hashed members in key order,
// the two optional ones left out when null.
std::string header_hash(const json::Object& h) {
  // The hashed members in key order, compact; checked against `Block::compute_hash` for every
  // block in the headers test.
  std::string p = R"({"actions_hash":")" + text(h, "actions_hash") + R"(","index":)" +
                  std::to_string(u64_of(h, "index")) + R"(,"prev_hash":")" + text(h, "prev_hash") +
                  '"';
  // A null proposer or state root is left out of the preimage entirely, not written as null.
  if (!h.at("proposer").is_null()) p += R"(,"proposer":")" + text(h, "proposer") + '"';
  if (!h.at("state_root").is_null()) p += R"(,"state_root":")" + text(h, "state_root") + '"';
  p += R"(,"timestamp":)" + std::to_string(u64_of(h, "timestamp")) + "}";
  return sha256_hex(p);
}

std::vector<uint64_t> header_indexes(const std::string& body) {
  std::vector<uint64_t> out;
  const json::Value headers = parse(body);
  for (const json::Value& h : *headers.as_array()) out.push_back(u64_of(obj(h), "index"));
  return out;
}

using LightTest = NodeTest;

TEST_F(LightTest, GenesisOnlyHasOneHeaderAndNoAccounts) {
  const std::string zeros(64, '0');
  // The genesis block holds no envelopes, so its `actions_hash` is the SHA-256 of the compact
  // empty array.
  const std::string empty_digest = sha256_hex(std::string_view("[]"));
  const std::string genesis_hash =
      sha256_hex(R"({"actions_hash":")" + empty_digest + R"(","index":0,"prev_hash":")" + zeros +
                 R"(","timestamp":0})");
  EXPECT_EQ(get("/light/headers"), "[\n  {\n    \"actions_hash\": \"" + empty_digest +
                                       "\",\n    \"hash\": \"" + genesis_hash +
                                       "\",\n    \"index\": 0,\n    \"prev_hash\": \"" + zeros +
                                       "\",\n    \"proposer\": null,\n    \"state_root\": null,\n"
                                       "    \"timestamp\": 0\n  }\n]");
  // Accounts not in the state answer found false; an EVM address comes back with its hex in
  // lowercase.
  EXPECT_EQ(get("/light/proof/vexo/abc"), R"({"found":false,"pubkey":"abc"})");
  EXPECT_EQ(get("/light/proof/evm/0x" + hex40("AB")),
            R"({"address":"0x)" + hex40("ab") + R"(","found":false})");
}

// Each header carries what recomputes its block's hash; proposers show where a block names one.
TEST_F(LightTest, HeadersRecomputeEveryBlockHash) {
  make_block();
  make_block();
  const std::string leader = "0x" + hex40("5e");
  // A block built by hand after the two from `make_block`, so the headers show one block with a
  // proposer.
  edit([&](blockchain::Blockchain& c) {
    block::Block b;
    b.index = c.blocks.size();
    b.timestamp = 1'700'000'000;
    b.prev_hash = c.blocks.back().hash;
    b.state_root = c.state.compute_state_root();
    b.proposer = leader;
    // The hash is computed last, once every hashed member is set.
    b.hash = block::Block::compute_hash(b);
    c.blocks.push_back(b);
  });
  const blockchain::Blockchain c = chain();
  const json::Value headers = parse(get("/light/headers"));
  ASSERT_EQ(headers.as_array()->size(), 4u);
  // Genesis has 64 zeros as its previous hash, and each later header must link to the hash before
  // it.
  std::string prev(64, '0');
  for (size_t i = 0; i < 4; ++i) {
    const json::Object& h = obj(headers.as_array()->at(i));
    const block::Block& b = c.blocks[i];
    EXPECT_EQ(u64_of(h, "index"), i);
    EXPECT_EQ(text(h, "hash"), b.hash) << i;
    EXPECT_EQ(header_hash(h), b.hash) << i;
    EXPECT_EQ(text(h, "prev_hash"), prev) << i;
    EXPECT_EQ(u64_of(h, "timestamp"), b.timestamp);
    prev = b.hash;
  }
  // The digest of a block's envelopes is the SHA-256 of their compact array.
  const json::Object& first = obj(headers.as_array()->at(1));
  // The test expects the block from `make_block` to hold one Transfer from "x" to "y" of 1.
  EXPECT_EQ(text(first, "actions_hash"),
            sha256_hex(R"([{"id":")" + c.blocks[1].actions.at(0).id +
                       R"(","action":{"Transfer":{"from":"x","to":"y","amount":1}}}])"));
  EXPECT_TRUE(first.at("proposer").is_null());
  EXPECT_FALSE(first.at("state_root").is_null());
  EXPECT_EQ(text(obj(headers.as_array()->at(3)), "proposer"), leader);
}

// An unreadable or overflowing `from` means genesis; a number past the tip gives none.
TEST_F(LightTest, FromSkipsBlocksAndBadValuesMeanGenesis) {
  make_block();
  make_block();
  struct Case {
    std::string query;
    std::vector<uint64_t> indexes;
  };
  const std::vector<uint64_t> all = {0, 1, 2};
  // 2^64 - 1 is past the tip, while 2^64 overflows and means genesis; "%2B1" decodes to "+1" and
  // reads as 1, and "0%32" decodes to "02"; the name is case-sensitive and other parameters are
  // ignored.
  const std::vector<Case> cases = {
      {"", all},
      {"?from=0", all},
      {"?from=1", {1, 2}},
      {"?from=2", {2}},
      {"?from=3", {}},
      {"?from=18446744073709551615", {}},
      {"?from=18446744073709551616", all},
      {"?from=abc", all},
      {"?from=-1", all},
      {"?from=", all},
      {"?from", all},
      {"?from=1x", all},
      {"?from=%2B1", {1, 2}},
      {"?from=+1", all},
      {"?from=%2B%2B1", all},
      {"?from=0%32", {2}},
      {"?x=9&from=1&y", {1, 2}},
      {"?FROM=1", all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header_indexes(get("/light/headers" + c.query)), c.indexes) << c.query;
  }
  // An empty answer is exactly the text "[]".
  EXPECT_EQ(get("/light/headers?from=3"), "[]");
}

TEST_F(LightTest, QueryThatIsNotUtf8IsRefused) {
  // An escape that decodes to bytes that are not UTF-8, in a value or a name, gets 400 with a
  // plain-text body.
  for (const char* query : {"?from=%ff", "?%c3=1"}) {
    const api_test::Reply r = get_reply(std::string("/light/headers") + query);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_TRUE(r.headers[boost::beast::http::field::content_type].starts_with("text/plain"));
  }
}

// Every account's proof folds to the tip's state root, which is also the root of the tree the
// test builds over all committed balances.
TEST_F(LightTest, ProofsFoldToTheTipStateRoot) {
  // 2^53 + 1 = 9007199254740993, which a double cannot hold exactly, and 2^100 wei, which needs
  // more than 64 bits; both must come back exact as decimal texts.
  const uint64_t big_vexo = (uint64_t{1} << 53) + 1;
  const u128 big_wei = u128{1} << 100;
  edit([&](blockchain::Blockchain& c) {
    c.state.vexo.balances.insert_or_assign("alice", 5);
    // A zero balance is still a leaf and still proved.
    c.state.vexo.balances.insert_or_assign("bob", 0);
    c.state.vexo.balances.insert_or_assign("carol", big_vexo);
    c.state.vexo.balances.insert_or_assign("d e", 7);
    c.state.evm.faucet_credit(address_of(0xab), big_wei);
    c.state.evm.faucet_credit(address_of(0x01), 3);
  });
  make_block();
  const std::string evm_big = "0x" + hex40("ab");
  const std::string evm_small = "0x" + hex40("01");
  // VEXO values are 8 bytes wide and EVM values 16, under keys prefixed "vexo:" and "evm:" with
  // the lowercase 0x address.
  const std::map<std::string, Bytes> leaves = {
      {"vexo:alice", big_endian(5, 8)},
      {"vexo:bob", big_endian(0, 8)},
      {"vexo:carol", big_endian(big_vexo, 8)},
      {"vexo:d e", big_endian(7, 8)},
      {"evm:" + evm_big, big_endian(big_wei, 16)},
      {"evm:" + evm_small, big_endian(3, 16)},
  };
  const blockchain::Blockchain c = chain();
  const block::Block& tip = c.blocks.back();
  ASSERT_EQ(tip.index, 1u);
  ASSERT_TRUE(tip.state_root);
  EXPECT_EQ(*tip.state_root, tree_root(leaves));

  struct Case {
    std::string path, field, account, balance, leaf_key;
  };
  const std::vector<Case> cases = {
      {"vexo/alice", "pubkey", "alice", "5", "vexo:alice"},
      {"vexo/bob", "pubkey", "bob", "0", "vexo:bob"},
      {"vexo/carol", "pubkey", "carol", "9007199254740993", "vexo:carol"},
      {"vexo/d%20e", "pubkey", "d e", "7", "vexo:d e"},
      {"evm/" + evm_big, "address", evm_big, "1267650600228229401496703205376", "evm:" + evm_big},
      {"evm/" + hex40("01"), "address", evm_small, "3", "evm:" + evm_small},
  };
  for (const Case& k : cases) {
    const std::string body = get("/light/proof/" + k.path);
    const json::Value answer = parse(body);
    const json::Value& proof = obj(answer).at("proof");
    ASSERT_NE(proof.as_array(), nullptr) << body;
    // Six leaves make three levels below the root, so each proof has three steps.
    EXPECT_EQ(proof.as_array()->size(), 3u) << body;  // six leaves: three levels below the root
    EXPECT_EQ(fold(k.leaf_key, leaves.at(k.leaf_key), proof), *tip.state_root) << k.path;
    EXPECT_EQ(body, found_text(k.field, k.account, k.balance, tip, proof));
  }
  // VEXO keys are case-sensitive, and a path segment shaped like an EVM leaf key is only ever
  // looked up as a VEXO key, so neither is found.
  EXPECT_EQ(get("/light/proof/vexo/Alice"), R"({"found":false,"pubkey":"Alice"})");
  EXPECT_EQ(get("/light/proof/vexo/evm:" + evm_big),
            R"({"found":false,"pubkey":"evm:)" + evm_big + R"("})");
}

TEST_F(LightTest, EvmAddressFormsAndInvalidAddresses) {
  edit([](blockchain::Blockchain& c) { c.state.evm.faucet_credit(address_of(0xab), 10); });
  make_block();
  const std::string key = "0x" + hex40("ab");
  // Uppercase hex, a missing "0x", or repeated lowercase "0x" prefixes all resolve to the one
  // lowercase key.
  for (const std::string& form :
       {"0x" + hex40("AB"), hex40("ab"), "0x0x" + hex40("aB"), "0x0x0x" + hex40("ab")}) {
    const json::Value answer = parse(get("/light/proof/evm/" + form));
    EXPECT_EQ(text(obj(answer), "address"), key) << form;
    EXPECT_EQ(text(obj(answer), "balance"), "10") << form;
  }
  const std::string invalid = R"({"error":"invalid EVM address","found":false})";
  // Refused: an uppercase "0X" prefix, 39 or 41 digits, a non-hex 'g', an encoded space, and a
  // bare "0x".
  for (const std::string& form :
       {"0X" + hex40("ab"), "0x" + hex40("ab").substr(1), "0x" + hex40("ab") + "a",
        "0x" + hex40("ag"), "0x%20" + hex40("ab"), std::string("0x")}) {
    EXPECT_EQ(get("/light/proof/evm/" + form), invalid) << form;
  }
  // A well-formed address with no balance answers found false, written in lowercase.
  EXPECT_EQ(get("/light/proof/evm/0x" + hex40("CD")),
            R"({"address":"0x)" + hex40("cd") + R"(","found":false})");
}

TEST_F(LightTest, SingleLeafHasAnEmptyProofAndItsLeafIsTheRoot) {
  edit([](blockchain::Blockchain& c) { c.state.vexo.balances.insert_or_assign("solo", 42); });
  make_block();
  const block::Block tip = chain().blocks.back();
  const std::string body = get("/light/proof/vexo/solo");
  EXPECT_EQ(body, found_text("pubkey", "solo", "42", tip, parse("[]")));
  // With one leaf there is no sibling, so the leaf digest itself is the state root.
  EXPECT_EQ(*tip.state_root, hex::encode(digest(leaf("vexo:solo", big_endian(42, 8)))));
}

// The genesis tip carries no state root: a found account still gets its proof, with a null root.
TEST_F(LightTest, TipWithoutStateRootAnswersNullRoot) {
  // Balances are set without making a block, so the tip stays genesis, whose root is null.
  edit([](blockchain::Blockchain& c) {
    c.state.vexo.balances.insert_or_assign("a", 1);
    c.state.vexo.balances.insert_or_assign("b", 2);
  });
  const block::Block genesis = block::Block::genesis();
  const std::string body = get("/light/proof/vexo/b");
  const json::Value proof = obj(parse(body)).at("proof");
  EXPECT_EQ(body, found_text("pubkey", "b", "2", genesis, proof));
  // The proof is still taken over the current two balances, and it folds to the root of a tree
  // built over them.
  EXPECT_EQ(fold("vexo:b", big_endian(2, 8), proof),
            tree_root({{"vexo:a", big_endian(1, 8)}, {"vexo:b", big_endian(2, 8)}}));
}

}  // namespace
