// What becomes of a peer's block or whole chain: appended to our tip, adopted as a better chain
// (with the actions of our dropped blocks applied again on top), refused, or, when only the
// peer's chain can tell, a request for it. The peer code acts on the answer: it reports,
// relays and asks; the decision is made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block/block.h"
#include "blockchain/blockchain.h"

namespace blockchain {

enum class BlockOutcome {
  held,           // a block we hold already: nothing to learn
  appended,       // on our tip
  adopted,        // the chain it ends (or the peer's chain) replaced ours
  refused,        // the chain it ends (or the peer's chain) loses to ours
  ask_for_chain,  // only the peer's chain can decide
  unstored,       // our failure: it could not be stored, nor could a whole chain be now
};

// This node's part in making blocks: its validator address, if any, and its slot length.
struct Producer {
  std::optional<std::string> validator_address;
  uint64_t slot_duration_ms = 1000;
};

struct [[nodiscard]] Judged {
  BlockOutcome outcome = BlockOutcome::ask_for_chain;
  Verdict on_tip;      // of a peer's block as the next one of our tip
  Verdict verdict;     // of the chain judged, when one was
  uint64_t index = 0;  // the block judged (a whole chain: none)
  std::string hash;
  size_t offered = 0;  // blocks of the chain judged
  size_t ours = 0;     // blocks of our chain before it was judged
  size_t orphans = 0;  // actions of our dropped blocks that the adoption put back to wait
  // The blocks made again of those actions (to announce), and what became of the rest.
  WaitingBlocks again;
};

// A peer's block: held, appended to our tip, or else judged as the chain of its index + 1
// blocks, without the peer's copy when every block of it past our chain is known.
Judged accept_block(Blockchain& chain, const block::Block& b, const Producer& producer);

// A peer's whole chain: adopted (outcome adopted) or refused.
Judged accept_chain(Blockchain& chain, std::vector<block::Block> candidate,
                    const Producer& producer);

}  // namespace blockchain
