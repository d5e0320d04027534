/*
 * Checks the level rules by example, first on the pair as a whole through a table of cases, then
 * on the stop and target tests one at a time, including unusual spellings of the side and prices
 * that are no usable number.
 */
#include "poller/levels.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace zelvor::poller {
namespace levels_test {

// The pair is kept or dropped as one: a long at 100 with a good stop of 95 but no target must lose
// the stop too.
TEST(ValidateSuggestedLevels, ProperSidesOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* side;
    std::optional<double> stop, tp;
    double ref;
    bool kept;
  } cases[] = {
      {"long", 95, 110, 100, true},           {"long", 105, 110, 100, false},
      {" SHORT ", 105, 90, 100, true},        {"short", 95, 90, 100, false},
      {"long", 95, std::nullopt, 100, false}, {"long", 95, 110, 0, false},
      {"long", nan, 110, 100, false},         {"long", 0, 110, 100, false},
      {"buy", 95, 110, 100, false},           {"long", 95, 100, 100, false},
  };
  for (const auto& c : cases) {
    auto [stop, tp] = ValidateSuggestedLevels(c.side, c.ref, c.stop, c.tp);
    EXPECT_EQ(stop.has_value(), c.kept) << c.side << " " << c.ref;
    EXPECT_EQ(tp.has_value(), c.kept) << c.side << " " << c.ref;
    // The levels may be read only here, since a dropped pair holds no values.
    if (c.kept) {
      EXPECT_EQ(*stop, *c.stop);
      EXPECT_EQ(*tp, *c.tp);
    }
  }
}

// A stop equal to the reference does not protect, and "sell" is no side even though 90 would suit
// a short.
TEST(LevelChecks, StopAndTarget) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(stopIsProtective("long", 100, 95));
  EXPECT_FALSE(stopIsProtective("long", 100, 100));
  EXPECT_TRUE(stopIsProtective(" Short", 100, 105));
  EXPECT_FALSE(stopIsProtective("short", 0, 105));
  EXPECT_FALSE(stopIsProtective("short", 100, inf));
  EXPECT_TRUE(targetIsAhead("long", 100, 110));
  EXPECT_TRUE(targetIsAhead("SHORT", 100, 90));
  EXPECT_FALSE(targetIsAhead("short", 100, 110));
  EXPECT_FALSE(targetIsAhead("sell", 100, 90));
}

}  // namespace levels_test
}  // namespace zelvor::poller
