// A Kraken spot-margin connection holding two legs of one pair: coins bought outright (a long,
// no leverage) and a margin short at 3x. Each leg is read, closed and protected as it was
// opened: the executors built as start-up builds them hand every connector the record of the leg
// the call acts for, not the highest leverage of the pair. Through the poller's protection pass,
// a kernel executor and the real Kraken spot connector over a loopback stand-in of the venue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/trading.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/kraken/spot.h"
#include "exec/kernel.h"
#include "net/url.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "protect/basic_rules.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fixed_creds.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace kraken_spot_legs_test {

using ::zelvor::testing::Answer;

constexpr std::string_view kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z

Answer ok(std::string result) {
  return Answer::JSON(200, R"({"error":[],"result":)" + result + "}");
}

// The market price every quote reads: the coins' stop at 95 is crossed, the short's at 120 not.
class Feed final : public broker::TickerProvider {
 public:
  base::Result<double> GetTicker(const base::Context&, const std::string&) override { return 90.0; }
};

// The executor of the Kraken spot connection k-1 (margin on, 3x at most), built as start-up
// builds it: the twins' record of the connection's legs goes to every connector.
class KrakenSpotExecutors final : public poller::ExecutorFactory {
 public:
  KrakenSpotExecutors(std::string url, std::shared_ptr<store::TwinStore> twins)
      : url_(std::move(url)), twins_(std::move(twins)) {
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithVenueConstructor("kraken_spot", broker::kraken::CreateKrakenSpotConnector)});
  }
  base::Result<std::shared_ptr<exec::Executor>> For(const zelvor::ExecAgentConfig& row) override {
    auto k = std::make_shared<exec::KernelExecutor>();
    k->VenueID = row.BrokerType;
    k->Factory = factory_;
    k->Creds = std::make_shared<::zelvor::testing::FixedCreds>(
        broker::ConnectionConfig{.ConnectionID = row.ConnectionID,
                                 .BrokerType = row.BrokerType,
                                 .BaseURL = url_,
                                 .APIKey = "KSPOT-LEGS",
                                 .APISecret = std::string(kSecret),
                                 .MarginEnabled = true,
                                 .MaxLeverage = 3});
    k->OpenLegs = openLegsOf(twins_, row.ConnectionID);
    k->Ticker = std::make_shared<Feed>();
    k->Sleep = [](const base::Context&, base::Duration) -> base::Result<void> { return {}; };
    return std::shared_ptr<exec::Executor>(k);
  }

 private:
  std::string url_;
  std::shared_ptr<store::TwinStore> twins_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

// The long of coins (0.5, stop 95) and the margin short (0.2 at 3x, stop 120) booked under the
// given symbols; the market price of 90 crosses the coins' stop only.
void closeCoinsBesideAMarginShort(const std::string& coins, const std::string& margin) {
  base::LogCapture quiet;
  timeutil::SetClockForTest([] { return kNow; });
  // Put back however the test ends, so that no later test of the binary runs on this clock.
  struct ClockBack {
    ~ClockBack() { timeutil::ResetClockForTest(); }
  } clock_back;
  broker::kraken::resetKrakenSpotPrecisionCache();
  auto s = ::zelvor::testing::ScriptedServer::Start();
  ASSERT_TRUE(s) << s.error().Text();
  std::unique_ptr<::zelvor::testing::ScriptedServer> venue = std::move(*s);
  // The margin short, 0.2 at 3x; the coins are no position at the venue.
  venue->Route("POST", "/0/private/OpenPositions",
               ok(R"({"P-1":{"pair":"XXBTZUSD","type":"sell","vol":"0.2","vol_closed":"0",)"
                  R"("cost":"18","margin":"6","value":"18","net":"0"}})"));
  venue->Route("POST", "/0/private/Balance", ok(R"({"XXBT":"0.5","ZUSD":"1000"})"));
  venue->Route("POST", "/0/private/AddOrder",
               ok(R"({"descr":{"order":"sell 0.5 XBTUSD @ market"},"txid":["O-1"]})"));
  venue->Route("POST", "/0/private/QueryOrders",
               ok(R"({"O-1":{"status":"closed","vol":"0.5","vol_exec":"0.5","price":"90",)"
                  R"("descr":{"pair":"XBTUSD","type":"sell","ordertype":"market"}}})"));

  poller::Poller p;
  auto twins = std::make_shared<store::TwinStore>();
  auto config = std::make_shared<poller::FakeConfig>();
  config->rows = {{.AgentSlug = "alpha", .ConnectionID = "k-1", .BrokerType = "kraken_spot"}};
  p.Config = config;
  p.Twins = twins;
  p.TradeLog = std::make_shared<store::TradeLog>();
  p.Executors = std::make_shared<KrakenSpotExecutors>(venue->URL(), twins);
  p.LoadExecConfig(base::Background());
  auto leg = [](std::string symbol, std::string side, double qty, double stop, double leverage) {
    return store::Twin{.Slug = "alpha",
                       .Symbol = std::move(symbol),
                       .Side = std::move(side),
                       .EntryPrice = 100,
                       .Qty = qty,
                       .Stop = stop,
                       .OpenedAt = kNow,
                       .Origin = std::string(store::kOriginLocal),
                       .ConnectionID = "k-1",
                       .Leverage = leverage};
  };
  ASSERT_TRUE(twins->Open(coins, leg(coins, "long", 0.5, 95, 1)));
  ASSERT_TRUE(twins->Open(margin, leg(margin, "short", 0.2, 120, 3)));
  p.SetLocalProtection(true, protect::Config{}, "moderate");
  p.SetProtectionMode("basic", {});

  p.RunLocalProtection(base::Background());

  std::vector<::zelvor::testing::RecordedRequest> orders = venue->RequestsTo("/0/private/AddOrder");
  ASSERT_EQ(orders.size(), 1u);
  auto form = net::ParseQuery(orders[0].body);
  ASSERT_TRUE(form) << orders[0].body;
  EXPECT_EQ(form->Get("type"), "sell") << orders[0].body;
  EXPECT_EQ(form->Get("volume"), "0.5");
  EXPECT_FALSE(form->Has("leverage")) << "coins are sold as coins";
  std::vector<std::string> left;
  for (const store::Twin& t : twins->All()) left.push_back(t.Side);
  EXPECT_EQ(left, std::vector<std::string>{"short"}) << "the margin short stays open";
}

// The coins cross their stop and are sold as coins: a plain sell of the 0.5 held, without a
// leverage. (Before, both legs were handed the pair's highest leverage, 3: the coins' close was
// taken for a margin close, found the margin short, and bought 0.2 back -- closing the short
// instead, while the coins stayed held.) A leg booked under another spelling of the pair (by an
// older build: "XBT/USD") is a leg of the same pair: the short's record never speaks for the
// coins.
TEST(KrakenSpotLegs, CoinsBesideAMarginShortOfOnePairAreClosedAsCoins) {
  struct Case {
    std::string coins;  // the symbols the two legs are booked under
    std::string margin;
  };
  for (const Case& c : std::vector<Case>{{"BTCUSD", "BTCUSD"},
                                         {"BTCUSD", "XBT/USD"},
                                         {"XBT/USD", "BTCUSD"},
                                         {"xbtusd", "XBT/USD"}}) {
    SCOPED_TRACE(c.coins + " beside " + c.margin);
    closeCoinsBesideAMarginShort(c.coins, c.margin);
  }
}

}  // namespace kraken_spot_legs_test
}  // namespace zelvor::app
