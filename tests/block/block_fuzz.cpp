// Arbitrary bytes as a chain file and as a peer's block: never a crash, and whatever reads writes
// back (compact and pretty) to the same blocks with the same computed hashes.
#include <cstdlib>
#include <string>
#include <string_view>

#include "block/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto blocks = block::parse_block_list(input, json::Source::bytes)) {
    std::string compact, pretty;
    block::write_compact_list(compact, *blocks);
    block::write_pretty_list(pretty, *blocks);
    for (const std::string& text : {compact, pretty}) {
      auto again = block::parse_block_list(text, json::Source::bytes);
      if (!again || *again != *blocks) std::abort();
    }
    for (const block::Block& b : *blocks)
      if (block::Block::is_valid(b) != (block::Block::compute_hash(b) == b.hash)) std::abort();
  }
  if (auto one = block::parse_block(input, json::Source::bytes)) {
    std::string text;
    block::write_compact(text, *one);
    auto again = block::parse_block(text, json::Source::text);
    if (!again || *again != *one) std::abort();
  }
  return 0;
}
