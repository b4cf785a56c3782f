// Writes a data directory whose chain.json holds `blocks` blocks after genesis, each a native
// transfer to a new account, so the node that loads it has that many accounts as well. No
// snapshot is written: the node replays the chain when it starts.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"
#include "platform/file/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR BLOCKS\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  const long blocks = std::atol(argv[2]);
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  for (long i = 0; i < blocks; ++i) {
    std::vector<action::ActionEnvelope> batch;
    batch.push_back(action::ActionEnvelope::make(
        action::Transfer{"bench-bank", "acct-" + std::to_string(i), 1}));
    auto outcome = chain.finalize_batch(std::move(batch), std::nullopt, 1000);
    if (!outcome || !outcome->block) {
      std::fprintf(stderr, "block %ld was not made\n", i);
      return 1;
    }
  }
  std::filesystem::create_directories(dir);
  std::string text;
  block::write_compact_list(text, chain.blocks.to_vector());
  if (auto w = file::write_all((dir / blockchain::CHAIN_FILE).string(), text); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  std::printf("%zu blocks, %zu bytes\n", chain.blocks.size(), text.size());
  return 0;
}
