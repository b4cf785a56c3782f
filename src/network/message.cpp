/*
 * Turns peer messages into compact JSON lines and back, and takes a ChainResponse line apart as
 * its bytes arrive. to_line writes a message through the Writer visitor and adds the line feed;
 * parse_message reads one whole line through read_message, then refuses anything left after it.
 * chain_line_start spots the fixed head of a chain line so the reader can drop it. A
 * ChainLineParser then keeps its phase, column and bracket state across calls to next, each given
 * the bytes not yet consumed, and hands out one block at a time.
 */
#include "network/message.h"

#include <algorithm>
#include <array>
#include <utility>

namespace network {
namespace {

// The order is the tag index read_message relies on: 0 NewBlock, 1 RequestChain, 2 ChainResponse.
constexpr std::array<std::string_view, 3> kVariantNames = {"NewBlock", "RequestChain",
                                                           "ChainResponse"};

struct Writer {
  std::string& out;
  void operator()(const NewBlock& m) const {
    out += "{\"NewBlock\":";
    block::write_compact(out, m.block);
    out += '}';
  }
  // A unit variant goes out as a bare string, not as an object.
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
  // Only RequestChain may come as a bare string; a bare "NewBlock" or "ChainResponse" is refused
  // as a unit variant where a newtype variant was expected.
  if (tag->bare) {
    if (tag->index == 1) return Message(RequestChain{});
    return std::unexpected(reader.invalid_type("unit variant", "newtype variant"));
  }
  // A placeholder that tags 0 and 2 overwrite; tag 1 in object form must still carry a unit value.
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
  // Without this check a valid message followed by more text would be accepted.
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return message;
}

namespace {

constexpr std::string_view kChainLineHead = "{\"ChainResponse\":[";

// White space that may come between the tokens of a line.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string at_column(std::string_view message, size_t column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}

}  // namespace

// Nothing while the bytes are still a prefix of the head, 0 when they cannot start a chain line,
// or else how many bytes to drop. The head is 18 bytes, so two leading spaces then the head give
// 20; `{"Chain` gives nothing; `{"NewBlock"` gives 0.
std::optional<size_t> chain_line_start(std::string_view bytes) {
  // A compact line has none; a long run of white space is the bounded path's to judge.
  constexpr size_t kMostSpace = 64;
  size_t i = 0;
  while (i < bytes.size() && i < kMostSpace && is_json_space(bytes[i])) ++i;
  // At 64 or more leading spaces the line is treated as no chain line, so its white space is not
  // read here without bound.
  if (i == kMostSpace) return 0;
  const std::string_view rest = bytes.substr(i);
  const size_t n = std::min(rest.size(), kChainLineHead.size());
  if (rest.substr(0, n) != kChainLineHead.substr(0, n)) return 0;
  if (n < kChainLineHead.size()) return std::nullopt;
  return i + kChainLineHead.size();
}

namespace {
ChainLineParser::Event event_of(ChainLineParser::Kind kind) {
  ChainLineParser::Event e;
  e.kind = kind;
  return e;
}
}  // namespace

ChainLineParser::Event ChainLineParser::malformed(std::string message, size_t column) const {
  Event e;
  e.kind = Kind::malformed;
  e.error = at_column(message, column);
  return e;
}

ChainLineParser::Event ChainLineParser::eof_error(size_t line_length) const {
  Event e = malformed(phase_ == Phase::after_comma  ? "EOF while parsing a value"
                      : phase_ == Phase::after_list ? "EOF while parsing an object"
                                                    : "EOF while parsing a list",
                      line_length);
  e.cut = true;
  return e;
}

// Each event's consumed field is how many bytes of the front of `bytes` the caller must drop
// before the next call.
ChainLineParser::Event ChainLineParser::next(std::string_view bytes, bool end) {
  size_t i = 0;
  const auto used = [&](Event e, size_t n) {
    e.consumed = n;
    return e;
  };
  for (;;) {
    if (phase_ != Phase::element) {
      while (i < bytes.size() && is_json_space(bytes[i])) ++i;
      if (i == bytes.size()) {
        // Remembers a trailing carriage return, so that a line feed arriving first in the next
        // call leaves it out of the error column.
        if (i > 0) cr_before_ = bytes[i - 1] == '\r';
        column_ += i;
        if (!end) return used({}, i);
        if (phase_ == Phase::tail) return used(event_of(Kind::whole), i);
        return used(eof_error(column_), i);
      }
      const char c = bytes[i];
      if (c == '\n') {
        const bool cr = i > 0 ? bytes[i - 1] == '\r' : cr_before_;
        if (phase_ == Phase::tail) return used(event_of(Kind::whole), i + 1);
        return eof_error(column_ + i - (cr ? 1 : 0));
      }
      switch (phase_) {
        case Phase::first:
        case Phase::after_comma:
          if (c == ']') {
            if (phase_ == Phase::after_comma) return malformed("trailing comma", column_ + i + 1);
            ++i;
            phase_ = Phase::after_list;
            continue;
          }
          // The block's text starts here: it is kept from the next call's first byte on.
          column_ += i;
          bytes.remove_prefix(i);
          phase_ = Phase::element;
          scanned_ = 0;
          depth_ = 0;
          in_string_ = escape_ = false;
          {
            Event e = next(bytes, end);
            e.consumed += i;
            return e;
          }
        case Phase::after_element:
          if (c == ',') {
            ++i;
            phase_ = Phase::after_comma;
            continue;
          }
          if (c == ']') {
            ++i;
            phase_ = Phase::after_list;
            continue;
          }
          return malformed("expected `,` or `]`", column_ + i + 1);
        case Phase::after_list:
          if (c != '}') return malformed("expected value", column_ + i);
          ++i;
          phase_ = Phase::tail;
          continue;
        case Phase::tail:
          return malformed("trailing characters", column_ + i + 1);
        case Phase::element:
          break;
      }
    }
    // The block's text: a container, found whole by its brackets outside strings; anything else
    // is up to the next delimiter, for the block reader to refuse.
    const bool container = bytes[0] == '{' || bytes[0] == '[';
    // Picks up where the last call stopped scanning, with depth_, in_string_ and escape_ carried
    // over.
    size_t k = scanned_;
    size_t stop = 0;  // one past the text, once found
    for (; k < bytes.size() && stop == 0; ++k) {
      const char ch = bytes[k];
      if (ch == '\n') break;
      if (!container) {
        // The check on k skips the first byte, so a scalar block holds at least one byte.
        if (k > 0 && (ch == ',' || ch == ']' || ch == '}' || is_json_space(ch))) stop = k;
        continue;
      }
      if (in_string_) {
        if (escape_)
          escape_ = false;
        else if (ch == '\\')
          escape_ = true;
        else if (ch == '"')
          in_string_ = false;
      } else if (ch == '"') {
        in_string_ = true;
      } else if (ch == '{' || ch == '[') {
        ++depth_;
      } else if ((ch == '}' || ch == ']') && --depth_ == 0) {
        stop = k + 1;
      }
    }
    // No end of the block was found, and a line feed came first or the stream ends here.
    const bool line_ended = stop == 0 && (k < bytes.size() || end);
    if (stop == 0 && !line_ended) {
      scanned_ = k;
      return {};
    }
    std::string_view text = bytes.substr(0, line_ended ? k : stop);
    // The carriage return is stripped only when a line feed follows it.
    if (line_ended && k < bytes.size() && text.ends_with('\r')) text.remove_suffix(1);
    if (!json::is_valid_utf8(text)) return event_of(Kind::bad_utf8);
    // Starting the reader at the block's column makes its errors point into the whole line.
    json::Reader reader(text, json::Source::text, column_, 2);
    auto b = block::read_block(reader);
    if (!b) {
      Event e = event_of(Kind::malformed);
      e.error = std::move(b.error());
      // A block that a line feed or the stream's end broke off is marked cut, so the blocks before
      // it still count.
      e.cut = line_ended;
      return e;
    }
    // The block parsed, but the line stopped before the list and object were closed.
    if (line_ended) return eof_error(column_ + text.size());
    Event e = event_of(Kind::block);
    // Both the bytes to drop and the block's text length are the offset just past its closing
    // bracket.
    e.consumed = e.text = stop;
    e.block = std::move(*b);
    column_ += stop;
    cr_before_ = false;
    phase_ = Phase::after_element;
    return e;
  }
}

}  // namespace network
