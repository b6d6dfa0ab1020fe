#include "index/lookup_text.h"

#include <gtest/gtest.h>

#include <random>

#include "base/netaddr.h"

namespace marrowgate::index {
namespace {

using namespace std::string_literals;

// The lookup path formats prefixes itself; its text must be the one that
// the shared prefix type gives.
std::string Reference4(uint32_t key, int len) {
  return IpPrefix(IpAddr::V4({static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                              static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)}),
                  len)
      .ToString();
}

std::string Reference6(Uint128 key, int len) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, key >>= 8) b[i] = static_cast<uint8_t>(key);
  return IpPrefix(IpAddr::V6(b), len).ToString();
}

TEST(LookupTextTest, KnownForms) {
  EXPECT_EQ(PrefixText4(0x0a000000, 24), "10.0.0.0/24");
  EXPECT_EQ(PrefixText4(0xffffffff, 32), "255.255.255.255/32");
  EXPECT_EQ(PrefixText4(0, 0), "0.0.0.0/0");
  const Uint128 db8 = Uint128{0x20010db800000000} << 64;
  EXPECT_EQ(PrefixText6(db8, 56), "2001:db8::/56");
  EXPECT_EQ(PrefixText6(0, 0), "::/0");
  EXPECT_EQ(PrefixText6(1, 128), "::1/128");
  EXPECT_EQ(PrefixText6(Uint128{0xffff0a000007}, 128), "::ffff:10.0.0.7/128");
  EXPECT_EQ(PrefixText6(Uint128{0xfe80000000000000} << 64 | 1, 128), "fe80::1/128");
  // A single zero group is not compressed; the first of two equal runs is.
  EXPECT_EQ(PrefixText6(Uint128{0x2001000000010000} << 64 | 0x0000000100000000, 64),
            "2001:0:1::1:0:0/64");
  EXPECT_EQ(PrefixText6(Uint128{0x2001000000010001} << 64 | 0x0001000100010001, 128),
            "2001:0:1:1:1:1:1:1/128");
}

TEST(LookupTextTest, MatchesSharedPrefixText) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int len4 = static_cast<int>(rng() % 33);
    const uint32_t k4 = PrefixTable<32>::Mask(static_cast<uint32_t>(rng()), len4);
    ASSERT_EQ(PrefixText4(k4, len4), Reference4(k4, len4));

    // Groups that are often zero, so every compression case comes up, and
    // now and then an IPv4-mapped address.
    Uint128 k6 = 0;
    for (int g = 0; g < 8; ++g) k6 = k6 << 16 | (rng() % 3 == 0 ? rng() & 0xffff : 0);
    if (rng() % 8 == 0) k6 = Uint128{0xffff} << 32 | (k6 & 0xffffffff);
    const int len6 = static_cast<int>(rng() % 129);
    const Uint128 masked = PrefixTable<128>::Mask(k6, len6);
    ASSERT_EQ(PrefixText6(masked, len6), Reference6(masked, len6));
  }
}

TEST(LookupTextTest, DottedQuadFastPathAcceptsOnlyWhatParseAddrAcceptsAsIPv4) {
  // Whatever the fast path takes, ParseAddr must take as the same IPv4
  // address; whatever ParseAddr takes as IPv4, the fast path must take too.
  auto check = [](const std::string& text) {
    const auto fast = ParseDottedQuad(text);
    const auto full = ParseAddr(text);
    if (full && full->Is4()) {
      ASSERT_TRUE(fast.has_value()) << text;
      const auto b = full->bytes();
      EXPECT_EQ(*fast, uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
          << text;
    } else {
      EXPECT_FALSE(fast.has_value()) << text;
    }
  };
  for (const char* text : {"0.0.0.0",         "255.255.255.255", "10.0.0.7",
                           "1.2.3.4",         "01.2.3.4",        "1.2.3.04",
                           "1.2.3.256",       "1.2.3",           "1.2.3.4.5",
                           "1..2.3",          ".1.2.3",          "1.2.3.",
                           "1.2.3.4 ",        "1.2.3.4/32",      "1.2.3.4%eth0",
                           "::ffff:1.2.3.4",  "1.2.3.1000",      "",
                           "100.100.100.100", "1.2.3.-4",        "+1.2.3.4",
                           "0.0.0.00",        "1.02.3.4",        "1.2.003.4",
                           "300.1.1.1",       "1.2.3.25a",       "1.2.3.4.",
                           "9.99.199.255",    "1.1.1.1111",      "1111.1.1.1"}) {
    check(text);
  }
  // Bytes that differ from a digit or a dot only in the top bit, and a NUL.
  for (const std::string& text :
       {"1.2.3.\xb4"s, "\xb1.2.3.4"s, "1.2\xae"s + "3.4", "1.2.3.4\0"s, "1.2.\0.4"s}) {
    check(text);
  }
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789......:/%a\xae\xb5";
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      // Near-misses of dotted quads: three to five fields of zero to four digits.
      const int fields = 3 + static_cast<int>(rng() % 3);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) text += '.';
        const size_t digits = rng() % 5;
        for (size_t j = 0; j < digits; ++j)
          text += static_cast<char>('0' + rng() % (j == 0 ? 3 : 10));
      }
    } else {
      const size_t len = rng() % 17;
      for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    }
    check(text);
  }
}

