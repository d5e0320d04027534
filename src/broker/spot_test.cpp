/*
 * Checks the sizing of a spot sell and the base coin of a pair by calling CapSellToFree and
 * SpotBaseCoin directly with literal inputs, so no connector or account is involved.
 */
#include "broker/spot.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/log.h"

namespace zelvor::broker {
namespace {

TEST(SpotSellCap, CutsOnlyAShortfallTheFeeExplains) {
  struct Case {
    std::string name;
    double quantity;
    base::Result<double> free;
    double want;
  };
  // With the default limit of 0.01, a shortfall of (1 - 0.9901) / 1 = 0.0099 is cut to the free
  // balance, while 0.02 leaves the quantity as asked.
  const std::vector<Case> cases = {
      {"short by 0.5 %", 1.0, 0.995, 0.995},
      {"short by 0.99 %", 1.0, 0.9901, 0.9901},
      {"short by 2 %", 1.0, 0.98, 1.0},
      {"enough free", 1.0, 1.5, 1.0},
      {"nothing free", 1.0, 0.0, 1.0},
      {"balance unread", 1.0, base::Unexpected(base::NewError("timeout")), 1.0},
  };
  for (const Case& c : cases) {
    base::LogCapture logs;
    EXPECT_EQ(CapSellToFree("VENUE", "BTCUSDT", c.quantity, c.free), c.want) << c.name;
    // Also fails if a cap is logged for a quantity that went out unchanged.
    EXPECT_EQ(logs.Contains("[VENUE] BTCUSDT sell of 1 capped to the free balance"),
              c.want != c.quantity)
        << c.name;
  }
  // A quantity that is not a positive number is left for the sizing to refuse.
  EXPECT_TRUE(std::isnan(CapSellToFree("VENUE", "BTCUSDT", std::nan(""), 0.995)));
  EXPECT_EQ(CapSellToFree("VENUE", "BTCUSDT", -1, 0.995), -1);
}

TEST(SpotSellCap, BaseCoinStripsTheFirstMatchingQuote) {
  constexpr std::array<std::string_view, 3> quotes = {"USDT", "USD", "BTC"};
  EXPECT_EQ(SpotBaseCoin("BTCUSDT", quotes), "BTC");
  EXPECT_EQ(SpotBaseCoin("ETHUSD", quotes), "ETH");
  EXPECT_EQ(SpotBaseCoin("ETHBTC", quotes), "ETH");
  // The symbol must be longer than the suffix, so USDT comes back whole, not empty.
  EXPECT_EQ(SpotBaseCoin("USDT", quotes), "USDT");
  EXPECT_EQ(SpotBaseCoin("DOGE", quotes), "DOGE");
}

}  // namespace
}  // namespace zelvor::broker
