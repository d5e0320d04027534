#include "poller/late_landing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvor::poller {
namespace {

// A sell of 2 that landed late on a one-position account: where its quantity went, from what the
// account and this app's records hold once it landed.
TEST(LateLanding, ASellIsSplitByWhatTheAccountHoldsOnceItLanded) {
  struct Case {
    const char* name;
    LateLandingHeld held;
    LateLandingSplit want;
  };
  const Case cases[] = {
      {"nothing else moved: all of it is the entry's", {.sideHeld = 2}, {.booked = 2}},
      {"the user's long of 3 took all of it", {.otherHeld = 1}, {.notOwn = 2}},
      {"the user's long of 1 took half of it", {.sideHeld = 1}, {.booked = 1, .notOwn = 1}},
      {"its own long of 2 took all of it, the user's 1 untouched",
       {.otherHeld = 1, .ownOpposite = 2},
       {.closedOwn = 2}},
      // The own long was already gone (its stop sold it, not yet settled): the account held
      // nothing on the other side, so the sale closed none of it.
      {"its own long, already gone, took none of it",
       {.sideHeld = 2, .ownOpposite = 2},
       {.booked = 2}},
      {"another connection's long stays that connection's",
       {.otherHeld = 0, .othersOpposite = 2},
       {.booked = 2}},
      {"another connection's short beside it is that connection's",
       {.sideHeld = 3, .recordsBeside = 1},
       {.booked = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LateLandingSplit got = SplitLateLanding(2, c.held);
    EXPECT_DOUBLE_EQ(got.closedOwn, c.want.closedOwn);
    EXPECT_DOUBLE_EQ(got.booked, c.want.booked);
    EXPECT_DOUBLE_EQ(got.notOwn, c.want.notOwn);
  }
}

// The parts are the venue's decimal sizes, not binary leftovers of them: a record a hair short
// of 0.02 gets a stop and a close of 0.019 on a lot of 0.001.
TEST(LateLanding, EachPartIsCountedInDecimals) {
  const LateLandingSplit got =
      SplitLateLanding(0.03, {.sideHeld = 0.03, .otherHeld = 0.01, .ownOpposite = 0.02});
  EXPECT_EQ(got.closedOwn, 0.01);
  EXPECT_EQ(got.booked, 0.02);
  EXPECT_EQ(got.notOwn, 0.0);
  const LateLandingSplit part = SplitLateLanding(0.03, {.sideHeld = 0.02});
  EXPECT_EQ(part.booked, 0.02);
  EXPECT_EQ(part.notOwn, 0.01);
}

TEST(LateLanding, TheSentenceSaysWhereEachPartWent) {
  const std::string s = LateLandingSentence("Binance", "sell", "short", "BTCUSDT", "1001", "zv-1",
                                            3, {.closedOwn = 1, .booked = 1, .notOwn = 1});
  EXPECT_THAT(s, ::testing::HasSubstr("Binance carried out the sell order of 3 BTCUSDT late (order "
                                      "1001, client order id zv-1)"));
  EXPECT_THAT(s, ::testing::HasSubstr("1 of it closed this app's long position there"));
  EXPECT_THAT(s, ::testing::HasSubstr("1 of it went against a long position this app does not "
                                      "hold (your own, or one closed outside this app since)"));
  EXPECT_THAT(s, ::testing::HasSubstr("this app holds the remaining 1 as a short position"));
  EXPECT_THAT(s, ::testing::EndsWith("-- check your BTCUSDT position on Binance"));
}

}  // namespace
}  // namespace zelvor::poller
