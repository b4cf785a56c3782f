/*
 * Tests for the peer message format and the pieces that read it off a connection. Each variant
 * must write as one compact line and read back equal, and each malformed line must give the JSON
 * reader's exact error text. The streaming ChainLineParser must yield the same blocks or error as
 * a whole-line parse, however the bytes arrive. LineBuffer must split reads into lines, and
 * redial_step must produce the expected backoff sequence. The helpers next_block and compact build
 * expected lines, while stream and split feed bytes chunk by chunk as a connection would.
 */
#include "network/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "network/connect.h"
#include "network/line_reader.h"

namespace {

using block::Block;
using network::ChainResponse;
using network::Message;
using network::NewBlock;
using network::RequestChain;

// Builds a block that follows tip by index and prev_hash, with a fixed state root, so that tests
// can grow a small valid chain from genesis.
Block next_block(const Block& tip, uint64_t timestamp) {
  Block b;
  b.index = tip.index + 1;
  b.timestamp = timestamp;
  b.prev_hash = tip.hash;
  b.state_root = "ab";
  // The hash is set last, from the finished block, so that it matches the fields set above.
  b.hash = Block::compute_hash(b);
  return b;
}

// The compact text of a block, which the expected lines embed verbatim.
std::string compact(const Block& b) {
  std::string out;
  block::write_compact(out, b);
  return out;
}

TEST(Message, WritesEachVariantAsOneCompactLine) {
  const Block genesis = Block::genesis();
  const Block one = next_block(genesis, 7);
  struct Case {
    Message message;
    std::string line;
  };
  // RequestChain writes as a bare string, as a unit variant; an empty ChainResponse still writes
  // its empty array.
  const std::vector<Case> cases = {
      {NewBlock{one}, "{\"NewBlock\":" + compact(one) + "}\n"},
      {RequestChain{}, "\"RequestChain\"\n"},
      {ChainResponse{{genesis, one}},
       "{\"ChainResponse\":[" + compact(genesis) + "," + compact(one) + "]}\n"},
      {ChainResponse{}, "{\"ChainResponse\":[]}\n"},
  };
  // Each case checks the exact text, then that parsing it back gives an equal message.
  for (const Case& c : cases) {
    const std::string line = network::to_line(c.message);
    EXPECT_EQ(line, c.line);
    auto back = network::parse_message(line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message) << line;
  }
}

TEST(Message, ReadsRequestChainInBothFormsWithWhiteSpaceAround) {
  // A bare string and a single-key object with null are both accepted, and spaces, tabs and a
  // carriage return around tokens are ignored.
  for (const char* line : {"\"RequestChain\"", "{\"RequestChain\":null}", " \t\"RequestChain\"\r ",
                           "{ \"RequestChain\" : null }"}) {
    auto m = network::parse_message(line);
    ASSERT_TRUE(m) << line << ": " << m.error();
    EXPECT_TRUE(std::holds_alternative<RequestChain>(*m)) << line;
  }
}

TEST(Message, ReportsTheJsonReadersErrorForAnythingElse) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Columns count characters up to the point of failure: "\"Foo\"" is five characters, so its
  // unknown name is reported at column 5. Variant names are case-sensitive, and an object carrying
  // a second key after RequestChain is refused.
  const std::vector<Case> cases = {
      {"RequestChain", "expected value at line 1 column 1"},
      {"\"Foo\"",
       "unknown variant `Foo`, expected one of `NewBlock`, `RequestChain`, `ChainResponse` at "
       "line 1 column 5"},
      {"{\"requestchain\":null}",
       "unknown variant `requestchain`, expected one of `NewBlock`, `RequestChain`, "
       "`ChainResponse` at line 1 column 15"},
      {"\"NewBlock\"", "invalid type: unit variant, expected newtype variant at line 1 column 10"},
      {"\"ChainResponse\"",
       "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {"{\"NewBlock\":5}", "invalid type: integer `5`, expected struct Block at line 1 column 13"},
      {"{\"NewBlock\":{\"index\":1}}", "missing field `timestamp` at line 1 column 23"},
      {"{\"ChainResponse\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"{\"ChainResponse\":[1]}",
       "invalid type: integer `1`, expected struct Block at line 1 column 19"},
      {"{\"RequestChain\":1}", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {"{\"RequestChain\":null,\"x\":1}", "expected value at line 1 column 20"},
      {"{\"RequestChain\":null", "EOF while parsing an object at line 1 column 20"},
      {"\"RequestChain\" x", "trailing characters at line 1 column 16"},
      {"[\"RequestChain\"]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto m = network::parse_message(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error(), c.error) << c.line;
  }
}

// What the streaming parser made of a chain line: its blocks, then the line's end.
struct Streamed {
  // Blocks the parser yielded, in line order.
  std::vector<Block> blocks;
  // Set only when the parser reports the line's end after well-formed content.
  bool whole = false;
  std::string error;  // of a malformed line
  // The event's cut flag, copied only when the parse fails.
  bool cut = false;
};

// Feeds `bytes` (one line, its line feed included unless `eof`) `chunk` bytes at a time.
Streamed stream(const std::string& bytes, size_t chunk, bool eof) {
  Streamed out;
  // The offset just past the compact chain prefix, or 0 for a line that is not one. Only lines
  // with a positive offset are streamed, and feeding starts at that offset.
  const std::optional<size_t> head = network::chain_line_start(bytes);
  EXPECT_TRUE(head && *head > 0) << bytes;
  if (!head || *head == 0) return out;
  network::ChainLineParser parser(*head);
  std::string pending;
  size_t fed = *head;
  // Each pass asks the parser for an event over the pending bytes, with end set only once every
  // byte is fed and the stream ended. Consumed bytes are erased before anything else, so the next
  // call sees only unread input.
  for (;;) {
    const bool end = eof && fed == bytes.size();
    network::ChainLineParser::Event e = parser.next(pending, end);
    pending.erase(0, e.consumed);
    using Kind = network::ChainLineParser::Kind;
    if (e.kind == Kind::block) {
      out.blocks.push_back(std::move(*e.block));
      continue;
    }
    if (e.kind == Kind::whole) {
      out.whole = true;
      return out;
    }
    if (e.kind == Kind::malformed || e.kind == Kind::bad_utf8) {
      out.error = e.kind == Kind::bad_utf8 ? "not UTF-8" : e.error;
      out.cut = e.cut;
      return out;
    }
    // Reaching here means the parser wants more input. With every byte already fed, the line feed,
    // or end set at eof, should have settled it.
    if (fed == bytes.size()) {
      ADD_FAILURE() << "more wanted after the whole line: " << bytes;
      return out;
    }
    // A chunk of 1 MiB feeds the rest of any test line in one go; 1 and 5 split tokens and texts.
    const size_t n = std::min(chunk, bytes.size() - fed);
    pending.append(bytes, fed, n);
    fed += n;
  }
}

// A chain line taken apart as it arrives gives the blocks, or the error text, that the whole
// line's parse gives, however its bytes are split, and whether it ends in a line feed, a
// carriage return and a line feed, or the end of the stream.
TEST(ChainLineParser, GivesWhatTheWholeLinesParseGives) {
  const Block genesis = Block::genesis();
  const Block one = next_block(genesis, 7);
  // The third block carries texts full of brackets, quotes, escapes and a non-ASCII character, so
  // a parser that tracks only brackets would split it in the wrong place.
  Block tricky = next_block(one, 8);
  // Brackets, quotes and escapes inside texts do not end a block.
  tricky.actions.push_back({"a\"}]\\\u00e9{[", action::Transfer{"p]}\"", "q{", 1}});
  tricky.hash = Block::compute_hash(tricky);
  const std::string g = compact(genesis), b1 = compact(one), b2 = compact(tricky);
  const std::string head = "{\"ChainResponse\":[";
  // Well-formed lines come first: one block, three, none, and loose spacing. Then come bad
  // endings, bad elements, truncations, and one cut inside a text just before "p]}".
  const std::vector<std::string> lines = {
      head + g + "]}",
      head + g + "," + b1 + "," + b2 + "]}",
      head + "]}",
      " \t" + head + " " + g + " , " + b1 + " ] } ",
      head + g + "}",
      head + g + ",]}",
      head + g + "]",
      head + g + "]}x",
      head + g + "]]",
      head + "1]}",
      head + "{\"index\":1}]}",
      head + g + "," + b1.substr(0, 40),
      head + g + ",",
      head + g,
      head,
      head + b2.substr(0, b2.find("p]}")),
      head + "[" + g + "]]}",
  };
  for (const std::string& line : lines) {
    for (const char* ending : {"\n", "\r\n", ""}) {
      // An empty ending stands for the stream closing with no line feed.
      const bool eof = *ending == 0;
      // What the line reader hands over: no line feed, nor a carriage return before one.
      auto whole = network::parse_message(line);
      for (size_t chunk : {size_t{1}, size_t{5}, size_t{1} << 20}) {
        const Streamed got = stream(line + ending, chunk, eof);
        const std::string context = line + " ending " + std::to_string(std::string(ending).size()) +
                                    " chunk " + std::to_string(chunk);
        // Streaming must agree with the whole-line parse for every ending and chunk size.
        if (whole) {
          EXPECT_TRUE(got.whole) << context << ": " << got.error;
          EXPECT_EQ(got.blocks, std::get<ChainResponse>(*whole).blocks) << context;
        } else {
          EXPECT_FALSE(got.whole) << context;
          EXPECT_EQ(got.error, whole.error()) << context;
        }
      }
    }
  }
}

TEST(ChainLineParser, AChainLineIsToldByItsStartOnly) {
  struct Case {
    std::string bytes;
    std::optional<size_t> start;
  };
  // The prefix must be byte-exact and compact: 18 is its length, and two leading spaces give 20.
  // Too few bytes to tell gives nullopt.
  const std::vector<Case> cases = {
      {"{\"ChainResponse\":[", 18}, {"  {\"ChainResponse\":[{", 20}, {"{\"ChainRes", std::nullopt},
      {"", std::nullopt},           {"{\"NewBlock\":", 0},           {"\"RequestChain\"\n", 0},
      {"{ \"ChainResponse\":[", 0},  // not compact: the bounded path reads it whole
      {"{\"ChainResponse\":{", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(network::chain_line_start(c.bytes), c.start) << c.bytes;
}

// Feeds the chunks as reads would deliver them, then ends the stream.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  // Each read reserves room with prepare, copies the bytes in and makes them readable with commit.
  // At the end, take_rest returns the unterminated tail, if there is one.
  network::LineBuffer buffer;
  std::vector<std::string> lines;
  for (const std::string& chunk : chunks) {
    auto room = buffer.prepare(chunk.size());
    std::copy(chunk.begin(), chunk.end(), room.begin());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  }
  if (auto rest = buffer.take_rest()) lines.emplace_back(*rest);
  return lines;
}

TEST(LineBuffer, SplitsAtLineFeedsAndKeepsAnUnterminatedLastLine) {
  // A 20000-byte line arrives in chunks of 8192 and then 11808 bytes before its line feed, so it
  // must span several reads.
  const std::string long_line(20000, 'x');
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Two line feeds give two empty lines, while empty input gives no line at all.
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r"}, {"a\r"}},  // only a carriage return before a line feed goes
      {{"a\rb\n"}, {"a\rb"}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"\n\n"}, {"", ""}},
      {{"last"}, {"last"}},
      {{"one\nlast"}, {"one", "last"}},
      {{"sp", "lit\r", "\nre", "st"}, {"split", "rest"}},
      {{long_line.substr(0, 8192), long_line.substr(8192), "\nz\n"}, {long_line, "z"}},
      {{""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks), c.lines);
}

// A buffer that has handed out many lines keeps reading correctly after it compacts itself.
TEST(LineBuffer, StaysCorrectAcrossManySmallReads) {
  network::LineBuffer buffer;
  std::string stream;
  // The numbers 0 to 2999, one per line, come to 13890 bytes, delivered 7 bytes at a time in 1985
  // reads.
  for (int i = 0; i < 3000; ++i) stream += std::to_string(i) + "\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < stream.size(); at += 7) {
    const std::string chunk = stream.substr(at, 7);
    // Far more room is reserved than the 7 bytes committed, so each read also exercises reuse of
    // unused space.
    auto room = buffer.prepare(8192);
    std::copy(chunk.begin(), chunk.end(), room.begin());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  }
  ASSERT_EQ(lines.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
  // The stream ends with a line feed, so nothing is left over.
  EXPECT_FALSE(buffer.take_rest());
}

TEST(RedialBackoff, DoublesFromTwoToThirtyAndStartsOverAfterAConnection) {
  using std::chrono::seconds;
  // Each attempt's outcome, and the wait the task makes after it.
  struct Step {
    bool connected;
    seconds wait;
  };
  // Failures wait 2, 4, 8 and 16 seconds, then 30, where the wait stops growing. Any successful
  // connection brings the next wait back to 2, and the failure after it waits 4.
  const std::vector<Step> steps = {
      {false, seconds(2)},  {false, seconds(4)},  {false, seconds(8)}, {false, seconds(16)},
      {false, seconds(30)}, {false, seconds(30)}, {true, seconds(2)},  {false, seconds(4)},
      {true, seconds(2)},   {true, seconds(2)},   {false, seconds(4)},
  };
  // The backoff is threaded through the calls: each step's next value is passed into the following
  // call.
  seconds backoff = network::REDIAL_BACKOFF;
  for (size_t i = 0; i < steps.size(); ++i) {
    const network::RedialStep step = network::redial_step(backoff, steps[i].connected);
    EXPECT_EQ(step.wait, steps[i].wait) << "attempt " << i;
    backoff = step.next;
  }
}

}  // namespace
