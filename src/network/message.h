// The messages peers exchange: one compact JSON value per line, in both directions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "block/block.h"
#include "platform/json/json.h"

namespace network {

// A block the sender made or accepted.
struct NewBlock {
  block::Block block;
  friend bool operator==(const NewBlock&, const NewBlock&) = default;
};

// A request for the receiver's whole chain.
struct RequestChain {
  friend bool operator==(const RequestChain&, const RequestChain&) = default;
};

// The sender's whole chain, genesis first.
struct ChainResponse {
  std::vector<block::Block> blocks;
  friend bool operator==(const ChainResponse&, const ChainResponse&) = default;
};

using Message = std::variant<NewBlock, RequestChain, ChainResponse>;

// {"NewBlock":BLOCK}, "RequestChain" or {"ChainResponse":[BLOCK,...]}, without whitespace.
void write_compact(std::string& out, const Message& message);
// The compact form and one line feed: what goes on the wire.
std::string to_line(const Message& message);

// One message at the reader's position; RequestChain also as {"RequestChain":null}.
[[nodiscard]] json::Result<Message> read_message(json::Reader& reader);
// A whole line (already known to be valid UTF-8): one message, whitespace around it allowed.
[[nodiscard]] json::Result<Message> parse_message(std::string_view line);

// How many bytes of white space and {"ChainResponse":[ the line in `bytes` starts with: such a
// line is taken apart as it arrives. 0 when it is not such a line; none while too few bytes
// have come to tell.
std::optional<size_t> chain_line_start(std::string_view bytes);

// The rest of a ChainResponse line (after chain_line_start's bytes) taken apart as its bytes
// arrive: each block once its text is whole, then the line's end, with the texts that
// parse_message gives for the same line when it is not a ChainResponse after all.
class ChainLineParser {
 public:
  explicit ChainLineParser(size_t start_bytes) : column_(start_bytes) {}

  enum class Kind {
    more,       // the next block or the line's end needs more bytes
    block,      // the next block
    whole,      // the line ended as a ChainResponse should
    malformed,  // `error`: the line is not one message; the rest of it is for skipping
    bad_utf8,   // a block's text is not UTF-8, which ends the connection
  };
  struct Event {
    Kind kind = Kind::more;
    size_t consumed = 0;  // bytes of `bytes` used up, for the caller to drop before the next call
    size_t text = 0;      // bytes of a block's text
    std::optional<block::Block> block;
    std::string error;
    bool cut = false;  // malformed because the line ended before the message did
  };

  // `bytes`: what has come since the bytes consumed so far; `end`: the stream ends after them.
  Event next(std::string_view bytes, bool end);

 private:
  enum class Phase { first, after_comma, element, after_element, after_list, tail };
  Event eof_error(size_t line_length) const;
  Event malformed(std::string message, size_t column) const;

  Phase phase_ = Phase::first;
  size_t column_;           // where in the line the next call's bytes start
  bool cr_before_ = false;  // the last byte consumed was a carriage return
  // Within a block's text, which starts at the next call's first byte:
  size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace network
