// The messages peers exchange: one compact JSON value per line, in both directions.
#pragma once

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

}  // namespace network
