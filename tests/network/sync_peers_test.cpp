#include "network/sync_peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One request of ours open at a time, and one answer of ours on its way at a time, with one
// request that came meanwhile answered once a whole answer is out.
TEST(SyncPeer, KeepsOneRequestAndOneAnswerOnTheirWayAtATime) {
  enum class Event { ask, answered, asked, ended_whole, ended_cut, withheld };
  struct Step {
    const char* name;
    Event event;
    bool go = false;  // ask, asked, ended_*: whether a line is to go out now
  };
  const std::vector<Step> steps = {
      {"the first request is open from the start", Event::ask, false},
      {"its answer began", Event::answered},
      {"a block that does not fit asks again", Event::ask, true},
      {"and another waits on that request", Event::ask, false},
      {"a request is answered at once", Event::asked, true},
      {"one meanwhile waits on that answer", Event::asked, false},
      {"and a third adds no second wait", Event::asked, false},
      {"the whole answer lets the waiting one go", Event::ended_whole, true},
      {"after which none waits", Event::ended_whole, false},
      {"so the next request goes at once", Event::asked, true},
      {"one meanwhile waits", Event::asked, false},
      {"an answer cut off lets none go", Event::ended_cut, false},
      {"the next goes at once", Event::asked, true},
      {"an answer held back leaves none on its way", Event::withheld},
      {"so the next goes at once too", Event::asked, true},
  };
  network::SyncPeer peer;
  for (const Step& s : steps) {
    switch (s.event) {
      case Event::ask:
        EXPECT_EQ(peer.ask(), s.go) << s.name;
        break;
      case Event::answered:
        peer.answered();
        break;
      case Event::asked:
        EXPECT_EQ(peer.asked(), s.go) << s.name;
        break;
      case Event::ended_whole:
        EXPECT_EQ(peer.answer_ended(true), s.go) << s.name;
        break;
      case Event::ended_cut:
        EXPECT_EQ(peer.answer_ended(false), s.go) << s.name;
        break;
      case Event::withheld:
        peer.answer_withheld();
        break;
    }
  }
}

}  // namespace
