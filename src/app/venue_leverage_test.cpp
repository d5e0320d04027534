// A leverage that is not a finite number above 0 never reaches a venue: every connector that
// sends a leverage, or remembers one for its orders, refuses it before its first request.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/factory.h"
#include "broker/kraken/kraken.h"
#include "broker/kucoin/kucoin.h"
#include "broker/mexc/mexc.h"
#include "broker/okx/inverse.h"
#include "broker/okx/swap.h"
#include "broker/okx/xperp.h"
#include "broker/phemex/phemex.h"
#include "testing/scripted_server.h"

namespace zelvor::app {
namespace venue_leverage_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::ScriptedServer;

TEST(VenueLeverage, ANonFiniteOrNonPositiveLeverageIsRefusedBeforeAnyRequest) {
  struct Venue {
    std::string id;
    broker::VenueConstructor make;
    std::string symbol;
  };
  const std::vector<Venue> venues = {
      {"binance", broker::binance::CreateBinanceConnector, "BTCUSDT"},
      {"bybit", broker::bybit::CreateBybitConnector, "BTCUSDT"},
      {"kraken", broker::kraken::CreateKrakenConnector, "BTCUSD"},
      {"kucoin", broker::kucoin::CreateKuCoinConnector, "BTCUSDT"},
      {"mexc", broker::mexc::CreateMEXCConnector, "BTCUSDT"},
      {"phemex", broker::phemex::CreatePhemexConnector, "BTCUSDT"},
      {"okx", broker::okx::CreateOKXConnector, "BTCUSDT"},
      {"okx_inverse", broker::okx::CreateOKXInverseConnector, "BTCUSD"},
      {"okx_xperp", broker::okx::CreateOKXXPerpConnector, "BTCUSD"},
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Venue& v : venues) {
    auto srv = ScriptedServer::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    (*srv)->Fallback(Answer::JSON(200, "{}"));
    auto factory = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                               {broker::WithVenueConstructor(v.id, v.make)});
    auto conn = factory->Create({.ConnectionID = "c-1",
                                 .BrokerType = v.id,
                                 .BaseURL = (*srv)->URL(),
                                 .APIKey = "key-1",
                                 .APISecret = "c2VjcmV0",
                                 .Passphrase = "pass-1"});
    ASSERT_TRUE(conn.has_value()) << v.id << ": " << conn.error().Text();
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.0, -3.0}) {
      SCOPED_TRACE(base::Sprintf("%s at %v", v.id, bad));
      auto r = (*conn)->SetLeverage(base::Background(), v.symbol, bad);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ((*srv)->RequestCount(), 0u) << "nothing reaches the venue";
    }
  }
}

}  // namespace venue_leverage_test
}  // namespace zelvor::app
