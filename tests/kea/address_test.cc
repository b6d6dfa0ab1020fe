/*
 * Pins down the one canonical spelling of a lease address, whether it arrives as text or as an
 * integer. Input that is not an address gives an empty string, so empty is the only sign of
 * failure.
 */
#include "kea/address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace marrowgate::kea {
namespace {

// Both functions must agree on each row. A prefix length is dropped from the result but still has
// to be valid: /32 passes for IPv4, /33 does not.
TEST(AddressTest, NormalizeAndExtractGiveTheCanonicalAddress) {
  struct Case {
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"10.0.0.7/32", "10.0.0.7"},
      {"10.0.0.9/29", "10.0.0.9"},  // host bits are kept
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1/128", "2001:db8::1"},
      {"2001:db8:100::/56", "2001:db8:100::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
      {"lease", ""},
      {"10.0.0.256", ""},
      {"10.0.0.7/33", ""},
      {"10.0.0.7 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeIP(c.In), c.Want) << "NormalizeIP(" << c.In << ")";
    EXPECT_EQ(ExtractIP(c.In), c.Want) << "ExtractIP(" << c.In << ")";
  }
}

TEST(AddressTest, IntToIPv4AcceptsExactlyThe32BitRange) {
  struct Case {
    int64_t In;
    const char* Want;
  };
  // The top byte is the first octet, so (10 << 24) | 7 reads as 10.0.0.7. 4294967296 is one past
  // the range and must not wrap round to 0.0.0.0.
  const Case cases[] = {
      {(10LL << 24) | 7, "10.0.0.7"},
      {0, "0.0.0.0"},
      {0xC0A80101, "192.168.1.1"},
      {4294967295LL, "255.255.255.255"},
      {4294967296LL, ""},
      {-1, ""},
      {std::numeric_limits<int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToIPv4(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace marrowgate::kea
