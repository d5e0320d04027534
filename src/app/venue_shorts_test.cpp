// Which connections can hold a short, as each real connector says it (broker::ShortHolder): a
// spot account holds coins, and a "short" entry there would sell coins the user holds. Only a
// Kraken margin connection whose orders go out levered opens a margin position of its own.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/spot.h"
#include "broker/factory.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/kucoin/spot.h"
#include "broker/mexc/mexc.h"
#include "broker/mexc/spot.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/phemex/phemex.h"

namespace zelvor::app {
namespace venue_shorts_test {

TEST(VenueShorts, OnlyAccountsThatBorrowAndBuyBackCanHoldAShort) {
  struct Case {
    std::string name, venue;
    broker::VenueConstructor make;
    bool margin = false;
    double maxLeverage = 0;
    std::map<std::string, double> saved;
    bool want = false;
  };
  const std::vector<Case> cases = {
      {"binance futures", "binance", broker::binance::CreateBinanceConnector, false, 0, {}, true},
      {"bybit linear", "bybit", broker::bybit::CreateBybitConnector, false, 0, {}, true},
      {"kraken futures", "kraken", broker::kraken::CreateKrakenConnector, false, 0, {}, true},
      {"kucoin futures", "kucoin", broker::kucoin::CreateKuCoinConnector, false, 0, {}, true},
      {"mexc futures", "mexc", broker::mexc::CreateMEXCConnector, false, 0, {}, true},
      {"okx swap", "okx", broker::okx::CreateOKXConnector, false, 0, {}, true},
      {"phemex", "phemex", broker::phemex::CreatePhemexConnector, false, 0, {}, true},
      {"binance spot", "binance_spot", broker::binance::CreateBinanceSpotConnector},
      {"binance margin: sells do not borrow", "binance_spot",
       broker::binance::CreateBinanceSpotConnector, true, 3},
      {"bybit spot", "bybit_spot", broker::bybit::CreateBybitSpotConnector},
      {"bybit spot margin: only buys are levered",
       "bybit_spot",
       broker::bybit::CreateBybitSpotConnector,
       true,
       5,
       {{"BTCUSDT", 3}}},
      {"kucoin spot", "kucoin_spot", broker::kucoin::CreateKuCoinSpotConnector},
      {"kucoin cross margin", "kucoin_spot", broker::kucoin::CreateKuCoinSpotConnector, true, 3},
      {"mexc spot", "mexc_spot", broker::mexc::CreateMEXCSpotConnector},
      {"okx spot", "okx_spot", broker::okx::CreateOKXSpotConnector},
      {"okx spot margin", "okx_spot", broker::okx::CreateOKXSpotConnector, true, 5},
      {"kraken spot", "kraken_spot", broker::kraken::CreateKrakenSpotConnector},
      {"kraken margin, levered",
       "kraken_spot",
       broker::kraken::CreateKrakenSpotConnector,
       true,
       3,
       {},
       true},
      {"kraken margin without a leverage above 1: plain spot orders", "kraken_spot",
       broker::kraken::CreateKrakenSpotConnector, true, 1},
      {"kraken margin, the pair saved at 2x",
       "kraken_spot",
       broker::kraken::CreateKrakenSpotConnector,
       true,
       1,
       {{"BTC/USD", 2}},
       true},
  };
  for (const Case& c : cases) {
    auto factory = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                               {broker::WithVenueConstructor(c.venue, c.make)});
    auto conn = factory->Create({.ConnectionID = "c-1",
                                 .BrokerType = c.venue,
                                 .BaseURL = "http://127.0.0.1:9",
                                 .APIKey = "key-1",
                                 .APISecret = "c2VjcmV0",
                                 .Passphrase = "pass",
                                 .MarginEnabled = c.margin,
                                 .MaxLeverage = c.maxLeverage,
                                 .LeverageBySymbol = c.saved});
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Text();
    EXPECT_EQ(broker::CanHoldShort(*conn, "BTCUSD"), c.want) << c.name;
  }
}

}  // namespace venue_shorts_test
}  // namespace zelvor::app
