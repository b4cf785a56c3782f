#include "network/message.h"

#include <array>
#include <utility>

namespace network {
namespace {

constexpr std::array<std::string_view, 3> kVariantNames = {"NewBlock", "RequestChain",
                                                           "ChainResponse"};

struct Writer {
  std::string& out;
  void operator()(const NewBlock& m) const {
    out += "{\"NewBlock\":";
    block::write_compact(out, m.block);
    out += '}';
  }
  void operator()(const RequestChain&) const { out += "\"RequestChain\""; }
  void operator()(const ChainResponse& m) const {
    out += "{\"ChainResponse\":";
    block::write_compact_list(out, m.blocks);
    out += '}';
  }
};

}  // namespace

void write_compact(std::string& out, const Message& message) { std::visit(Writer{out}, message); }

std::string to_line(const Message& message) {
  std::string line;
  write_compact(line, message);
  line += '\n';
  return line;
}

json::Result<Message> read_message(json::Reader& reader) {
  auto tag = reader.read_tag(kVariantNames);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (tag->bare) {
    if (tag->index == 1) return Message(RequestChain{});
    return std::unexpected(reader.invalid_type("unit variant", "newtype variant"));
  }
  Message message = RequestChain{};
  if (tag->index == 0) {
    auto b = block::read_block(reader);
    if (!b) return std::unexpected(std::move(b.error()));
    message = NewBlock{std::move(*b)};
  } else if (tag->index == 1) {
    if (auto e = reader.read_unit(); !e) return std::unexpected(std::move(e.error()));
  } else {
    auto blocks = block::read_block_list(reader);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    message = ChainResponse{std::move(*blocks)};
  }
  if (auto e = reader.end_tag(); !e) return std::unexpected(std::move(e.error()));
  return message;
}

json::Result<Message> parse_message(std::string_view line) {
  json::Reader reader(line, json::Source::text);
  auto message = read_message(reader);
  if (!message) return message;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return message;
}

}  // namespace network
