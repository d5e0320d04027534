/*
 * Checks what an expired option pays, taking the coin and the USD figure from the same table row
 * so that the two units stay consistent. Refusal rows demand the same text from both functions,
 * because the USD one passes on the coin one's error unchanged. A worthless option must come back
 * as a successful 0.
 */
#include "options/settlement.h"

#include <limits>

#include <gtest/gtest.h>

namespace zelvor::options {
namespace {

constexpr double kSettleNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSettleInf = std::numeric_limits<double>::infinity();

struct SettleCase {
  const char* type;
  double strike, index;
  double want_coin, want_usd;
};

// For a call struck at 60000 with the index at 65000 the intrinsic value is 5000 USD, which is
// 5000 / 65000, about 0.0769 coin.
TEST(SettlementExitPriceTest, Payoffs) {
  const SettleCase cases[] = {
      // In the money at expiry: the intrinsic value over the index, in coin.
      {"Call ", 60000, 65000, 5000.0 / 65000, 5000},
      {"c", 60000, 65000, 5000.0 / 65000, 5000},
      {" PUT", 70000, 65000, 5000.0 / 65000, 5000},
      {"p", 64000.5, 64000, 0.5 / 64000, 0.5},
      // Out of the money or at the strike: worthless, not a failure.
      {"put", 60000, 65000, 0, 0},
      {"call", 70000, 65000, 0, 0},
      {"call", 65000, 65000, 0, 0},
      {"P", 65000, 65000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.strike << " " << c.index);
    auto coin = SettlementExitPrice(c.type, c.strike, c.index);
    ASSERT_TRUE(coin.has_value()) << coin.error().Text();
    EXPECT_DOUBLE_EQ(*coin, c.want_coin);
    auto usd = SettlementExitPriceUSD(c.type, c.strike, c.index);
    ASSERT_TRUE(usd.has_value()) << usd.error().Text();
    // The USD figure is divided by the index and then multiplied back, so rounding may leave it
    // slightly off the intrinsic value and exact equality would be too strict.
    EXPECT_NEAR(*usd, c.want_usd, 1e-9);
  }
}

// The message prints the rejected number itself, so NaN and +Inf must appear in exactly this
// spelling. The " calls " row shows that the type is matched as a whole word and not by its
// beginning.
TEST(SettlementExitPriceTest, Refusals) {
  struct {
    const char* type;
    double strike, index;
    const char* want;
  } const cases[] = {
      {"call", 60000, 0, "settlement index must be positive, got 0"},
      // The index is checked before the strike.
      {"call", 0, 0, "settlement index must be positive, got 0"},
      {"put", 60000, -1.5, "settlement index must be positive, got -1.5"},
      {"put", 60000, kSettleNaN, "settlement index must be positive, got NaN"},
      {"put", 60000, kSettleInf, "settlement index must be positive, got +Inf"},
      {"call", 0, 65000, "strike must be positive, got 0"},
      {"call", -60000, 65000, "strike must be positive, got -60000"},
      {"call", kSettleNaN, 65000, "strike must be positive, got NaN"},
      {"put", kSettleInf, 65000, "strike must be positive, got +Inf"},
      // The type is quoted as it was passed.
      {"straddle", 60000, 65000, "unknown option type \"straddle\""},
      {" calls ", 60000, 65000, "unknown option type \" calls \""},
      {"", 60000, 65000, "unknown option type \"\""},
  };
  for (const auto& c : cases) {
    auto coin = SettlementExitPrice(c.type, c.strike, c.index);
    ASSERT_FALSE(coin.has_value()) << c.want;
    EXPECT_EQ(coin.error().Text(), c.want);
    auto usd = SettlementExitPriceUSD(c.type, c.strike, c.index);
    ASSERT_FALSE(usd.has_value()) << c.want;
    EXPECT_EQ(usd.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zelvor::options
