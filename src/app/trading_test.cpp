/*
 * Exercises the path from one row of execution config to an object that can trade: the executor
 * picked for a connection, the tickers and option-chain sources behind it, the confidence
 * threshold, and a connection's equity. The tests share a fixture holding a vault, a paper
 * registry and a connector factory wired to that registry, so a fill made through an executor can
 * be read back from the registry. Vault records must be written before the executor or value is
 * asked for, because the choice depends on them. Results are checked by the concrete type built,
 * by pointer identity or by exact value.
 */
#include "app/trading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/equity.h"
#include "app/test_helpers.h"
#include "base/log.h"
#include "broker/sim/simulated.h"
#include "circuitbreaker/circuitbreaker.h"
#include "exec/kernel.h"
#include "exec/webhook.h"
#include "store/paper_registry.h"
#include "store/twin_store.h"
#include "testing/fake_connector.h"
#include "vault/credentials.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace trading_test {

const std::string kKey(32, 'k');

// GoogleTest builds a new fixture for each test, so vault entries and paper positions never carry
// over from one test to the next.
class TradingObjects : public ::testing::Test {
 protected:
  TradingObjects() {
    auto v = vault::Vault::Open(dir_.File("vault.bin"), kKey);
    EXPECT_TRUE(v) << v.error().Text();
    vault_ = *v;
    paper_ = store::NewPaperRegistry(dir_.path());
    // Marks every symbol at 100, the same price the paper order in the first test uses, so no
    // outside price feed is needed.
    paper_->SetMarkSource(
        [](const base::Context&, const std::string&) -> base::Result<double> { return 100.0; });
    // The provider comes from paper_, so the registry has to exist first. Connectors the factory
    // makes then trade the accounts that paper_->Get reads.
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
        {broker::WithPaperConnectorProvider(paper_->Provider()),
         broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
  }

  base::LogCapture quiet_;
  // Members are destroyed in reverse order, so the directory outlives the fixture's hold on the
  // vault and the registry that were opened in it.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<store::PaperRegistry> paper_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

TEST_F(TradingObjects, ExecutorsAreBuiltPerConnection) {
  // The two null arguments are the client and the shared chain cache, which the ticker test below
  // fills in.
  connExecutors executors(factory_, vault_, nullptr, nullptr);

  // A paper row is refused too when it names no connection, and the error gives the agent's slug
  // so the faulty row can be found.
  auto none = executors.For({.AgentSlug = "alpha", .BrokerType = "paper"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "execution-config entry for alpha has no connection id");

  // A connection that forwards to the user's webhook gets the webhook executor, whatever the
  // row's broker type says.
  vault::VenueCredentials hook;
  hook.WebhookURL = "https://hooks.example.com/trade";
  // Stored under the same id the row carries in ConnectionID, which is what links the row to the
  // webhook.
  ASSERT_TRUE(vault_->Set("hook-1", hook));
  auto forwarded =
      executors.For({.AgentSlug = "alpha", .ConnectionID = "hook-1", .BrokerType = "binance"});
  ASSERT_TRUE(forwarded) << forwarded.error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<exec::WebhookExecutor>(*forwarded), nullptr);

  // A paper connection trades the paper account.
  auto paper =
      executors.For({.AgentSlug = "alpha", .ConnectionID = "paper-1", .BrokerType = "paper"});
  ASSERT_TRUE(paper) << paper.error().Text();
  EXPECT_EQ((*paper)->Venue(), "paper");
  auto fill = (*paper)->Execute(
      base::Background(),
      exec::Order{.Symbol = "ETHUSDT", .Side = "long", .Quantity = 3, .Price = 100});
  ASSERT_TRUE(fill) << fill.error().Text();
  EXPECT_EQ(fill->Quantity, 3);
  // Reads the account from the fixture's registry, not from the executor: finding 3 under the
  // symbol and side key proves the fill landed in the shared account.
  EXPECT_EQ(paper_->Get("", false)->Snapshot().Positions.at("ETHUSDT|long").Quantity, 3);
}

// The executors hand every connector what the twins record of the connection's open legs: the
// leverage each was opened with and the venue's market each was dealt on; other connections'
// legs, and legs that record neither, add nothing.
TEST_F(TradingObjects, ExecutorsHandTheirConnectorsTheOpenLegsRecord) {
  auto twins = std::make_shared<store::TwinStore>();
  auto leg = [](std::string symbol, std::string connection, double leverage, std::string venue) {
    return store::Twin{.Slug = "alpha",
                       .Symbol = std::move(symbol),
                       .Side = "long",
                       .Qty = 1,
                       .ConnectionID = std::move(connection),
                       .Leverage = leverage,
                       .VenueSymbol = std::move(venue)};
  };
  // Three legs tell the rules apart: k-1 has one leg at leverage 4 and one at 0 with a venue
  // market, and the leg of k-2 must stay out altogether.
  ASSERT_TRUE(twins->Open("BTCUSD", leg("BTCUSD", "k-1", 4, "")));
  ASSERT_TRUE(twins->Open("AUDUSD", leg("AUDUSD", "k-1", 0, "CS.D.AUDUSD.MINI.IP")));
  ASSERT_TRUE(twins->Open("ETHUSD", leg("ETHUSD", "k-2", 3, "")));
  connExecutors executors(factory_, vault_, nullptr, nullptr, nullptr, twins);
  auto e =
      executors.For({.AgentSlug = "alpha", .ConnectionID = "k-1", .BrokerType = "kraken_spot"});
  ASSERT_TRUE(e) << e.error().Text();
  auto kernel = std::dynamic_pointer_cast<exec::KernelExecutor>(*e);
  // Checks both the cast and the callback, since calling an empty std::function throws.
  ASSERT_TRUE(kernel && kernel->OpenLegs);
  broker::ConnectionConfig cfg;
  kernel->OpenLegs(cfg, {}, exec::MarketNaming());
  // Compares the whole map, so an AUDUSD entry of 0 or the ETHUSD leverage of 3 from k-2 would
  // fail it.
  EXPECT_EQ(cfg.LegLeverageBySymbol, (std::map<std::string, double>{{"BTCUSD", 4}}));
  EXPECT_EQ(cfg.LegVenueSymbolBySymbol,
            (std::map<std::string, std::string>{{"AUDUSD", "CS.D.AUDUSD.MINI.IP"}}));
}

// A connection id that names one of the vault's own entries (the AI key, the session...) never
// reads that entry as the connection's: its fields are no venue's settings and no webhook.
TEST_F(TradingObjects, ReservedVaultEntriesAreNoConnection) {
  vault::VenueCredentials hook;
  hook.WebhookURL = "https://hooks.example.com/trade";
  connExecutors executors(factory_, vault_, nullptr, nullptr);
  // Walks the vault's own list, so a name added to the reserved entries is covered without
  // touching this test.
  for (std::string_view name : vault::kReservedEntries) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vault_->Set(name, hook));
    EXPECT_FALSE(vault::ConnectionEntry(vault_.get(), name).has_value());
    EXPECT_FALSE(webhookConnection(vault_.get(), std::string(name)));
    auto e = executors.For(
        {.AgentSlug = "alpha", .ConnectionID = std::string(name), .BrokerType = "binance"});
    // The row is still served, by an executor for its broker type; only the webhook reading is
    // ruled out.
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(std::dynamic_pointer_cast<exec::WebhookExecutor>(*e), nullptr);
  }
  // The same entry under a connection's own id is that connection's.
  ASSERT_TRUE(vault_->Set("hook-1", hook));
  // The control case: the same record is accepted here, so the refusals above come from the
  // entry's name and not from its contents.
  EXPECT_TRUE(vault::ConnectionEntry(vault_.get(), "hook-1").has_value());
  EXPECT_TRUE(webhookConnection(vault_.get(), "hook-1"));
}

