// The descriptors kept in reserve: a twentieth of the soft open-file limit within its bounds,
// and the numbers from the limit less the reserve up.
#include <gtest/gtest.h>

#include "platform/descriptor_reserve.h"
#include "support/descriptor_limit.h"

namespace {

TEST(DescriptorReserveTest, ATwentiethOfTheLimitWithinItsBoundsAtTheTopOfTheNumbers) {
  struct Case {
    rlim_t limit;
    DWORD reserve;
  } cases[] = {
      {20000, 1000},    // 20,000 descriptors
      {1024, 51},       // a login shell's usual soft limit
      {200, 32},        // at least 32
      {40, 20},         // but never more than half
      {1048576, 4096},  // at most 4096 (where the hard limit allows it)
  };
  DescriptorLimitScope scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    if (!scope.Set(c.limit)) continue;  // over the hard limit here
    EXPECT_EQ(c.reserve, DescriptorReserveSize());
    const int first = static_cast<int>(c.limit - c.reserve);
    EXPECT_FALSE(DescriptorWithinReserve(first - 1));
    EXPECT_TRUE(DescriptorWithinReserve(first));
    EXPECT_TRUE(DescriptorWithinReserve(static_cast<int>(c.limit) - 1));
  }
  EXPECT_FALSE(DescriptorWithinReserve(-1));
}

}  // namespace
