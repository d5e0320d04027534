/*
 * Checks that an installed clock's reading is converted to UTC and that a reset brings back the
 * system clock.
 */
#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace zelvor::timeutil {
namespace timeutil_test {

using base::Time;

TEST(NowTest, FollowsTheTestClockInUTC) {
  const Time fixed = Time::Date(2024, 5, 1, 12, 0, 0, 5, 2 * 3600);
  SetClockForTest([fixed] { return fixed; });
  const Time got = Now();
  EXPECT_EQ(got, fixed);
  EXPECT_EQ(got.Offset(), 0) << "the program clock is UTC whatever the test clock returns";
  EXPECT_EQ(got.RFC3339Nano(), "2024-05-01T10:00:00.000000005Z");

  ResetClockForTest();
  // Two system readings bracket Now(), whose exact value can't be predicted; the clock must not be
  // set back in between.
  const Time before = Time::SystemNow();
  const Time now = Now();
  const Time after = Time::SystemNow();
  EXPECT_FALSE(now.Before(before));
  EXPECT_FALSE(now.After(after));
  EXPECT_EQ(now.Offset(), 0);
}

}  // namespace timeutil_test
}  // namespace zelvor::timeutil
