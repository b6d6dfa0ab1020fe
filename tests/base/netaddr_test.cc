/*
 * Checks parsing and printing of IP addresses, prefixes and MAC addresses, along with the rules
 * for address kinds and prefix membership. Most tests parse a text and compare what it prints as,
 * since one value can be written in several ways but has a single printed form. Tables of
 * malformed input fix what the parsers must refuse.
 */
#include "base/netaddr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace marrowgate {
namespace {

TEST(AddrText, ParseAndFormat) {
  // The longest run of zero groups is shortened, and the first one on a tie: 1:0:0:2:0:0:0:3 gives
  // up its run of three, while 2001:db8:0:0:1:0:0:1 gives up the first of two equal runs. A single
  // zero group is written out. In ::ffff:a00:1 the last 32 bits are 0a 00 00 01, printed as
  // 10.0.0.1.
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1::1", "2001:0:0:1::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.In);
    // The streamed message is evaluated only when the assertion fails, which is the one case where
    // a.error() may be called.
    ASSERT_TRUE(a.has_value()) << c.In << ": " << a.error().Text();
    EXPECT_EQ(a->ToString(), c.Out);
  }
}

TEST(AddrText, RejectsMalformed) {
  // Among the refused forms are a leading zero in an IPv4 part, a zone on an IPv4 address and a
  // zone sign with no name after it.
  for (const char* in :
       {"", "abc", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4%eth0",
        "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "fe80::1%", ":1", "1:", "1.2..3"}) {
    EXPECT_FALSE(ParseAddr(in).has_value()) << in;
  }
}

TEST(AddrKinds, MappedAndSpecial) {
  // A mapped address counts as IPv6 until Unmap turns it into the IPv4 address it carries.
  auto mapped = *ParseAddr("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap().ToString(), "10.1.2.3");
  EXPECT_TRUE(ParseAddr("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(ParseAddr("ff02::1")->IsMulticast());
  EXPECT_FALSE(ParseAddr("255.255.255.255")->IsMulticast());
  EXPECT_TRUE(ParseAddr("::")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("fe80::1")->IsLinkLocalUnicast());
}

TEST(PrefixText, KeepsUnmaskedAddress) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ToString(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().ToString(), "10.0.0.0/8");
  // 56 bits cover three groups and the high byte of the fourth; the 2 sits in the low byte and is
  // cleared. With /31 below, only the last bit goes, so 3 becomes 2.
  EXPECT_EQ(ParsePrefix("2001:db8:1:2::5/56")->Masked().ToString(), "2001:db8:1::/56");
  EXPECT_EQ(ParsePrefix("10.1.2.3/31")->Masked().ToString(), "10.1.2.2/31");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/08",
                          "fe80::1%eth0/64", "10.0.0.0/", "x/8"}) {
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
  }
}

TEST(PrefixText, ErrorReasons) {
  EXPECT_EQ(ParsePrefix("10.0.0.0/1000").error().Text(),
            "netip.ParsePrefix(\"10.0.0.0/1000\"): prefix length out of range");
  EXPECT_EQ(ParsePrefix("10.0.0.0/x").error().Text(),
            "netip.ParsePrefix(\"10.0.0.0/x\"): bad bits after slash: \"x\"");
  EXPECT_EQ(ParsePrefix("10.0.0.0").error().Text(), "netip.ParsePrefix(\"10.0.0.0\"): no '/'");
  // Too many digits for any length, and too many for a 64-bit count (found
  // by fuzzing: the count overflowed before the text was refused).
  const std::string long_bits = "2001:db8::/56" + std::string(40, '0');
  // Index 11 is the first character after the slash, so the reason must quote all 42 digits. The
  // shorter 1000 above is read as a number and refused for its range instead.
  EXPECT_EQ(ParsePrefix(long_bits).error().Text(),
            fmt::format("netip.ParsePrefix(\"{}\"): bad bits after slash: \"{}\"", long_bits,
                        long_bits.substr(11)));
}

TEST(PrefixContains, FamilyAndZoneRules) {
  auto p = *ParsePrefix("10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*ParseAddr("10.255.0.1")));
  EXPECT_FALSE(p.Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(p.Contains(*ParseAddr("::ffff:10.1.2.3")));
  auto p6 = *ParsePrefix("fe80::/64");
  EXPECT_TRUE(p6.Contains(*ParseAddr("fe80::1")));
  EXPECT_FALSE(p6.Contains(*ParseAddr("fe80::1%eth0")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("1.2.3.4")));
}

TEST(IpBytes, KernelForms) {
  const uint8_t v4[] = {192, 0, 2, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const uint8_t v6[] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IpBytesString(v4), "192.0.2.1");
  // Unlike ToString on a parsed address, which keeps ::ffff:, this prints 16 mapped bytes as plain
  // IPv4.
  EXPECT_EQ(IpBytesString(mapped), "10.0.0.1");
  EXPECT_EQ(IpBytesString(v6), "fe80::1");
  EXPECT_EQ(IpBytesString({}), "");
}

TEST(MacText, Forms) {
  // Valid lengths here are 6, 8 and 20 bytes. Colons, dashes or dotted groups of four digits are
  // accepted but not mixed, and output is lowercase with colons.
  struct Case {
    const char* In;
    const char* Out;  // nullptr: invalid
  } cases[] = {
      {"02:00:5E:10:00:01", "02:00:5e:10:00:01"},
      {"02-00-5e-10-00-01", "02:00:5e:10:00:01"},
      {"0200.5e10.0001", "02:00:5e:10:00:01"},
      {"02:00:5e:10:00:01:02:03", "02:00:5e:10:00:01:02:03"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"02:00:5e:10:00", nullptr},
      {"02:00:5e:10:00:0g", nullptr},
      {"02:00-5e:10:00:01", nullptr},
      {"2:00:5e:10:00:01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto m = ParseMAC(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.In;
    } else {
      ASSERT_TRUE(m.has_value()) << c.In;
      EXPECT_EQ(FormatMAC(*m), c.Out);
    }
  }
}

}  // namespace
}  // namespace marrowgate
