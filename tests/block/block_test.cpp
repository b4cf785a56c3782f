/*
 * Checks the block type's hashing, JSON writers and JSON readers against expectations written out
 * by hand. compute_hash is compared with a SHA-256 of a hand-built preimage: members in sorted key
 * order, the action list stood in for by actions_digest, and each option present only when set.
 * The compact and pretty writers are checked for exact text, and parse_block and parse_block_list
 * for round trips, both accepted forms (object and seven-value array) and the error text of each
 * refusal. sample(), compact() and pretty() build a fully filled block and render it for the
 * cases.
 */
#include "block/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace {

using action::ActionEnvelope;
using action::Transfer;
using block::Block;

// Lowercase hex of the SHA-256 of s, the form in which block hashes and action digests are
// compared as plain text.
std::string sha256_hex(const std::string& s) { return hex::encode(hash::sha256(s)); }

// Sixty-four zeros, the prev_hash that GenesisIsFixed expects of the genesis block.
const std::string kZeros(64, '0');
// actions_hash of any block without actions, genesis included, so it opens every such preimage
// below.
const std::string kEmptyDigest = sha256_hex("[]");
// kSendJson must be byte for byte what the compact writer gives for kSend, since DigestIs...
// builds the expected digest from it.
const ActionEnvelope kSend{"id1", Transfer{"alice", "bob", 5}};
const std::string kSendJson =
    R"({"id":"id1","action":{"Transfer":{"from":"alice","to":"bob","amount":5}}})";

// A block with every member set, both options included, so every member is exercised by the
// writers and readers.
Block sample() {
  Block b;
  b.index = 7;
  b.timestamp = 1'700'000'000;
  b.prev_hash = std::string(64, 'a');
  b.actions = {kSend, kSend};
  b.state_root = std::string(64, 'b');
  b.proposer = "0x" + std::string(40, 'c');
  // Hashed last, after every other member is set, so the sample is valid.
  b.hash = Block::compute_hash(b);
  return b;
}

// Wrappers that return one block's compact or pretty text as a new string.
std::string compact(const Block& b) {
  std::string out;
  block::write_compact(out, b);
  return out;
}
std::string pretty(const Block& b) {
  std::string out;
  block::write_pretty(out, b);
  return out;
}

TEST(Block, DigestIsSha256OfTheCompactEnvelopeArray) {
  EXPECT_EQ(Block::actions_digest({}), kEmptyDigest);
  EXPECT_EQ(kEmptyDigest, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  const std::vector<ActionEnvelope> two{kSend, kSend};
  // The digest of two envelopes is the hash of their compact texts joined by a comma inside
  // brackets, with no spaces.
  EXPECT_EQ(Block::actions_digest(two), sha256_hex("[" + kSendJson + "," + kSendJson + "]"));
  // The digest's input is exactly the "actions" value of the compact block.
  const std::string text = compact(sample());
  // The commas on both sides show that actions sits between other members in the compact block,
  // neither first nor last.
  EXPECT_NE(text.find(",\"actions\":[" + kSendJson + "," + kSendJson + "],"), std::string::npos);
}

// The preimage written out by hand for every combination of the two options.
TEST(Block, HashPreimageHasMembersInKeyOrderAndOptionsOnlyWhenPresent) {
  Block b;
  b.index = 3;
  b.timestamp = 99;
  b.prev_hash = kZeros;
  // Preimage prefix shared by every case: sorted keys put actions_hash first, and the options fall
  // between prev_hash and timestamp.
  const std::string head =
      R"({"actions_hash":")" + kEmptyDigest + R"(","index":3,"prev_hash":")" + kZeros + "\"";
  struct Case {
    std::optional<std::string> proposer, state_root;
    std::string members;
  };
  // For example the second case hashes head, then ,"proposer":"0xp", then ,"timestamp":99}; sorted
  // order puts proposer before state_root.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {"0xp", {}, R"(,"proposer":"0xp")"},
      {{}, "r", R"(,"state_root":"r")"},
      {"0xp", "r", R"(,"proposer":"0xp","state_root":"r")"},
      {"", "", R"(,"proposer":"","state_root":"")"},  // empty texts are still members
  };
  for (const Case& c : cases) {
    b.proposer = c.proposer;
    b.state_root = c.state_root;
    EXPECT_EQ(Block::compute_hash(b), sha256_hex(head + c.members + R"(,"timestamp":99})"))
        << c.members;
  }
}

