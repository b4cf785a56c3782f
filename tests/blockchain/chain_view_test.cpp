#include "blockchain/chain_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using blockchain::ChainView;
using blockchain::ViewPublisher;
using blockchain::ViewText;
using blockchain::ViewTextKind;

// One block of one native transfer; the sender's balance falls by one each time.
void add_block(blockchain::Blockchain& chain, const std::string& to) {
  std::vector<action::ActionEnvelope> batch;
  batch.push_back(action::ActionEnvelope::make(action::Transfer{"a", to, 1}));
  auto outcome = chain.finalize_batch(std::move(batch), std::nullopt, 1000);
  ASSERT_TRUE(outcome && outcome->block);
}

std::vector<block::Block> blocks_of(const ChainView& v) {
  std::vector<block::Block> out;
  v.blocks.for_each_run(
      0, [&](std::span<const block::Block> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

void expect_view_of(const ChainView& v, const blockchain::Blockchain& chain) {
  ASSERT_EQ(v.blocks.size(), chain.blocks.size());
  EXPECT_EQ(blocks_of(v), chain.blocks);
  EXPECT_EQ(v.tip(), chain.blocks.back());
  EXPECT_EQ(v.tip_index, chain.blocks.back().index);
  EXPECT_EQ(v.tip_hash, chain.blocks.back().hash);
  EXPECT_EQ(v.state, chain.state);
}

// Past a chunk's end, every view holds exactly the chain it was published from, and a view
// published earlier still holds its own blocks and state after later appends.
TEST(ChainView, EachViewKeepsTheChainItWasPublishedFrom) {
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  ViewPublisher views;
  views.publish(chain, true);
  std::vector<std::pair<std::shared_ptr<const ChainView>, blockchain::Blockchain>> kept;
  const size_t n = blockchain::BlockList::kChunk + 40;
  for (size_t i = 0; i < n; ++i) {
    add_block(chain, "b" + std::to_string(i % 7));
    views.publish(chain);
    if (i % 300 == 0 || i + 1 == blockchain::BlockList::kChunk || i + 1 == n)
      kept.emplace_back(views.current(), chain);
  }
  for (const auto& [view, at] : kept) expect_view_of(*view, at);
  expect_view_of(*views.current(), chain);
}

// Another chain (a replacement) is published whole, and the views of the old one stay intact.
TEST(ChainView, AReplacedChainIsPublishedWhole) {
  blockchain::Blockchain first = blockchain::Blockchain::fresh();
  blockchain::Blockchain other = blockchain::Blockchain::fresh();
  for (int i = 0; i < 5; ++i) add_block(first, "x");
  for (int i = 0; i < 8; ++i) add_block(other, "y");
  ViewPublisher views;
  views.publish(first, true);
  const auto old = views.current();
  views.publish(other);
  expect_view_of(*views.current(), other);
  expect_view_of(*old, first);
  add_block(other, "z");
  views.publish(other);
  expect_view_of(*views.current(), other);
  expect_view_of(*old, first);
}

// A text is made once per view, whoever asks; the next tip makes its own. The same tip
// republished without force keeps its view and so its texts.
TEST(ChainView, TextsAreMadeOncePerTip) {
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  ViewPublisher views;
  views.publish(chain, true);
  int made = 0;
  auto make = [&made](const ChainView& v) {
    ++made;
    return ViewText{std::to_string(v.tip_index), {}};
  };
  const auto a = views.current()->text(ViewTextKind::chain_pretty, make);
  views.publish(chain);  // nothing changed
  const auto b = views.current()->text(ViewTextKind::chain_pretty, make);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(made, 1);
  add_block(chain, "q");
  views.publish(chain);
  const auto c = views.current()->text(ViewTextKind::chain_pretty, make);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(c->text, "1");
  EXPECT_EQ(a->text, "0");
}

// The chain and every view published from it read the same block objects: publishing copies
// no block, however many views are kept.
TEST(ChainView, ABlockIsHeldOnceByTheChainAndItsViews) {
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  ViewPublisher views;
  std::vector<std::shared_ptr<const ChainView>> kept;
  for (size_t i = 0; i < 2 * blockchain::BlockList::kChunk + 5; ++i) {
    add_block(chain, "b" + std::to_string(i % 3));
    views.publish(chain);
    kept.push_back(views.current());
  }
  for (const auto& view : kept)
    for (size_t i = 0; i < view->blocks.size(); ++i)
      ASSERT_EQ(&view->blocks[i], &chain.blocks[i])
          << "block " << i << " of a view of " << view->blocks.size();
}

// After a replacement that keeps our first blocks, the new view shares the old view's whole
// chunks before the fork, and the old view still reads the blocks it was published with.
TEST(ChainView, AReplacementSharesTheBlocksItKeeps) {
  const size_t common = 2 * blockchain::BlockList::kChunk + 10;
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  for (size_t i = 0; i < common; ++i) add_block(chain, "c");
  blockchain::Blockchain other = chain;  // shares the chunks, then parts from them
  for (int i = 0; i < 3; ++i) add_block(chain, "ours");
  for (int i = 0; i < 9; ++i) add_block(other, "theirs");
  ViewPublisher views;
  views.publish(chain, true);
  const auto old = views.current();
  const std::vector<block::Block> old_blocks = chain.blocks.to_vector();
  ASSERT_TRUE(chain.replace_chain(other.blocks.to_vector()));
  views.publish(chain);
  const auto now = views.current();
  expect_view_of(*now, other);
  EXPECT_EQ(blocks_of(*old), old_blocks);
  const size_t whole = common / blockchain::BlockList::kChunk * blockchain::BlockList::kChunk;
  for (size_t i = 0; i < whole; ++i) ASSERT_EQ(&now->blocks[i], &old->blocks[i]) << i;
}

// Copies of a list that each append, or one that truncates and appends, keep their own blocks.
TEST(BlockList, CopiesThatPartKeepTheirOwnBlocks) {
  auto numbered = [](uint64_t index, const std::string& tag) {
    block::Block b;
    b.index = index;
    b.hash = tag;
    return b;
  };
  struct Case {
    std::string name;
    size_t shared;    // blocks before the copy
    size_t truncate;  // the first list keeps this many after the copy
  };
  const size_t k = blockchain::BlockList::kChunk;
  for (const Case& c : std::vector<Case>{{"mid-chunk", k + 3, k + 3},
                                         {"chunk end", 2 * k, 2 * k},
                                         {"truncated mid-chunk", k + 20, k + 7},
                                         {"truncated to a chunk end", 2 * k + 5, k}}) {
    blockchain::BlockList a;
    for (size_t i = 0; i < c.shared; ++i) a.push_back(numbered(i, "s"));
    blockchain::BlockList b = a;
    const blockchain::BlockList frozen = a;
    for (size_t i = c.shared; i < c.shared + 70; ++i) b.push_back(numbered(i, "b"));
    a.truncate(c.truncate);
    for (size_t i = c.truncate; i < c.truncate + 70; ++i) a.push_back(numbered(i, "a"));
    for (size_t i = 0; i < frozen.size(); ++i) ASSERT_EQ(frozen[i].hash, "s") << c.name << i;
    for (size_t i = 0; i < b.size(); ++i)
      ASSERT_EQ(b[i].hash, i < c.shared ? "s" : "b") << c.name << i;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].index, i) << c.name;
      ASSERT_EQ(a[i].hash, i < c.truncate ? "s" : "a") << c.name << i;
    }
  }
}

}  // namespace
