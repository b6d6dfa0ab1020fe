/*
 * Checks that the API connection bound leaves 128 descriptors free under the process limit, and
 * that the soft limit can be raised to the hard one. The second test changes the limit of the test
 * process itself and puts it back.
 */
#include "app/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace marrowgate::app {
namespace {

TEST(DescriptorBudget, ApiBoundMustLeaveTheReserveUnderTheLimit) {
  struct Case {
    uint64_t Limit;
    int64_t Connections;
    bool Ok;
  } cases[] = {
      {1024, 256, true},
      {1024, 1024 - 128, true},   // exactly the reserve left
      {1024, 1024 - 127, false},  // one short
      {1024, 1100, false},
      {100, 1, false},  // a limit below the reserve fits no connection at all
      {UINT64_MAX, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    const Status st = CheckDescriptorBudget(c.Limit, c.Connections);
    EXPECT_EQ(st.has_value(), c.Ok) << c.Limit << " " << c.Connections;
  }
  const Status st = CheckDescriptorBudget(1024, 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "api_max_connections 1000 leaves too few descriptors: the limit is 1024 and 128 are "
            "kept for the "
            "daemon's own work");
}

TEST(DescriptorBudget, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64)
    GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(RaiseDescriptorLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace marrowgate::app
