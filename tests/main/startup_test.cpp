#include "main/startup.h"

#include <gtest/gtest.h>

namespace {

TEST(Startup, PeerListIsSplitTrimmedAndEmptyPiecesDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> peers;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"a:1", {"a:1"}},
      {"  a:1 ,, \tb:2 ,", {"a:1", "b:2"}},
      {"b:2,a:1", {"b:2", "a:1"}},
      {"host name:1", {"host name:1"}},  // inner blanks stay: the resolver judges the address
  };
  for (const Case& c : cases) EXPECT_EQ(startup::split_peers(c.text), c.peers) << c.text;
}

}  // namespace
