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

}  // namespace
