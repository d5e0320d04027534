// A leverage that is not a finite number above 0 never reaches a venue: every connector that
// sends a leverage, or remembers one for its orders, refuses it before its first request.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/spot.h"
#include "broker/factory.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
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

// A connector the factory builds for cfg (its base URL, key and secret filled in) over a
// stand-in venue that answers "{}" to every request it has no route for.
struct StandIn {
  std::unique_ptr<ScriptedServer> srv;
  broker::ConnectorPtr conn;
};
base::Result<StandIn> standIn(broker::VenueConstructor make, broker::ConnectionConfig cfg) {
  auto srv = ScriptedServer::Start();
  if (!srv) return base::Unexpected(srv.error());
  (*srv)->Fallback(Answer::JSON(200, "{}"));
  auto factory = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                             {broker::WithVenueConstructor(cfg.BrokerType, make)});
  cfg.ConnectionID = "c-1";
  cfg.BaseURL = (*srv)->URL();
  cfg.APIKey = "key-1";
  cfg.APISecret = "c2VjcmV0";
  cfg.Passphrase = "pass-1";
  auto conn = factory->Create(cfg);
  if (!conn) return base::Unexpected(conn.error());
  return StandIn{std::move(*srv), std::move(*conn)};
}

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
    auto venue = standIn(v.make, {.BrokerType = v.id});
    ASSERT_TRUE(venue.has_value()) << v.id << ": " << venue.error().Text();
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.0, -3.0}) {
      SCOPED_TRACE(base::Sprintf("%s at %v", v.id, bad));
      auto r = venue->conn->SetLeverage(base::Background(), v.symbol, bad);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(venue->srv->RequestCount(), 0u) << "nothing reaches the venue";
    }
  }
}

// A spot margin buy carries its leverage with the order (Kraken spot) or sets it on the whole
// account first (Bybit spot); the leverage comes from the order, the saved leverage of the
// symbol or the connection's limit. One that is not a finite number refuses the buy before
// either the leverage or the order goes out. The stand-in venue answers every read before them
// as an account that could take the order.
TEST(VenueLeverage, ASpotMarginBuyWithANonFiniteLeverageSendsNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> krakenReads = {
      {"POST", "/0/private/OpenPositions", R"({"error":[],"result":{}})"}};
  const std::vector<Route> bybitReads = {
      {"GET", "/v5/spot-margin-trade/state",
       R"({"retCode":0,"retMsg":"OK","result":{"spotLeverage":"2","spotMarginMode":"1"}})"},
      {"GET", "/v5/account/wallet-balance",
       R"({"retCode":0,"retMsg":"OK","result":{"list":[{"accountType":"UNIFIED","coin":[]}]}})"}};
  struct Case {
    std::string name;
    bool kraken;  // else Bybit spot
    double limit;
    std::map<std::string, double> saved;
    double requested;
  };
  const Case cases[] = {
      {"kraken_spot, an order at +Inf", true, 3, {}, inf},
      {"kraken_spot, an order at NaN", true, 3, {}, nan},
      {"kraken_spot, saved +Inf without a limit", true, 1, {{"BTCUSD", inf}}, 0},
      {"kraken_spot, a limit of +Inf", true, inf, {}, 0},
      {"bybit_spot, saved +Inf without a limit", false, 1, {{"BTCUSDT", inf}}, 0},
      {"bybit_spot, saved +Inf with a limit of 0", false, 0, {{"BTC/USDT", inf}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto venue = standIn(c.kraken ? broker::kraken::CreateKrakenSpotConnector
                                  : broker::bybit::CreateBybitSpotConnector,
                         {.BrokerType = c.kraken ? "kraken_spot" : "bybit_spot",
                          .MarginEnabled = true,
                          .MaxLeverage = c.limit,
                          .LeverageBySymbol = c.saved});
    ASSERT_TRUE(venue.has_value()) << venue.error().Text();
    for (const Route& r : c.kraken ? krakenReads : bybitReads) {
      venue->srv->Route(r.method, r.path, Answer::JSON(200, r.body));
    }
    auto r = venue->conn->PlaceOrder(base::Background(), {.Symbol = c.kraken ? "BTCUSD" : "BTCUSDT",
                                                          .Side = "buy",
                                                          .Type = "market",
                                                          .Quantity = 0.01,
                                                          .Leverage = c.requested});
    EXPECT_FALSE(r.has_value());
    for (const char* path :
         {"/0/private/AddOrder", "/v5/spot-margin-trade/set-leverage", "/v5/order/create"}) {
      EXPECT_TRUE(venue->srv->RequestsTo(path).empty()) << path << " was sent";
    }
  }
}

}  // namespace venue_leverage_test
}  // namespace zelvor::app
