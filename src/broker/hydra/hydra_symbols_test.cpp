/*
 * Checks the symbol translations, the contract facts and the position code parsing against the one
 * instrument in the static table and against names outside it. The functions keep no state between
 * calls, so the tests need no set-up and can run in any order.
 */
#include "broker/hydra/hydra_symbols.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvor::broker::hydra {
namespace {

// Table lookup ignores case and surrounding blanks. A venue-shaped name comes back trimmed even
// without a row, while a plain unknown symbol fails with the full text, which is compared word for
// word.
TEST(HydraSymbols, VenueSymbolFromTableOrVenueShape) {
  for (const char* in : {" btcusdt ", "BTCUSD\t", "BTCUSDT"}) {
    auto v = HydraVenueSymbol(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(*v, "BTC/USD.crypto") << in;
  }
  auto eth = HydraVenueSymbol(" ETH/USD.crypto ");
  ASSERT_TRUE(eth);
  EXPECT_EQ(*eth, "ETH/USD.crypto");
  EXPECT_TRUE(HydraIsVenueShaped("EURUSD.fx"));
  EXPECT_FALSE(HydraIsVenueShaped(" EURUSD "));

  auto miss = HydraVenueSymbol("ETHUSDT");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(),
            "hydra: no DXTrade instrument mapped for symbol \"ETHUSDT\" (add it to "
            "hydraInstruments only after the venue's instrument list has confirmed its name and "
            "contract multiplier)");
}

// Covers both routes to a book symbol: a direct alias, and the stripped form, which may itself be
// an alias.
TEST(HydraSymbols, BookSymbol) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"BTC/USD.crypto", "BTCUSDT"},
      {" BTCUSD ", "BTCUSDT"},
      {"btcusd", "BTCUSDT"},
      {"ETH/USD.crypto", "ETHUSD"},
      {"ETH-USD", "ETHUSD"},
      {"BTCUSDT", "BTCUSDT"},
      // The platform's name in any case, and a spelling whose plain form is an alias, give the
      // one book symbol: what is booked once reads the same the next time.
      {"btc/usd.crypto", "BTCUSDT"},
      {"BTC/USD.CRYPTO", "BTCUSDT"},
      {"BTC/USD", "BTCUSDT"},
      {"btc-usd", "BTCUSDT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HydraBookSymbol(c.in), c.want) << c.in;
}

// XAUUSD has no row and shows the two defaults: 1 for the multiplier and 0 for the increment.
TEST(HydraSymbols, ContractFacts) {
  EXPECT_EQ(HydraContractMultiplier("BTCUSDT"), 1.0);
  EXPECT_EQ(HydraContractMultiplier(" BTC/USD.crypto "), 1.0);
  EXPECT_EQ(HydraContractMultiplier("XAUUSD"), 1.0);
  EXPECT_EQ(HydraQuantityIncrement("btcusdt"), 0.00001);
  EXPECT_EQ(HydraQuantityIncrement("BTC/USD.crypto"), 0.00001);
  EXPECT_EQ(HydraQuantityIncrement("btc/usd.crypto"), 0);  // venue names match exactly
  EXPECT_EQ(HydraQuantityIncrement("XAUUSD"), 0);
}

// Each code goes through both parsers, since they differ on bad input: "abc/5" has no id but still
// yields "5".
TEST(HydraSymbols, PositionCodes) {
  struct Case {
    std::string code;
    std::optional<std::int64_t> id;
    std::string numeric;
  };
  const std::vector<Case> cases = {
      {"#1234/5678", 1234, "5678"}, {" 1234/5678 ", 1234, "5678"}, {"5678", std::nullopt, "5678"},
      {"#0/5", std::nullopt, "5"},  {"abc/5", std::nullopt, "5"},  {"#-3/5", std::nullopt, "5"},
      {"#7/12/3", 7, "12/3"},       {"/9", std::nullopt, "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hydraInstrumentIDFromPositionCode(c.code), c.id) << c.code;
    EXPECT_EQ(hydraNumericPositionCode(c.code), c.numeric) << c.code;
  }
}

}  // namespace
}  // namespace zelvor::broker::hydra
