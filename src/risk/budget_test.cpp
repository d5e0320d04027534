/*
 * Checks the risk rule in two tables: which remaining amount counts as the budget, and what
 * Evaluate makes of a plan against it. Expected assessments list only the fields that differ from
 * zero, and the rest are compared as well, so a refused plan must not leave half-computed figures
 * behind.
 */
#include "risk/budget.h"

#include <gtest/gtest.h>

namespace zelvor::risk {
namespace budget_test {

// A disabled limit is ignored even when its amount is the smaller one, as with the 10 in the
// second and third cases. An overspent limit gives 0 and is still ok, which differs from having no
// budget to measure against.
TEST(BudgetAvailable, TheSmallerEnabledLimit) {
  struct Case {
    std::string name;
    Budget budget;
    double amount;
    bool ok;
  };
  const Case cases[] = {
      {"both enabled",
       {.DailyLossRemaining = 300,
        .DrawdownRemaining = 500,
        .DailyLossEnabled = true,
        .DrawdownEnabled = true,
        .Usable = true},
       300,
       true},
      {"only the drawdown, overspent",
       {.DailyLossRemaining = 10,
        .DrawdownRemaining = -20,
        .DrawdownEnabled = true,
        .Usable = true},
       0,
       true},
      {"only the daily loss",
       {.DailyLossRemaining = 250,
        .DrawdownRemaining = 10,
        .DailyLossEnabled = true,
        .Usable = true},
       250,
       true},
      {"no limit enabled", {.DailyLossRemaining = 300, .Usable = true}, 0, false},
      {"not usable",
       {.DailyLossRemaining = 300,
        .DailyLossEnabled = true,
        .UnusableReason = "equity_stale",
        .HasEvaluation = true},
       0,
       false},
  };
  for (const Case& c : cases) {
    const auto [amount, ok] = c.budget.Available();
    EXPECT_EQ(amount, c.amount) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(Evaluate, Table) {
  // Half of the 100 is the suggested worst case, so a stop 5 away suggests 0.5 * 100 / 5 = 10
  // units.
  const Budget hundred{.DailyLossRemaining = 100, .DailyLossEnabled = true, .Usable = true};
  struct Case {
    std::string name;
    Plan plan;
    Budget budget;
    base::Error want;
    Assessment a;
  };
  // With a step of 0.3 the suggested 10 becomes 9.9, risking 49.5. With a budget of 6 the
  // suggestion is 0.6, exactly three steps of 0.2; in doubles 0.6 / 0.2 falls just below 3 and
  // would floor to 0.4. A multiplier of 10 makes one unit risk 50, so 3 units risk 150. "short
  // fits" risks 100 against 100: only a risk above the budget is a breach.
  const Case cases[] = {
      {"no budget", {.Side = "long", .Entry = 100, .Stop = 95}, Budget{}, ErrNoBudget, {}},
      {"no entry", {.Side = "long", .Entry = 0, .Stop = 95}, hundred, ErrNoPrice, {.Budget = 100}},
      {"no stop", {.Side = "long", .Entry = 100, .Stop = -1}, hundred, ErrNoStop, {.Budget = 100}},
      {"side in capitals",
       {.Side = "Long", .Entry = 100, .Stop = 95},
       hundred,
       ErrStopNotProtective,
       {.Budget = 100}},
      {"long stop above entry",
       {.Side = "long", .Entry = 100, .Stop = 105},
       hundred,
       ErrStopNotProtective,
       {.Budget = 100}},
      {"short stop below entry",
       {.Side = "short", .Entry = 100, .Stop = 95},
       hundred,
       ErrStopNotProtective,
       {.Budget = 100}},
      {"fits",
       {.Side = "long", .Entry = 100, .Stop = 95, .Quantity = 10},
       hundred,
       {},
       {.StopDistance = 5, .RiskAtStop = 50, .SuggestedQuantity = 10, .Budget = 100}},
      {"breaches",
       {.Side = "long", .Entry = 100, .Stop = 95, .Quantity = 30},
       hundred,
       ErrWouldBreach,
       {.StopDistance = 5,
        .RiskAtStop = 150,
        .SuggestedQuantity = 10,
        .Budget = 100,
        .WouldBreach = true}},
      {"short fits",
       {.Side = "short", .Entry = 100, .Stop = 110, .Quantity = 10},
       hundred,
       {},
       {.StopDistance = 10, .RiskAtStop = 100, .SuggestedQuantity = 5, .Budget = 100}},
      {"suggestion rounded down to the increment",
       {.Side = "long", .Entry = 100, .Stop = 95, .QuantityIncrement = 0.3},
       hundred,
       {},
       {.StopDistance = 5, .RiskAtStop = 49.5, .SuggestedQuantity = 9.9, .Budget = 100}},
      {"rounding is exact in decimals",
       {.Side = "long", .Entry = 100, .Stop = 95, .QuantityIncrement = 0.2},
       {.DailyLossRemaining = 6, .DailyLossEnabled = true, .Usable = true},
       {},
       {.StopDistance = 5, .RiskAtStop = 3, .SuggestedQuantity = 0.6, .Budget = 6}},
      {"contract multiplier",
       {.Side = "long", .Entry = 100, .Stop = 95, .Quantity = 3, .Multiplier = 10},
       hundred,
       ErrWouldBreach,
       {.StopDistance = 5,
        .RiskAtStop = 150,
        .SuggestedQuantity = 1,
        .Budget = 100,
        .WouldBreach = true}},
      {"nothing left suggests nothing and risks nothing",
       {.Side = "long", .Entry = 100, .Stop = 95},
       {.DrawdownRemaining = -5, .DrawdownEnabled = true, .Usable = true},
       {},
       {.StopDistance = 5}},
  };
  for (const Case& c : cases) {
    const auto [a, err] = Evaluate(c.plan, c.budget);
    // An empty error converts to false, so a case with {} expects success.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << (err ? err.Text() : "none");
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    EXPECT_DOUBLE_EQ(a.StopDistance, c.a.StopDistance) << c.name;
    // A product of doubles, so a difference in the last bits is tolerated here.
    EXPECT_DOUBLE_EQ(a.RiskAtStop, c.a.RiskAtStop) << c.name;
    // Compared exactly: a rounded suggestion has to be the very double that 9.9 or 0.6 denotes,
    // not a neighbour.
    EXPECT_EQ(a.SuggestedQuantity, c.a.SuggestedQuantity) << c.name;
    EXPECT_EQ(a.Budget, c.a.Budget) << c.name;
    EXPECT_EQ(a.WouldBreach, c.a.WouldBreach) << c.name;
  }
}

}  // namespace budget_test
}  // namespace zelvor::risk