// Setting an option to the empty string adds a member to the preimage while reset() adds none; the
// two empty cases differ because the key name is hashed too.
TEST(Block, OptionsAbsentAndEmptyHashApart) {
  Block none = sample();
  none.state_root.reset();
  none.proposer.reset();
  Block empty_root = none, empty_proposer = none;
  empty_root.state_root = "";
  empty_proposer.proposer = "";
  EXPECT_NE(Block::compute_hash(none), Block::compute_hash(empty_root));
  EXPECT_NE(Block::compute_hash(none), Block::compute_hash(empty_proposer));
  EXPECT_NE(Block::compute_hash(empty_root), Block::compute_hash(empty_proposer));
}

TEST(Block, GenesisIsFixedAndHashesFourMembers) {
  const Block g = Block::genesis();
  EXPECT_EQ(g.index, 0u);
  EXPECT_EQ(g.timestamp, 0u);
  EXPECT_EQ(g.prev_hash, kZeros);
  EXPECT_TRUE(g.actions.empty());
  // Genesis has neither option, so its preimage holds only actions_hash, index, prev_hash and
  // timestamp.
  EXPECT_FALSE(g.state_root || g.proposer);
  EXPECT_EQ(g.hash, sha256_hex(R"({"actions_hash":")" + kEmptyDigest +
                               R"(","index":0,"prev_hash":")" + kZeros + R"(","timestamp":0})"));
  EXPECT_EQ(g, Block::genesis());
  // The compact form keeps the member order index, timestamp, prev_hash, actions, state_root,
  // proposer, hash, unlike the sorted preimage, and writes absent options as null.
  EXPECT_EQ(compact(g), R"({"index":0,"timestamp":0,"prev_hash":")" + kZeros +
                            R"(","actions":[],"state_root":null,"proposer":null,"hash":")" +
                            g.hash + "\"}");
}

// is_valid compares the stored hash with compute_hash as exact text, so a case change, a prefix,
// padding, a missing character or an empty string all fail.
TEST(Block, ValidOnlyWithTheExactLowercaseHash) {
  Block b = sample();
  EXPECT_TRUE(Block::is_valid(b));
  const std::string good = b.hash;
  for (const std::string& stored :
       {[&] {
          std::string up = good;
          for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return up;
        }(),
        "0x" + good, " " + good, good.substr(1), std::string()}) {
    b.hash = stored;
    EXPECT_FALSE(Block::is_valid(b)) << stored;
  }
  // The stored hash is not part of its own preimage.
  EXPECT_EQ(Block::compute_hash(b), good);
}

TEST(Block, TextsAreEscapedInJsonAndPreimageAlike) {
  Block b;
  // prev_hash holds a quote, a backslash followed by n, a real newline, a control byte, a slash
  // and a two-byte UTF-8 sequence.
  b.prev_hash = std::string("q\"b\\n\nc") + '\x01' + "/\xc3\xa9";
  const std::string escaped = R"(q\"b\\n\nc\u0001/)"
                              "\xc3\xa9";
  EXPECT_NE(compact(b).find("\"prev_hash\":\"" + escaped + "\""), std::string::npos);
  // The preimage uses the same escaping as the written JSON, so the hash covers the escaped text.
  EXPECT_EQ(Block::compute_hash(b),
            sha256_hex(R"({"actions_hash":")" + kEmptyDigest + R"(","index":0,"prev_hash":")" +
                       escaped + R"(","timestamp":0})"));
  // Reading the escaped text back gives the raw bytes again.
  auto back = block::parse_block(compact(b), json::Source::bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);
}

