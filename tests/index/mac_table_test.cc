/*
 * Checks how MAC address text becomes a table key: six colon-separated pairs of hex digits in
 * either case give a 48-bit number, and the other spellings listed give no key.
 */
#include "index/mac_table.h"

#include <gtest/gtest.h>

namespace marrowgate::index {
namespace {

TEST(ParseMacKeyTest, OnlyColonSeparatedHexPairsHaveAKey) {
  // The first pair is the most significant byte. All zeros is a real key of 0, distinct from
  // nullopt. The rows ending in a colon have the right length of 17 but misplaced separators, so a
  // length check alone would let them through.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"00:00:00:00:00:00", 0},
      {"aa:bb:cc:00:11:22", 0xaabbcc001122},
      {"AA:Bb:cC:00:11:22", 0xaabbcc001122},
      {"ff:ff:ff:ff:ff:ff", 0xffffffffffff},
      {"01:23:45:67:89:ab", 0x0123456789ab},
      {"", std::nullopt},
      {"foo", std::nullopt},
      {"aa-bb-cc-00-11-22", std::nullopt},
      {"aa:bb:cc:00:11:2", std::nullopt},
      {"aa:bb:cc:00:11:223", std::nullopt},
      {"aa:bb:cc:00:11:22:33", std::nullopt},
      {"aa:bb:cc:00:11:2g", std::nullopt},
      {"aa:bb:cc:00:11: 2", std::nullopt},
      {"aa:bb:cc:00:11:22 ", std::nullopt},
      {"aabb:cc:00:11:22:", std::nullopt},
      {"aa:bb:cc:00:1122:", std::nullopt},
      {"aa.bb.cc.00.11.22", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseMacKey(text), want) << text;
}

}  // namespace
}  // namespace marrowgate::index
