// Adoption of a position the user states, checked against what the account holds, through the
// poller, a kernel executor and the real venue connectors (built by the factory's own rules) over
// loopback stand-ins of the venues: a Deribit option against the venue's position in the
// contract, spot holdings against the coin's balance, free and locked by resting orders alike (a
// holding whose stop rests at the venue is locked), and a Binance futures position, whose stop
// closes the whole position, against its size and the venue's lot minimum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "options/deribit_names.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "testing/fake_deribit.h"
#include "testing/fake_kucoin.h"
#include "testing/fixed_creds.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace venue_adopt_test {

using ::zelvor::testing::Answer;

constexpr std::string_view kConnection = "venue-1";

// The independent price feed: BTC at 100 in every quote currency.
class FixedTicker final : public broker::TickerProvider {
 public:
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    return 100.0;
  }
};

// A kernel executor of the connection, its connector built by the venue's own rule at base_url.
class VenueExecutors final : public poller::ExecutorFactory {
 public:
  explicit VenueExecutors(broker::ConnectionConfig cfg) : cfg_(std::move(cfg)) {
    std::vector<broker::FactoryOption> options{
        broker::WithVenueLoopbackOverride(),
        broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)};
    for (const VenueRule& rule : venueRules()) {
      options.push_back(broker::WithVenueConstructor(rule.type, rule.make));
    }
    factory_ = broker::NewConnectorFactory(nullptr, std::nullopt, nullptr, options);
  }
  base::Result<std::shared_ptr<exec::Executor>> For(const zelvor::ExecAgentConfig& row) override {
    auto k = std::make_shared<exec::KernelExecutor>();
    k->VenueID = row.BrokerType;
    k->Factory = factory_;
    k->Creds = std::make_shared<::zelvor::testing::FixedCreds>(cfg_);
    k->Ticker = std::make_shared<FixedTicker>();
    return std::shared_ptr<exec::Executor>(std::move(k));
  }

 private:
  broker::ConnectionConfig cfg_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

// A venue with the account as the case sets it up: its base URL, and what the test checks after
// an adoption went through.
struct Venue {
  std::string url;
  std::function<void()> adopted;  // checks of the venue after an adoption; may be empty
  std::shared_ptr<void> keep;     // the server
};

struct Case {
  std::string name;
  std::string broker;
  std::string symbol;  // as stated; "option" names the case's option contract
  double qty;
  std::function<Venue(const std::string& contract)> venue;
  std::string want;  // the refusal, "{contract}" standing for the option's name; empty: adopted
};

std::shared_ptr<::zelvor::testing::ScriptedServer> scripted() {
  auto s = ::zelvor::testing::ScriptedServer::Start();
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::shared_ptr<::zelvor::testing::ScriptedServer>(std::move(*s)) : nullptr;
}

// A spot account at a scripted venue that answers its balance read with body.
Venue spotAccount(std::string method, std::string path, std::string body) {
  auto s = scripted();
  s->Route(method, path, Answer::JSON(200, std::move(body)));
  return {.url = s->URL(), .keep = s};
}

std::string holdsLess(std::string_view broker, std::string_view symbol) {
  return base::Sprintf(
      "this account on %s holds 0.5 of the coin of %s, less than the 0.6 you stated, so it was "
      "NOT adopted -- state at most what the account holds",
      broker, symbol);
}

class VenueAdoption : public ::testing::Test {
 protected:
  void TearDown() override { timeutil::ResetClockForTest(); }

  base::Result<poller::AdoptResult> adopt(const Case& c, const Venue& v,
                                          const std::string& contract) {
    auto config = std::make_shared<poller::FakeConfig>();
    config->rows = {{.AgentSlug = "alpha",
                     .SubscriptionID = "sub-1",
                     .ConnectionID = std::string(kConnection),
                     .BrokerType = c.broker}};
    p_.Config = config;
    p_.Executors = std::make_shared<VenueExecutors>(broker::ConnectionConfig{
        .ConnectionID = std::string(kConnection),
        .BrokerType = c.broker,
        .BaseURL = v.url,
        .APIKey = c.broker == "deribit" ? "deribit-id" : "kc-key",
        .APISecret = c.broker == "deribit" ? "deribit-secret" : "a2Mtc2VjcmV0",
        .Passphrase = "kc-pass"});
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Reporter = reporter_;
    p_.LoadExecConfig(base::Background());
    const bool option = c.symbol == "option";
    return p_.AdoptPosition(base::Background(), {.Slug = "alpha",
                                                 .ConnectionID = std::string(kConnection),
                                                 .Symbol = option ? contract : c.symbol,
                                                 .Side = "long",
                                                 .Qty = c.qty,
                                                 .Entry = option ? 0.01 : 98.0,
                                                 .StopLoss = option ? 0.0 : 90.0});
  }