TEST(Block, PrettyFormIndentsByTwoAndKeepsEmptyActionsOnTheKeyLine) {
  Block b = Block::genesis();
  // Two spaces per level, a space after each colon, one member per line, and an empty actions
  // array stays as [] on its key's line.
  EXPECT_EQ(pretty(b), "{\n  \"index\": 0,\n  \"timestamp\": 0,\n  \"prev_hash\": \"" + kZeros +
                           "\",\n  \"actions\": [],\n  \"state_root\": null,\n"
                           "  \"proposer\": null,\n  \"hash\": \"" +
                           b.hash + "\"\n}");
  // With one envelope the array opens on the key's line, and each nested level is indented two
  // more spaces.
  b.actions = {kSend};
  const std::string text = pretty(b);
  EXPECT_NE(text.find("  \"actions\": [\n    {\n      \"id\": \"id1\",\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  ],\n  \"state_root\": null"), std::string::npos) << text;

  // A pretty list nests each block one level deeper and puts the closing bracket on its own line.
  std::string list;
  const std::vector<Block> blocks{Block::genesis(), sample()};
  block::write_pretty_list(list, blocks);
  EXPECT_TRUE(list.starts_with("[\n  {\n    \"index\": 0,")) << list;
  EXPECT_TRUE(list.ends_with("\"\n  }\n]")) << list;
  std::string none;
  // An empty list is written as [] with no newline.
  block::write_pretty_list(none, {});
  EXPECT_EQ(none, "[]");
}

TEST(Block, EveryWrittenFormReadsBackEqual) {
  const std::vector<Block> blocks{Block::genesis(), sample()};
  for (const Block& b : blocks) {
    // Each form is read back as text here; the lists below are read as bytes.
    for (const std::string& text : {compact(b), pretty(b)}) {
      auto back = block::parse_block(text, json::Source::text);
      ASSERT_TRUE(back) << back.error() << "\n" << text;
      EXPECT_EQ(*back, b);
    }
  }
  std::string c, p;
  block::write_compact_list(c, blocks);
  block::write_pretty_list(p, blocks);
  EXPECT_EQ(c, "[" + compact(blocks[0]) + "," + compact(blocks[1]) + "]");
  // Trailing space, tab, CR and LF after the list are accepted.
  for (const std::string& text : {c, p, c + " \t\r\n"}) {
    auto back = block::parse_block_list(text, json::Source::bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, blocks);
  }
}

TEST(Block, ObjectFormTakesAnyKeyOrderSkipsUnknownKeysAndNullOptions) {
  const Block b = sample();
  // Members in reverse order, with an unknown key whose value nests objects, arrays and null; the
  // reader skips the whole value.
  const std::string reversed =
      R"({"hash":")" + b.hash + R"(","proposer":")" + *b.proposer + R"(","state_root":")" +
      *b.state_root + R"(","extra":{"deep":[1,{"x":null}]},"actions":[)" + kSendJson + "," +
      kSendJson + R"(],"prev_hash":")" + b.prev_hash + R"(","timestamp":1700000000,"index":7})";
  auto back = block::parse_block(reversed, json::Source::text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);

  // One text leaves both options out and the other gives them as null; both read as absent, and
  // the hash "h" is kept as given, not checked.
  const std::string bare = R"({"index":1,"timestamp":2,"prev_hash":"p","actions":[],"hash":"h"})";
  const std::string nulls =
      R"({"index":1,"timestamp":2,"prev_hash":"p","actions":[],"state_root":null,"proposer":null,"hash":"h"})";
  for (const std::string& text : {bare, nulls}) {
    auto read = block::parse_block(text, json::Source::text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->state_root || read->proposer);
    EXPECT_EQ(read->hash, "h");
  }
}