TEST_F(TradingObjects, TickersAndSharedChainSources) {
  auto client = zelvor::NewClient("http://127.0.0.1:1");
  // A venue with a public book reads it; one without falls back to the cloud's price; without
  // a client there is none.
  auto book = tickerWithServerFallbackAt("binance", false, "", client);
  EXPECT_NE(std::dynamic_pointer_cast<exec::EstimatorTicker>(book), nullptr);
  auto paper = tickerWithServerFallbackAt("paper", false, "", client);
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<exec::EstimatorTicker>(paper), nullptr)
      << "the cloud's price, read straight or through the recording's price tape";
  EXPECT_EQ(tickerWithServerFallbackAt("paper", false, "", nullptr), nullptr);

  auto chains = std::make_shared<sharedChainCache>();
  connExecutors executors(factory_, vault_, client, chains);
  // Each call binds a newly made reader, so two calls can return the same source only if it comes
  // from the shared cache and not from the reader or the connection id.
  auto bound = [&](bool testnet, const std::string& id) {
    auto e = executors.For(
        {.AgentSlug = "opt", .ConnectionID = id, .BrokerType = "deribit", .IsTestnet = testnet});
    EXPECT_TRUE(e) << e.error().Text();
    auto k = std::dynamic_pointer_cast<exec::KernelExecutor>(*e);
    EXPECT_NE(k->Ticker, nullptr);
    auto reader = ::zelvor::testing::NewFakeConnector<broker::DeribitMarketReader>("deribit");
    return k->Chains->Bind(reader);
  };
  auto live = bound(false, "d1");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(bound(false, "d2"), live) << "two live Deribit connections share one source";
  EXPECT_NE(bound(true, "d3"), live) << "the test network has its own";
  // Without a cache the binder yields null, even when given a network's key.
  EXPECT_EQ(chainBinder(nullptr, "deribit:mainnet").Bind(nullptr), nullptr);
}