TEST(LookupTextTest, PlainIPv6FastPathAgreesWithParseAddr) {
  auto check = [](const std::string& text) {
    const auto fast = ParsePlainIPv6(text);
    const auto full = ParseAddr(text);
    const bool plain = text.find_first_of(".%") == std::string::npos;
    if (full && full->Is6() && plain) {
      ASSERT_TRUE(fast.has_value()) << text;
      Uint128 want = 0;
      for (uint8_t b : full->bytes()) want = want << 8 | b;
      EXPECT_TRUE(*fast == want) << text;
    } else {
      EXPECT_FALSE(fast.has_value()) << text;
    }
  };
  for (const char* text : {"::",
                           "::1",
                           "1::",
                           "2001:db8::1",
                           "2001:DB8:0:0:1:0:0:1",
                           "fe80::1%eth0",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7::",
                           "1:2:3:4:5:6:7:8::",
                           "::1:2:3:4:5:6:7",
                           "::1:2:3:4:5:6:7:8",
                           ":::",
                           ":1::",
                           "1:",
                           ":",
                           "1::2::3",
                           "12345::",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                           "::ffff:1.2.3.4",
                           "g::1",
                           "1:2:3:4:5:6:7",
                           "abcd",
                           "",
                           "1:2:3:4:5:6:7:12345",
                           "1::2:",
                           "::1:",
                           "1:2:3:4:5:6:7:8:",
                           ":1:2:3:4:5:6:7:8",
                           "1::2::",
                           "1:::2",
                           "::0:0:0:0:0:0:0",
                           "0:0:0:0:0:0:0::",
                           "1:2:3:4:5:6::7:8",
                           "00000::1",
                           "::",
                           "::f",
                           "f::",
                           ":f:",
                           "abcd:ef01:2345:6789:ABCD:EF01:2345:6789",
                           "0001:0002:0003:0004:0005:0006:0007:00008",
                           "1:2:3:4:5:6:7:8 "}) {
    check(text);
  }
  // Bytes that differ from a hex digit or a colon only in the top bit, and a NUL.
  for (const std::string& text :
       {"::\xb1"s, "\xba:1"s, "1::\xe1"s, "1:\xba:2"s, "::1\0"s, "1\0::"s})
    check(text);
  std::mt19937 rng(13);
  const std::string hex = "0123456789abcdefABCDEFg";
  for (int i = 0; i < 200000; ++i) {
    // Runs of zero to five hex digits joined by one or two colons, now and
    // then with a stray character.
    std::string text;
    const int groups = static_cast<int>(rng() % 10);
    if (rng() % 4 == 0) text += "::";
    for (int g = 0; g < groups; ++g) {
      if (g > 0) text += rng() % 6 == 0 ? "::" : ":";
      const size_t digits = rng() % 6;
      for (size_t j = 0; j < digits; ++j) text += hex[rng() % hex.size()];
    }
    if (rng() % 8 == 0) text += rng() % 2 == 0 ? ":" : "::";
    if (rng() % 16 == 0) text.insert(rng() % (text.size() + 1), 1, ".%/ x\xba\xb1"[rng() % 7]);
    check(text);
  }
}

}  // namespace
}  // namespace marrowgate::index