// Refusals: the error text names what is wrong; its position is the JSON reader's own.
TEST(Block, RefusalsNameTheProblem) {
  struct Case {
    std::string text, error_start;
  };
  // Members shared by the cases that change only index and timestamp.
  const std::string rest = R"("prev_hash":"p","actions":[],"hash":"h")";
  // A number past the u64 range is refused as floating point, not as out of range; eight array
  // values report trailing characters rather than a length.
  const std::vector<Case> cases = {
      {R"({"index":1,"index":2,"timestamp":2,)" + rest + "}", "duplicate field `index`"},
      {R"({"index":1,"timestamp":2,"prev_hash":"p","hash":"h"})", "missing field `actions`"},
      {R"({"timestamp":2,"prev_hash":"p","hash":"h"})", "missing field `index`"},
      {R"({"index":1,"timestamp":2,"prev_hash":"p","actions":[]})", "missing field `hash`"},
      {R"({"index":-1,"timestamp":2,)" + rest + "}", "invalid value: integer `-1`, expected u64"},
      {R"({"index":18446744073709551616,"timestamp":2,)" + rest + "}",
       "invalid type: floating point"},
      {R"({"index":1,"timestamp":2,"prev_hash":5,"actions":[],"hash":"h"})", "invalid type"},
      {R"([1,2,"p"])", "invalid length 3, expected struct Block with 7 elements"},
      {R"([1,2,"p",[],null])", "invalid length 6, expected struct Block with 7 elements"},
      {R"([1,2,"p",[],null,null,"h","extra"])", "trailing characters"},
      {R"("block")", "invalid type: string \"block\", expected struct Block"},
      {"7", "invalid type: integer `7`, expected struct Block"},
  };
  for (const Case& c : cases) {
    auto r = block::parse_block(c.text, json::Source::text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << "\n" << r.error();
    // Every message ends with a position from the JSON reader, starting " at line ".
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Array form: the seven values in the compact member order, with null for an absent option.
TEST(Block, ArrayFormOfFourToSevenValues) {
  struct Case {
    std::string text;
    bool has_root, has_proposer;
  };
  const std::vector<Case> cases = {
      {R"([1,2,"p",[],"r","0xq","h"])", true, true},
      {R"([1,2,"p",[],null,null,"h"])", false, false},
      {R"([1,2,"p",[],"r",null,"h"])", true, false},
  };
  for (const Case& c : cases) {
    auto r = block::parse_block(c.text, json::Source::text);
    ASSERT_TRUE(r) << c.text << " " << r.error();
    EXPECT_EQ(r->state_root.has_value(), c.has_root);
    EXPECT_EQ(r->proposer.has_value(), c.has_proposer);
    EXPECT_EQ(r->hash, "h");
  }
  for (const std::string text :
       {R"([1,2,"p",[]])", R"([1,2,"p",[],"r"])", R"([1,2,"p",[],"r","0xq"])"}) {
    auto r = block::parse_block(text, json::Source::text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid length 6, expected struct Block with 7 elements"))
        << text << " " << r.error();
  }
  // Forms may be mixed within a list.
  auto mixed = block::parse_block_list(
      R"([[1,2,"p",[],null,null,"h"],{"index":1,"timestamp":2,"prev_hash":"p","actions":[],"hash":"h"}])",
      json::Source::text);
  // An array with null options equals the object that leaves them out.
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0], (*mixed)[1]);
}

// The bytes source allows only whitespace after the list and refuses invalid UTF-8 inside a
// string.
TEST(Block, ChainFileBytesAllowOnlyWhitespaceAfterTheListAndValidUtf8) {
  const std::string list = "[" + compact(Block::genesis()) + "]";
  auto trailing = block::parse_block_list(list + " x", json::Source::bytes);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("trailing characters")) << trailing.error();
  std::string bad = list;
  // Puts the byte 0xff, never valid in UTF-8, in place of the first character of the genesis hash.
  bad.replace(bad.find("\"hash\":\"") + 8, 1, "\xff");
  EXPECT_FALSE(block::parse_block_list(bad, json::Source::bytes));
  // A failed element fails the whole list: nothing of it is kept.
  auto broken =
      block::parse_block_list("[" + compact(Block::genesis()) + ",{}]", json::Source::text);
  ASSERT_FALSE(broken);
  // The empty object is refused for index, the first member it lacks, and the valid genesis before
  // it is not returned.
  EXPECT_TRUE(broken.error().starts_with("missing field `index`")) << broken.error();
}

}  // namespace
