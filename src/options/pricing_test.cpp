/*
 * Checks the option formulas against precomputed figures and against relations the model must
 * satisfy, such as put-call parity. Table rows carry an expected value and a flag for whether a
 * value exists at all; refused rows expect 0, so both halves of the returned pair are tested. The
 * two trading rules are covered by spellings that must pass and spellings that must not.
 */
#include "options/pricing.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelvor::options {
namespace {

// Every ordered comparison with NaN is false, so a guard written as x <= 0 would let it through;
// the NaN rows below keep the guards in their negated form.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct DeltaCase {
  const char* name;
  double forward, strike, vol, years;
  bool is_call;
  double want;
  bool ok;
};

// A put's delta is the call's minus 1, here 0.6616 - 1 = -0.3384. The row with zero forward,
// volatility and time proves that prices are checked before the intrinsic shortcut, which would
// otherwise report -1 as a valid put delta.
TEST(ForwardDeltaTest, Table) {
  const DeltaCase cases[] = {
      // N(0.25) at the money with a volatility of 0.5 over one year.
      {"atm call", 100, 100, 0.5, 1, true, 0.5987063256829237, true},
      {"atm put", 100, 100, 0.5, 1, false, -0.4012936743170763, true},
      {"itm call", 65000, 60000, 0.6, 0.25, true, 0.6615909499008839, true},
      {"itm call put parity", 65000, 60000, 0.6, 0.25, false, 0.6615909499008839 - 1, true},
      // No volatility or no time: the intrinsic delta.
      {"atm call no vol", 100, 100, 0, 1, true, 0, true},
      {"atm put no vol", 100, 100, 0, 1, false, -1, true},
      {"itm call no time", 110, 100, 0.5, 0, true, 1, true},
      {"otm put no time", 110, 100, 0.5, 0, false, 0, true},
      {"otm call past expiry", 90, 100, 0.5, -0.1, true, 0, true},
      {"itm put negative vol", 90, 100, -0.5, 1, false, -1, true},
      // Unusable inputs.
      {"zero forward", 0, 100, 0.5, 1, true, 0, false},
      {"zero forward no vol", 0, 100, 0, 0, false, 0, false},
      {"negative strike", 100, -1, 0.5, 1, true, 0, false},
      {"nan forward", kNaN, 100, 0.5, 1, true, 0, false},
      {"nan strike", 100, kNaN, 0.5, 1, false, 0, false},
      {"nan vol", 100, 100, kNaN, 1, true, 0, false},
      {"nan years", 100, 100, 0.5, kNaN, false, 0, false},
      {"infinite forward", kInf, 100, 0.5, 1, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [delta, ok] = ForwardDelta(c.forward, c.strike, c.vol, c.years, c.is_call);
    EXPECT_EQ(ok, c.ok);
    EXPECT_NEAR(delta, c.want, 1e-12);
  }
}

// With s = 0.2 and T = 1 the at-the-money formula gives 100 * (2 * N(0.1) - 1), about 7.97.
TEST(Black76PriceTest, ValueAndIntrinsic) {
  // At the money both rights are worth F * (2 N(s sqrt(T) / 2) - 1).
  EXPECT_NEAR(black76Price(100, 100, 0.2, 1, true), 7.965567455405804, 1e-9);
  EXPECT_NEAR(black76Price(100, 100, 0.2, 1, false), 7.965567455405804, 1e-9);
  EXPECT_NEAR(black76Price(65000, 65000, 0.5, 30.0 / 365, true), 3713.948880914959, 1e-6);
  // Put-call parity without discounting: C - P = F - K.
  const double c = black76Price(65000, 60000, 0.6, 7.0 / 365, true);
  const double p = black76Price(65000, 60000, 0.6, 7.0 / 365, false);
  EXPECT_NEAR(c - p, 5000, 1e-6);
  // Parity would still hold if both prices were off by the same amount, so the put is pinned to a
  // figure as well.
  EXPECT_NEAR(p, 463.13327792318705, 1e-6);
  // No time left: the intrinsic value.
  EXPECT_EQ(black76Price(65000, 60000, 0.6, 0, true), 5000);
  // Exact equality works here because the intrinsic branch is a plain subtraction floored at 0,
  // and negative time takes the same branch as zero.
  EXPECT_EQ(black76Price(65000, 60000, 0.6, 0, false), 0);
  EXPECT_EQ(black76Price(55000, 60000, 0.6, -1, false), 5000);
  EXPECT_EQ(black76Price(55000, 60000, 0.6, -1, true), 0);
}

struct ThetaCase {
  const char* name;
  double forward, strike, vol, years;
  bool is_call;
  double want;
  bool ok;
};

// With half a day left, tomorrow's time is clamped to 0. The 66000 call then falls to its
// intrinsic value of 0 and loses 100 percent, while the 60000 call keeps 5000 and loses almost
// nothing. In the worthless row d1 is about -440, so the normal distribution function underflows
// to 0 and there is no value to divide by.
TEST(DailyThetaPctTest, Table) {
  const ThetaCase cases[] = {
      {"atm call 30 days", 65000, 65000, 0.5, 30.0 / 365, true, 1.6779879108990572, true},
      {"otm call 7 days", 65000, 70000, 0.6, 7.0 / 365, true, 18.891643434606742, true},
      {"otm put 7 days", 65000, 60000, 0.6, 7.0 / 365, false, 20.076313033181034, true},
      // Less than a day left: the decay runs down to the intrinsic value, all of an out of
      // the money option's value.
      {"otm call half a day", 65000, 66000, 0.5, 0.5 / 365, true, 100, true},
      {"itm call half a day", 65000, 60000, 0.5, 0.5 / 365, true, 3.720409613484813e-05, true},
      // Nothing to measure.
      {"no time", 65000, 65000, 0.5, 0, true, 0, false},
      {"past expiry", 65000, 65000, 0.5, -1, false, 0, false},
      {"no vol", 65000, 65000, 0, 30.0 / 365, true, 0, false},
      {"zero forward", 0, 65000, 0.5, 30.0 / 365, true, 0, false},
      {"zero strike", 65000, 0, 0.5, 30.0 / 365, false, 0, false},
      {"nan vol", 65000, 65000, kNaN, 30.0 / 365, true, 0, false},
      {"nan years", 65000, 65000, 0.5, kNaN, true, 0, false},
      {"nan forward", kNaN, 65000, 0.5, 30.0 / 365, false, 0, false},
      {"infinite forward", kInf, 65000, 0.5, 30.0 / 365, true, 0, false},
      // Worth nothing today at double precision: no share of it can be taken.
      {"worthless", 65000, 650000, 0.1, 1.0 / 365, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pct, ok] = DailyThetaPct(c.forward, c.strike, c.vol, c.years, c.is_call);
    EXPECT_EQ(ok, c.ok);
    // Expected values run from about 3.7e-05 to 100, so the tolerance scales with them; the small
    // fixed part leaves some room where 0 is expected.
    EXPECT_NEAR(pct, c.want, std::abs(c.want) * 1e-6 + 1e-12);
  }
}

// The whole text must equal the currency, so a symbol such as BTCUSDT has to be reduced to its
// currency before this check.
TEST(OptionRulesTest, SupportedUnderlying) {
  EXPECT_TRUE(SupportedUnderlying("  btc "));
  EXPECT_TRUE(SupportedUnderlying("BTC"));
  EXPECT_FALSE(SupportedUnderlying("ETH"));
  EXPECT_FALSE(SupportedUnderlying("BTCUSDT"));
  EXPECT_FALSE(SupportedUnderlying(""));
}

// The right must be the full word: "c" is refused here although SettlementExitPrice accepts it.
// "close" matches neither right, so such a signal opens nothing.
TEST(OptionRulesTest, ActionMatchesRight) {
  struct {
    const char* action;
    const char* right;
    bool want;
  } const cases[] = {
      {"  BUY ", "Call", true}, {"long", "call", true},   {"buy", "put", false},
      {"sell", "call", false},  {"sell", " PUT ", true},  {"Short", "put", true},
      {"short", "call", false}, {"close", "call", false}, {"close", "put", false},
      {"buy", "c", false},      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionMatchesRight(c.action, c.right), c.want) << c.action << " / " << c.right;
  }
}

}  // namespace
}  // namespace zelvor::options
