/*
 * Runs a table of inputs through Size and Quantity, then pins the full sentence of one refusal. A
 * row holds the inputs, the quantity expected and, for a refusal, a fragment of the reason. One
 * loop checks the rows in the same way, so a new case needs only a new row. Matching fragments
 * lets a sentence be reworded around them without touching the table, while still telling one
 * refusal from another.
 */
#include "sizing/sizing.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvor::sizing {
namespace sizing_test {

using ::testing::HasSubstr;

constexpr auto none = std::nullopt;

// The rows share a single test, so name is streamed into each expectation to tell which row
// failed.
struct Case {
  std::string name;
  Inputs in;
  // A 0 also selects the check the loop makes on the reason: above 0 it must be empty, at 0 it
  // must contain why.
  double want;
  // A refusal row has to fill this in: every string contains the empty one, so a blank fragment
  // would accept any reason.
  std::string why;  // a part of the refusal when want is 0
};

// Fields a row leaves out keep the defaults of Inputs, that is unset optionals and an equity of 0.
// That is how "risk without equity" reaches the assumed 100000: 1% of it is 1000, and over a
// distance of 2 that gives 500.
TEST(Sizing, EveryTypeWithAndWithoutItsInputs) {
  // Size reports the first check that fails, so a refusal row needs the inputs checked earlier to
  // be usable, or it would meet another sentence. The last row passes each input check and fails
  // only on the result: 1e308 times 1e308 overflows to infinity, which sized turns into 0 with its
  // general reason.
  const std::vector<Case> cases = {
      // risk: equity x value% / |price - stop|; 100 000 when no equity is known.
      {"risk",
       {.QuantityType = "risk",
        .QuantityValue = 1,
        .StopLossValue = 98,
        .SignalPrice = 100,
        .Equity = 50000},
       250,
       ""},
      {"risk short stop above",
       {.QuantityType = "risk",
        .QuantityValue = 1,
        .StopLossValue = 102,
        .SignalPrice = 100,
        .Equity = 50000},
       250,
       ""},
      {"risk without equity",
       {.QuantityType = "risk", .QuantityValue = 1, .StopLossValue = 98, .SignalPrice = 100},
       500,
       ""},
      {"risk negative equity",
       {.QuantityType = "risk",
        .QuantityValue = 1,
        .StopLossValue = 98,
        .SignalPrice = 100,
        .Equity = -5},
       500,
       ""},
      {"risk stop at price",
       {.QuantityType = "risk",
        .QuantityValue = 1,
        .StopLossValue = 100,
        .SignalPrice = 100,
        .Equity = 50000},
       0,
       "stop equals"},
      {"risk without stop",
       {.QuantityType = "risk", .QuantityValue = 1, .SignalPrice = 100, .Equity = 50000},
       0,
       "stop-loss price"},
      {"risk stop 0",
       {.QuantityType = "risk",
        .QuantityValue = 1,
        .StopLossValue = 0,
        .SignalPrice = 100,
        .Equity = 50000},
       0,
       "stop-loss price"},
      {"risk without value",
       {.QuantityType = "risk", .StopLossValue = 98, .SignalPrice = 100, .Equity = 50000},
       0,
       "percent of equity to risk"},
      {"risk value 0",
       {.QuantityType = "risk",
        .QuantityValue = 0,
        .StopLossValue = 98,
        .SignalPrice = 100,
        .Equity = 50000},
       0,
       "percent of equity to risk"},
      {"risk without price",
       {.QuantityType = "risk", .QuantityValue = 1, .StopLossValue = 98, .Equity = 50000},
       0,
       "entry price"},
      {"risk ignores the signal quantity",
       {.QuantityType = "risk", .SignalQty = 3},
       0,
       "percent of equity"},
      // fixed: the value, never one unit.
      {"fixed", {.QuantityType = "fixed", .QuantityValue = 0.5}, 0.5, ""},
      {"fixed without value", {.QuantityType = "fixed"}, 0, "fixed sizing needs a quantity"},
      {"fixed value 0",
       {.QuantityType = "fixed", .QuantityValue = 0, .SignalQty = 2},
       0,
       "fixed sizing needs a quantity"},
      {"fixed NaN", {.QuantityType = "fixed", .QuantityValue = std::nan("")}, 0, "fixed sizing"},
      // percent and percent_equity: value% of equity (else the fallback) at the price.
      {"percent",
       {.QuantityType = "percent", .QuantityValue = 10, .SignalPrice = 50, .Equity = 1000},
       2,
       ""},
      {"percent_equity",
       {.QuantityType = "percent_equity", .QuantityValue = 10, .SignalPrice = 50, .Equity = 1000},
       2,
       ""},
      {"percent on the fallback",
       {.QuantityType = "percent", .QuantityValue = 10, .SignalPrice = 50, .EquityFallback = 500},
       1,
       ""},
      {"percent without equity",
       {.QuantityType = "percent", .QuantityValue = 10, .SignalPrice = 50},
       0,
       "needs your account equity"},
      {"percent_equity without equity",
       {.QuantityType = "percent_equity",
        .QuantityValue = 10,
        .SignalPrice = 50,
        .Equity = 0,
        .EquityFallback = -1},
       0,
       "needs your account equity"},
      {"percent without price",
       {.QuantityType = "percent", .QuantityValue = 10, .Equity = 1000},
       0,
       "entry price"},
      {"percent without value",
       {.QuantityType = "percent", .SignalPrice = 50, .Equity = 1000},
       0,
       "percent of equity to use"},
      {"percent value 0",
       {.QuantityType = "percent", .QuantityValue = 0, .SignalPrice = 50, .Equity = 1000},
       0,
       "percent of equity to use"},
      // anything else: the signal's quantity; the override only for the empty type.
      {"empty with override",
       {.QuantityType = "", .SignalQty = 3, .PositionSizeOverride = 2},
       6,
       ""},
      {"empty without override", {.QuantityType = "", .SignalQty = 3}, 3, ""},
      {"empty, override 0", {.QuantityType = "", .SignalQty = 3, .PositionSizeOverride = 0}, 3, ""},
      {"unknown type ignores the override",
       {.QuantityType = "contracts", .SignalQty = 3, .PositionSizeOverride = 2},
       3,
       ""},
      {"unknown type without signal quantity",
       {.QuantityType = "contracts", .PositionSizeOverride = 2},
       0,
       "\"contracts\" is not one this app knows"},
      {"empty without signal quantity",
       {.QuantityType = "", .QuantityValue = 5},
       0,
       "no quantity type"},
      {"type compared exactly", {.QuantityType = "Fixed", .QuantityValue = 5}, 0, "\"Fixed\""},
      // A result that is not a finite number is no quantity.
      {"overflowing risk",
       {.QuantityType = "risk",
        .QuantityValue = 1e308,
        .StopLossValue = 1e-300,
        .SignalPrice = 2e-300,
        .Equity = 1e308},
       0,
       "no usable quantity"},
  };
  // The EXPECT macros do not stop the test, so one failing row still lets the later ones run.
  for (const Case& c : cases) {
    const Sized s = Size(c.in);
    // The comparison allows a few units in the last place, so rounding in the percent and division
    // steps does not fail a row.
    EXPECT_DOUBLE_EQ(s.Quantity, c.want) << c.name;
    // Quantity drops the reason, so it has to agree with Size on refusals as well as on usable
    // quantities.
    EXPECT_DOUBLE_EQ(Quantity(c.in), c.want) << c.name;
    if (c.want > 0) {
      EXPECT_EQ(s.Why, "") << c.name;
    } else {
      EXPECT_THAT(s.Why, HasSubstr(c.why)) << c.name;
    }
  }
}

// The sentence is spelled out here instead of taken from kWhyNoEquity, so that a change to the
// constant fails the test. Both equity fields stay at 0, while the percent and the price are
// usable and cannot be the cause of the refusal.
TEST(Sizing, NoEquityReadsAsTheEntryRoadsSentence) {
  EXPECT_EQ(Size({.QuantityType = "percent", .QuantityValue = 10, .SignalPrice = 50}).Why,
            "percent/risk sizing needs your account equity and your exchange did not report it");
}

}  // namespace sizing_test
}  // namespace zelvor::sizing
