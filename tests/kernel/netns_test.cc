// The namespace helper's kernel settings, which the kernel benchmarks rely
// on to keep thousands of new links from flooding the kernel with IPv6 work.

#include "netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/eventually.h"

namespace marrowgate::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  in >> value;
  return value;
}

std::string ReadSysctlIn(const TestNamespace& ns, const std::string& key) {
  std::string value;
  ns.Run([&] { value = ReadFile("/proc/sys/" + key); });
  return value;
}

bool HasIpv6Address(const TestNamespace& ns, const std::string& link) {
  const CommandResult r = ns.Ip({"-6", "addr", "show", "dev", link});
  return r.ok() && r.Output.find("inet6") != std::string::npos;
}

class NamespaceSysctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ASSERT_TRUE(ns_.created()) << "ip netns add failed";
  }
  TestNamespace ns_;
};

// A setting written through the helper holds for links made afterwards in
// that namespace only: a second namespace still gives its new link an
// address, and the initial namespace keeps its own value.
TEST_F(NamespaceSysctlTest, SettingHoldsInsideTheNamespaceOnly) {
  const std::string key = "net/ipv6/conf/default/addr_gen_mode";
  const std::string host_before = ReadFile("/proc/sys/" + key);
  ASSERT_NE(host_before, "1") << "the initial namespace already generates no addresses";
  TestNamespace other;
  ASSERT_TRUE(other.created());

  ASSERT_TRUE(ns_.SetSysctl(key, "1"));
  EXPECT_EQ(ReadSysctlIn(ns_, key), "1");
  EXPECT_EQ(ReadSysctlIn(other, key), host_before);
  EXPECT_EQ(ReadFile("/proc/sys/" + key), host_before);

  ASSERT_TRUE(ns_.AddVeth("custs.1", "p1"));
  ASSERT_TRUE(other.AddVeth("custs.1", "p1"));
  // The kernel adds the link-local address once the link has carrier,
  // which takes a moment; by then the quiet namespace has had as long.
  EXPECT_TRUE(Eventually([&] { return HasIpv6Address(other, "custs.1"); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20)));
  EXPECT_FALSE(HasIpv6Address(ns_, "custs.1"));
}

TEST_F(NamespaceSysctlTest, RefusedWritesAreReported) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"net/ipv6/conf/default/accept_dad", "0", true},
      {"net/ipv6/conf/all/router_solicitations", "0", true},
      {"net/ipv6/conf/default/accept_dad", "not-a-number", false},
      {"net/ipv6/conf/no-such-link/accept_dad", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    EXPECT_EQ(ns_.SetSysctl(c.key, c.value), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(ReadSysctlIn(ns_, c.key), c.value);
    }
  }
}

}  // namespace
}  // namespace marrowgate::testing
