/*
 * Checks the average fill price on inputs where dividing in doubles would miss the expected value,
 * comparing for exact equality rather than within a tolerance.
 */
#include "broker/rounding.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvor::broker {
namespace {

TEST(AveragePrice, DividesExactlyAndRoundsToTheTick) {
  struct Case {
    std::string name, quote, quantity, tick;
    double want;
  };
  // 600.00015 / 0.01 is 60000.015, halfway between two ticks, so it becomes 60000.02. Likewise
  // 120000.01 / 2 is 60000.005 and becomes 60000.01.
  const Case cases[] = {
      // In doubles 600.0001 / 0.01 is 60000.009999999995.
      {"exact without a tick", "600.0001", "0.01", "", 60000.01},
      {"on the tick already", "600.0001", "0.01", "0.01", 60000.01},
      {"between ticks: nearest, halves away from zero", "600.00015", "0.01", "0.01", 60000.02},
      {"a halfway mean rounds away from zero", "120000.01", "2", "0.01", 60000.01},
      {"nothing filled", "600", "0", "0.01", 0},
      {"no quote amount", "0", "0.01", "", 0},
      {"unreadable quantity", "600", "n/a", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AveragePrice(ExactNumber(c.quote), ExactNumber(c.quantity), ExactNumber(c.tick)),
              c.want)
        << c.name;
  }
  EXPECT_EQ(AveragePrice(ExactNumber(600.0001), ExactNumber(0.01)), 60000.01)
      << "doubles enter by their shortest text";
}

}  // namespace
}  // namespace zelvor::broker
