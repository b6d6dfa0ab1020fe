// LookupIP answers without touching the heap on every path a valid address
// takes. Checked by counting this binary's operator new calls on the calling
// thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "index/index.h"

namespace {
thread_local size_t allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace marrowgate::index {
namespace {

TEST(LookupIPAllocationTest, ValidAddressesAllocateNothing) {
  Index idx;
  ASSERT_TRUE(idx.AddIP("custs.100", "10.0.0.0/24").has_value());
  ASSERT_TRUE(idx.AddIP("custs.4000.4000", "2001:db8:1::/56").has_value());
  ASSERT_TRUE(idx.AddIP("custs.4000.4001", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").has_value());
  ASSERT_TRUE(idx.AddIP("custs.101", "::ffff:10.0.0.7").has_value());
  ASSERT_TRUE(idx.AddIP("custs.102", "fe80::1").has_value());
  struct Case {
    std::string Text;
    std::string_view Match;
  };
  const Case cases[] = {
      {"10.0.0.7", kMatchPrefix},
      {"255.255.255.255", kMatchNotFound},
      {"2001:db8:1:ff::2", kMatchPrefix},
      {"2001:DB8:1:FF:0:0:0:2", kMatchPrefix},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", kMatchExact},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", kMatchNotFound},
      {"::ffff:10.0.0.7", kMatchExact},
      {"::", kMatchNotFound},
      {"fe80::1%custs.100", kMatchNotFound},
  };
  for (const Case& c : cases) {
    const size_t before = allocations;
    const LookupResult r = idx.LookupIP(c.Text);
    const size_t made = allocations - before;
    EXPECT_EQ(r.MatchType, c.Match) << c.Text;
    EXPECT_EQ(r.IP, c.Text);
    EXPECT_EQ(made, 0u) << c.Text;
  }
  // The count does see allocations: an unusable text allocates (its parse
  // error, and its echo when it is too long to be held inline).
  const std::string junk(LookupText::kInlineCapacity + 1, 'x');
  const size_t before = allocations;
  const LookupResult r = idx.LookupIP(junk);
  EXPECT_EQ(r.MatchType, kMatchInvalid);
  EXPECT_GT(allocations - before, 0u);
}

}  // namespace
}  // namespace marrowgate::index