  base::LogCapture quiet_;
  poller::Poller p_;
  std::shared_ptr<poller::FakeReporter> reporter_ = std::make_shared<poller::FakeReporter>();
};

TEST_F(VenueAdoption, WhatTheAccountHoldsBoundsWhatIsAdopted) {
  // A Deribit account holding 0.3 of a call.
  auto deribit = [](const std::string& contract) {
    auto v = ::zelvor::testing::FakeDeribit::Start();
    EXPECT_TRUE(v) << v.error().Text();
    std::shared_ptr<::zelvor::testing::FakeDeribit> fake(std::move(*v));
    fake->SetInstrument({.name = contract});
    fake->SetTicker(contract, {.mark = 0.0133, .bid = 0.013, .ask = 0.0135, .index = 90000});
    fake->SetBookSummary("BTC", {{.instrument_name = contract, .mark_price = 0.0133}});
    fake->SetPosition(contract, 0.3, 0.01);
    return Venue{.url = fake->URL(), .keep = fake};
  };
  // A KuCoin cash account holding 0.5 BTC, 0.3 of it locked by a stop resting there.
  auto kucoin = [](const std::string&) {
    auto v = ::zelvor::testing::FakeKuCoinSpot::Start(
        {.key = "kc-key", .secret = "a2Mtc2VjcmV0", .passphrase = "kc-pass"});
    EXPECT_TRUE(v) << v.error().Text();
    std::shared_ptr<::zelvor::testing::FakeKuCoinSpot> fake(std::move(*v));
    fake->SetPrice("BTC-USDT", 100, 100);
    fake->SetBalance("BTC", 0.5, 0.2, 0.3);
    auto* seen = fake.get();
    return Venue{.url = fake->URL(),
                 .adopted =
                     [seen] {
                       ASSERT_EQ(seen->RestingStops().size(), 1u) << "the stop rests at the venue";
                       EXPECT_EQ(seen->RestingStops()[0].size, 0.5);
                       EXPECT_EQ(seen->RestingStops()[0].stop_price, "90");
                     },
                 .keep = fake};
  };
  // A Binance futures account holding 0.01 BTCUSDT bought by hand; the adopted stop sells stop_qty.
  auto binanceSelling = [](std::string stop_qty) {
    return [stop_qty](const std::string&) {
      auto v = ::zelvor::testing::FakeBinanceFutures::Start();
      EXPECT_TRUE(v) << v.error().Text();
      std::shared_ptr<::zelvor::testing::FakeBinanceFutures> fake(std::move(*v));
      auto by_hand =
          broker::binance::NewBinanceConnector("bn-key", "bn-secret", fake->URL(), false);
      EXPECT_TRUE(by_hand->PlaceOrder(
          base::Background(),
          {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01}));
      auto* seen = fake.get();
      return Venue{.url = fake->URL(),
                   .adopted =
                       [seen, stop_qty] {
                         ASSERT_EQ(seen->RestingAlgoOrders().size(), 1u);
                         EXPECT_EQ(seen->RestingAlgoOrders()[0].type, "STOP_MARKET");
                         EXPECT_EQ(seen->RestingAlgoOrders()[0].quantity, stop_qty);
                         EXPECT_EQ(seen->PositionAmt("BTCUSDT"), 0.01);
                       },
                   .keep = fake};
    };
  };
  auto binance = binanceSelling("0.010");
  // A Binance spot account holding 0.5 BTC.
  auto binance_spot = [](const std::string&) {
    auto v = ::zelvor::testing::FakeBinanceSpot::Start();
    EXPECT_TRUE(v) << v.error().Text();
    std::shared_ptr<::zelvor::testing::FakeBinanceSpot> fake(std::move(*v));
    fake->SetMark("BTCUSDT", 100);
    fake->SetFree("BTC", 0.5);
    auto* seen = fake.get();
    return Venue{.url = fake->URL(),
                 .adopted =
                     [seen] {
                       ASSERT_EQ(seen->RestingStops().size(), 1u) << "the stop rests at the venue";
                       EXPECT_EQ(seen->RestingStops()[0].symbol, "BTCUSDT");
                       EXPECT_EQ(seen->RestingStops()[0].quantity, 0.5);
                     },
                 .keep = fake};
  };
  const std::vector<Case> cases = {
      {"a Deribit option the account holds", "deribit", "option", 0.3, deribit, ""},
      {"a Binance futures position whole", "binance", "BTCUSDT", 0.01, binance, ""},
      // Its stop is sized to the twin: it sells the 0.005 adopted, never the rest.
      {"part of a Binance futures position", "binance", "BTCUSDT", 0.005, binanceSelling("0.005"),
       ""},
      {"a size less than any venue trades", "binance", "BTCUSDT", 1e-300, binance,
       "a quantity of 1e-300 is less than any venue trades, so nothing was adopted -- state the "
       "size the venue shows"},
      {"Binance spot coins in lower case", "binance_spot", "btcusdt", 0.5, binance_spot, ""},
      {"Binance spot coins below the lot minimum", "binance_spot", "BTCUSDT", 0.000001,
       binance_spot,
       "binance_spot trades BTCUSDT in quantities of at least 1e-05, and 1e-06 could never be "
       "closed or given a stop there, so it was NOT adopted"},
      {"more of a Deribit option than the account holds", "deribit", "option", 1e308, deribit,
       "deribit holds 0.3 of this long {contract} position, less than the 1e+308 you stated, so "
       "it was "
       "NOT adopted -- state at most what the venue holds"},
      {"KuCoin spot coins, free and locked", "kucoin_spot", "BTCUSDT", 0.5, kucoin, ""},
      {"more KuCoin spot coins than held", "kucoin_spot", "BTCUSDT", 0.6, kucoin,
       holdsLess("kucoin_spot", "BTCUSDT")},
      {"Kraken spot coins under the venue's own asset code", "kraken_spot", "BTCUSD", 0.6,
       [](const std::string&) {
         return spotAccount("POST", "/0/private/Balance",
                            R"({"error":[],"result":{"XXBT":"0.5","ZUSD":"1000","XETH":"3"}})");
       },
       holdsLess("kraken_spot", "BTCUSD")},
      {"Binance spot coins locked by a stop", "binance_spot", "BTCUSDT", 0.6,
       [](const std::string&) {
         return spotAccount("GET", "/api/v3/account",
                            R"({"balances":[{"asset":"BTC","free":"0","locked":"0.5"},)"
                            R"({"asset":"USDT","free":"100","locked":"0"}]})");
       },
       holdsLess("binance_spot", "BTCUSDT")},
      {"MEXC spot coins partly locked", "mexc_spot", "BTCUSDT", 0.6,
       [](const std::string&) {
         return spotAccount("GET", "/api/v3/account",
                            R"({"balances":[{"asset":"BTC","free":"0.1","locked":"0.4"}]})");
       },
       holdsLess("mexc_spot", "BTCUSDT")},
      {"OKX spot coins frozen by an order", "okx_spot", "BTCUSDT", 0.6,
       [](const std::string&) {
         return spotAccount(
             "GET", "/api/v5/account/balance",
             R"({"code":"0","msg":"","data":[{"details":[{"ccy":"BTC","availBal":"0",)"
             R"("frozenBal":"0.5"}]}]})");
       },
       holdsLess("okx_spot", "BTCUSDT")},
  };
  auto name =
      options::BuildDeribitOptionName("BTC", timeutil::Now().AddDate(0, 0, 30), 90000, true);
  ASSERT_TRUE(name) << name.error().Text();
  const std::string contract = *name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Venue v = c.venue(contract);
    auto got = adopt(c, v, contract);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      EXPECT_EQ(p_.Twins->Count(), 1u);
      if (c.symbol != "option" && p_.Twins->Count() == 1u) {
        EXPECT_EQ(p_.Twins->All().at(0).Symbol, base::ToUpper(c.symbol)) << "as the venue names it";
      }
      if (got && v.adopted) v.adopted();
      continue;
    }
    if (got) {
      ADD_FAILURE() << "adopted";
      continue;
    }
    std::string want = c.want;
    if (std::size_t at = want.find("{contract}"); at != std::string::npos) {
      want.replace(at, std::string_view("{contract}").size(), contract);
    }
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_EQ(p_.Twins->Count(), 0u);
  }
}

}  // namespace venue_adopt_test
}  // namespace zelvor::app
