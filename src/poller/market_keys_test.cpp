// What the poller keeps of a leg belongs to that leg: its connection, its market and its side.
// Two agents trade BTCUSDT long, each on a connection (an exchange account) of its own, through
// the poller, kernel executors and the real Binance connectors over loopback stand-ins of the
// venue: closing one leg closes its own trade-log row, and a close the protection pass gave up on
// for one leg holds back no close of the other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/factory.h"
#include "exec/kernel.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "protect/basic_rules.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace market_keys_test {

using ::testing::Contains;
using ::testing::HasSubstr;

const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z

// Kernel executors of the Binance connections c1 and c2, each over its own venue, with an
// independent price feed per connection that the test sets.
class ConnectionVenues final : public ExecutorFactory {
 public:
  ConnectionVenues() {
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithVenueConstructor("binance", broker::binance::CreateBinanceConnector),
         broker::WithVenueConstructor("binance_spot",
                                      broker::binance::CreateBinanceSpotConnector)});
  }
  base::Result<std::shared_ptr<exec::Executor>> For(const zelvor::ExecAgentConfig& row) override {
    class Creds final : public broker::CredentialSource {
     public:
      Creds(std::string connection, std::string url)
          : connection_(std::move(connection)), url_(std::move(url)) {}
      base::Result<broker::ConnectionConfig> ConnectionConfigFor(
          const base::Context&, const std::string& venue) override {
        return broker::ConnectionConfig{.ConnectionID = connection_,
                                        .BrokerType = venue,
                                        .BaseURL = url_,
                                        .APIKey = "bn-key",
                                        .APISecret = "bn-secret"};
      }

     private:
      std::string connection_;
      std::string url_;
    };
    class Feed final : public broker::TickerProvider {
     public:
      Feed(ConnectionVenues* venues, std::string connection)
          : venues_(venues), connection_(std::move(connection)) {}
      base::Result<double> GetTicker(const base::Context&, const std::string&) override {
        return venues_->price(connection_);
      }

     private:
      ConnectionVenues* venues_;
      std::string connection_;
    };
    auto k = std::make_shared<exec::KernelExecutor>();
    k->VenueID = row.BrokerType;
    k->Factory = factory_;
    k->Creds = std::make_shared<Creds>(row.ConnectionID, urls.at(row.ConnectionID));
    k->Sleep = [](const base::Context&, base::Duration) -> base::Result<void> { return {}; };
    k->Ticker = std::make_shared<Feed>(this, row.ConnectionID);
    return std::shared_ptr<exec::Executor>(k);
  }

  void setPrice(const std::string& connection, double price) {
    std::lock_guard lock(mu_);
    prices_[connection] = price;
  }
  double price(const std::string& connection) {
    std::lock_guard lock(mu_);
    return prices_[connection];
  }

  std::map<std::string, std::string> urls;  // by connection

 private:
  std::shared_ptr<broker::ConnectorFactory> factory_;
  std::mutex mu_;
  std::map<std::string, double> prices_;
};

class MarketKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kNow; });
    p_.Config = config_;
    p_.Executors = venues_;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // Agents alpha on c1 and beta on c2, both on broker.
  void connect(const std::string& broker) {
    config_->rows = {{.AgentSlug = "alpha", .ConnectionID = "c1", .BrokerType = broker},
                     {.AgentSlug = "beta", .ConnectionID = "c2", .BrokerType = broker}};
    p_.LoadExecConfig(base::Background());
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  base::LogCapture quiet_;
  Poller p_;
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<ConnectionVenues> venues_ = std::make_shared<ConnectionVenues>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each connection's leg of BTCUSDT long has a trade-log row of its own: closing alpha's leg on c1
// closes alpha's row, not beta's newer row of the same market and side on c2.
TEST_F(MarketKeys, ALegClosesItsOwnConnectionsTradeRow) {
  std::vector<std::unique_ptr<testing::FakeBinanceFutures>> fakes;
  for (const char* connection : {"c1", "c2"}) {
    auto v = testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    (*v)->SetClock([] { return timeutil::Now(); });
    (*v)->SetMark("BTCUSDT", 101.5);
    venues_->urls[connection] = (*v)->URL();
    venues_->setPrice(connection, 101.5);
    fakes.push_back(std::move(*v));
  }
  broker::binance::resetBinancePriceFilterCache();
  connect("binance");
  for (const char* slug : {"alpha", "beta"}) {
    auto entered = p_.ManualEntry(base::Background(), slug, "BTCUSDT", "long", 0.01, std::nullopt,
                                  std::nullopt, {}, {});
    ASSERT_TRUE(entered) << slug << ": " << entered.error().Text();
  }
  ASSERT_EQ(p_.Twins->Count(), 2u);

  auto closed = p_.ManualClose(base::Background(), "c1", "BTCUSDT", 100);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(fakes[0]->PositionAmt("BTCUSDT"), 0) << "alpha's leg is closed on c1";
  EXPECT_EQ(fakes[1]->PositionAmt("BTCUSDT"), 0.01) << "beta's leg stays open on c2";

  std::map<std::string, store::TradeEntry> rows;
  for (const store::TradeEntry& row : p_.TradeLog->Recent(0)) rows[row.Slug] = row;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["alpha"].ConnectionID, "c1");
  EXPECT_TRUE(rows["alpha"].ClosedAt.has_value()) << "the closed leg's row is closed";
  EXPECT_EQ(rows["beta"].ConnectionID, "c2");
  EXPECT_FALSE(rows["beta"].ClosedAt.has_value()) << "the open leg's row stays open";
}

// Both connections hold 0.01 BTC on a Binance spot account (coins: the venue cannot show the
// holding as a position), each adopted with its stop at the venue. c1's venue refuses orders, so
// the protection pass's closes of c1's leg fail twice and are held back for the user. Beta's leg
// on c2, of the same market and side, is still closed when its own stop level is crossed.
TEST_F(MarketKeys, ACloseGivenUpOnOneConnectionHoldsBackNoOtherConnectionsLeg) {
  std::vector<std::unique_ptr<testing::FakeBinanceSpot>> fakes;
  for (const char* connection : {"c1", "c2"}) {
    auto v = testing::FakeBinanceSpot::Start();
    ASSERT_TRUE(v) << v.error().Text();
    (*v)->SetMark("BTCUSDT", 100);
    (*v)->SetFree("BTC", 0.01);
    (*v)->SetFree("USDT", 1000);
    venues_->urls[connection] = (*v)->URL();
    venues_->setPrice(connection, 100);
    fakes.push_back(std::move(*v));
  }
  connect("binance_spot");
  for (const auto& [slug, connection] : {std::pair{"alpha", "c1"}, std::pair{"beta", "c2"}}) {
    auto adopted = p_.AdoptPosition(base::Background(), {.Slug = slug,
                                                         .ConnectionID = connection,
                                                         .Symbol = "BTCUSDT",
                                                         .Side = "long",
                                                         .Qty = 0.01,
                                                         .Entry = 100,
                                                         .StopLoss = 95});
    ASSERT_TRUE(adopted) << slug << ": " << adopted.error().Text();
  }
  p_.SetLocalProtection(true, protect::Config{}, "moderate");
  p_.SetProtectionMode("basic", {});

  // c1's leg crosses its stop while its venue refuses every order: two closes fail, then it is
  // held back.
  venues_->setPrice("c1", 90);
  fakes[0]->Server().Route(
      "POST", "/api/v3/order",
      testing::Answer::JSON(
          400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"));
  for (int pass = 0; pass < 3; ++pass) p_.RunLocalProtection(base::Background());
  EXPECT_THAT(lines(),
              Contains(HasSubstr("this CLOSE did not go through and was not tried again")));
  ASSERT_EQ(p_.Twins->Count(), 2u);

  // Beta's leg crosses its stop on c2: it is closed there.
  venues_->setPrice("c2", 90);
  fakes[1]->SetMark("BTCUSDT", 90);
  p_.RunLocalProtection(base::Background());
  std::vector<std::string> left;
  for (const store::Twin& t : p_.Twins->All()) left.push_back(t.Slug + "@" + t.ConnectionID);
  EXPECT_EQ(left, std::vector<std::string>{"alpha@c1"}) << "beta's leg on c2 is closed";
  EXPECT_EQ(fakes[1]->Wallet("BTC").free, 0) << "its coins were sold";
}

}  // namespace market_keys_test
}  // namespace zelvor::poller