TEST_F(TradingObjects, MinConfidenceOfTheAIKey) {
  struct Case {
    std::string name;
    std::optional<double> stored;  // the AI key record's; none: no key
    std::string env;               // ZELVOR_LLM_MIN_CONFIDENCE
    double want;
  };
  for (const Case& c : std::vector<Case>{
           {"no key, no environment: the default", std::nullopt, "", 0.6},
           {"the key's own value", 0.7, "", 0.7},
           {"the key's value is kept within bounds", 0.99, "", 0.95},
           {"a key without a value: the default", 0.0, "", 0.6},
           {"the environment wins", 0.7, "0.5", 0.5},
       }) {
    // The cases share one vault, so the previous key is removed first; otherwise a case without a
    // key could read the last one's value. Clearing a vault that holds no key must succeed as
    // well, as the first case does.
    ASSERT_TRUE(vault_->ClearLLM());
    if (c.stored) {
      ASSERT_TRUE(vault_->SetLLM(
          {.Provider = "anthropic", .APIKey = "sk-test", .MinConfidence = *c.stored}));
    }
    const Config cfg = loadConfig(testing::MapEnv({{"ZELVOR_LLM_MIN_CONFIDENCE", c.env}}));
    EXPECT_DOUBLE_EQ(resolveMinConfidence(*vault_, cfg), c.want) << c.name;
  }
}

TEST_F(TradingObjects, EquityOfAConnection) {
  connEquity equity(factory_, vault_);
  auto paper =
      equity.Equity(base::Background(), {.ConnectionID = "paper-1", .BrokerType = "paper"});
  ASSERT_TRUE(paper) << paper.error().Text();
  // Nothing has traded in this fixture, so the account still has its starting balance. No
  // credentials were stored for paper-1 either, while the binance connection below is refused for
  // lacking them.
  EXPECT_EQ(*paper, store::kPaperStartBalance);

  auto missing =
      equity.Equity(base::Background(), {.ConnectionID = "nowhere", .BrokerType = "binance"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "credentials: no vaulted credentials for connection \"nowhere\"");
}

}  // namespace trading_test
}  // namespace zelvor::app
