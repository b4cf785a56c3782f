// Prints the state root after each step of root_sequence.h, one a line. Built against a tree by
// gen_root_sequence.sh; fixtures/root_sequence.txt holds what the landed build printed.
#include <cstdio>

#include "root_sequence.h"

int main() {
  state::WorldState s = state::WorldState::make_default();
  for (int step = 0; step < root_sequence::kSteps; ++step) {
    root_sequence::apply_step(s, step);
    std::printf("%s\n", s.compute_state_root().c_str());
  }
  return 0;
}
