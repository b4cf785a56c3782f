// Code analysed once before it runs: jump destinations, decoded pushes, and the blocks whose
// stack needs and static gas the loop checks once at each block's start.
#include <algorithm>

#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

namespace {

// Follows the stack height through a block, relative to its start.
struct BlockBuilder {
  CodeBlock block;
  int32_t height = 0;
  void add(const OpInfo& info) {
    block.gas += info.gas;
    block.stack_in = std::max(block.stack_in, info.inputs - height);
    height += info.outputs - info.inputs;
    block.growth = std::max(block.growth, height);
  }
};

}  // namespace

std::shared_ptr<const Code> analyse(std::span<const uint8_t> code) {
  auto out = std::make_shared<Code>();
  Code& c = *out;
  c.size = code.size();
  c.padded.assign(code.begin(), code.end());
  c.padded.resize(code.size() + kCreatedCodePadding, 0);
  c.jumpdests.assign(code.size() / 64 + 1, 0);
  c.aux.assign(code.size() + 1, 0);
  BlockBuilder current;
  // Each block's place is taken when it starts and filled when it ends.
  size_t open = 0;
  c.blocks.emplace_back();
  auto start_after = [&](size_t pc) {
    c.blocks[open] = current.block;
    current = {};
    open = c.blocks.size();
    c.blocks.emplace_back();
    c.aux[pc] = static_cast<uint32_t>(open);
  };
  for (size_t pc = 0; pc < code.size(); ++pc) {
    const uint8_t op = code[pc];
    const OpInfo& info = kOps[op];
    if (info.flow == Flow::mark) {
      c.jumpdests[pc / 64] |= 1ull << (pc % 64);
      start_after(pc);
      continue;
    }
    current.add(info);
    if (const unsigned n = push_size(op)) {
      // The pushed bytes are data, not instructions; past the end of the code they read zeros.
      uint8_t buf[32] = {};
      std::copy_n(c.padded.data() + pc + 1, n, buf + 32 - n);
      c.aux[pc] = static_cast<uint32_t>(c.pushes.size());
      c.pushes.push_back(load_be32(buf));
      pc += n;
    } else if (info.flow == Flow::ends) {
      start_after(pc);
    }
  }
  // Running off the end stops, at no cost.
  c.blocks[open] = current.block;
  return out;
}

}  // namespace evm_engine::detail
