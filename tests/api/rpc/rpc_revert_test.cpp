// The message of a reverted call: the reason a Solidity revert carries, in words.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/rpc_evm.h"
#include "platform/hex/hex.h"

namespace {

std::vector<uint8_t> bytes(const std::string& h) { return hex::decode(h).value(); }

std::string word(const std::string& digits) {
  return std::string(64 - digits.size(), '0') + digits;
}

// Error(string) of `text` given as hex: offset, length and the bytes padded to a word.
std::string error_string(const std::string& text_hex) {
  std::string padded = text_hex;
  padded.append((64 - text_hex.size() % 64) % 64, '0');
  char len[17];
  std::snprintf(len, sizeof len, "%zx", text_hex.size() / 2);
  return "08c379a0" + word("20") + word(len) + padded;
}

TEST(RevertMessage, NamesErrorStringsAndPanicsAndKeepsOtherDataInHex) {
  struct Case {
    std::string data, message;
  };
  const std::vector<Case> cases = {
      {error_string("636f756e7465722073617973206e6f"), "execution reverted: counter says no"},
      {error_string(""), "execution reverted: "},
      {"4e487b71" + word("11"),
       "execution reverted: panic: arithmetic underflow or overflow (0x11)"},
      {"4e487b71" + word("1"), "execution reverted: panic: assertion failed (0x1)"},
      {"4e487b71" + word("12"), "execution reverted: panic: division or modulo by zero (0x12)"},
      {"4e487b71" + word("32"), "execution reverted: panic: array out-of-bounds access (0x32)"},
      {"4e487b71" + word("99"), "execution reverted: panic: unknown panic code (0x99)"},
      // A custom error, a length past the data, text that is not UTF-8, a short panic: hex.
      {"deadbeef" + word("5"), "execution reverted: 0xdeadbeef" + word("5")},
      {"08c379a0" + word("20") + word("40") + word("61"),
       "execution reverted: 0x08c379a0" + word("20") + word("40") + word("61")},
      {error_string("ff"), "execution reverted: 0x" + error_string("ff")},
      {"4e487b71" + std::string(62, '0'), "execution reverted: 0x4e487b71" + std::string(62, '0')},
      {"", "execution reverted: 0x"},
      {"beef", "execution reverted: 0xbeef"},
  };
  for (const Case& c : cases) EXPECT_EQ(api::revert_message(bytes(c.data)), c.message) << c.data;
}

}  // namespace
