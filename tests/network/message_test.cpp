#include "network/message.h"

#include <gtest/gtest.h>

#include <chrono>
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

Block next_block(const Block& tip, uint64_t timestamp) {
  Block b;
  b.index = tip.index + 1;
  b.timestamp = timestamp;
  b.prev_hash = tip.hash;
  b.state_root = "ab";
  b.hash = Block::compute_hash(b);
  return b;
}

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
  const std::vector<Case> cases = {
      {NewBlock{one}, "{\"NewBlock\":" + compact(one) + "}\n"},
      {RequestChain{}, "\"RequestChain\"\n"},
      {ChainResponse{{genesis, one}},
       "{\"ChainResponse\":[" + compact(genesis) + "," + compact(one) + "]}\n"},
      {ChainResponse{}, "{\"ChainResponse\":[]}\n"},
  };
  for (const Case& c : cases) {
    const std::string line = network::to_line(c.message);
    EXPECT_EQ(line, c.line);
    auto back = network::parse_message(line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message) << line;
  }
}

TEST(Message, ReadsRequestChainInBothFormsWithWhiteSpaceAround) {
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

// Feeds the chunks as reads would deliver them, then ends the stream.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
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
  const std::string long_line(20000, 'x');
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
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
  for (int i = 0; i < 3000; ++i) stream += std::to_string(i) + "\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < stream.size(); at += 7) {
    const std::string chunk = stream.substr(at, 7);
    auto room = buffer.prepare(8192);
    std::copy(chunk.begin(), chunk.end(), room.begin());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_line()) lines.emplace_back(*line);
  }
  ASSERT_EQ(lines.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
  EXPECT_FALSE(buffer.take_rest());
}

TEST(RedialBackoff, DoublesFromTwoToThirtyAndStartsOverAfterAConnection) {
  using std::chrono::seconds;
  // Each attempt's outcome, and the wait the task makes after it.
  struct Step {
    bool connected;
    seconds wait;
  };
  const std::vector<Step> steps = {
      {false, seconds(2)},  {false, seconds(4)},  {false, seconds(8)}, {false, seconds(16)},
      {false, seconds(30)}, {false, seconds(30)}, {true, seconds(2)},  {false, seconds(4)},
      {true, seconds(2)},   {true, seconds(2)},   {false, seconds(4)},
  };
  seconds backoff = network::REDIAL_BACKOFF;
  for (size_t i = 0; i < steps.size(); ++i) {
    const network::RedialStep step = network::redial_step(backoff, steps[i].connected);
    EXPECT_EQ(step.wait, steps[i].wait) << "attempt " << i;
    backoff = step.next;
  }
}

}  // namespace
