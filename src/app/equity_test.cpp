/*
 * Checks how balance and position reads become account entries and totals, and how the equity
 * reporter turns an execution configuration into posts. The summary tests are pure: they pass in
 * hand-made records and compare fields or the exact JSON text. The reporter tests run against a
 * loopback cloud that serves the configuration and records requests, while a real vault and
 * connector factory lead to fake connectors that the test still holds. Each of them first
 * registers venues and sets the rows, then runs a pass, then reads back posts, call counts and log
 * lines. The last two tests cover the thread side: a loop driven by hand-fired ticks, and the
 * stop, move and join behaviour of its owner.
 */
#include "app/equity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/test_helpers.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/sim/simulated.h"
#include "circuitbreaker/circuitbreaker.h"
#include "store/paper_registry.h"
#include "testing/fake_cloud.h"
#include "testing/fake_connector.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace equity_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;
using ::zelvor::testing::FakeConnector;
namespace json = base::json;

// Serves both as the read time handed to the pure builders and as the fixed clock of the reporter
// tests, so the timestamps in the expected JSON below have to match it.
const base::Time kEquityNow = base::Time::Date(2026, 3, 4, 5, 6, 7);

// A value that cannot be marshalled records a non-fatal failure and yields an empty string, so the
// caller's comparison fails as well instead of dereferencing an error.
std::string eqJSON(const auto& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// ---- The account summary ----

TEST(ExchangeAccountTest, LabelNamesTheAgentTheVenueAndTheNetwork) {
  struct Case {
    std::string agent, broker;
    bool testnet;
    std::string want;
  };
  // The first letter of the venue is upper-cased and the rest is left alone, so "kraken" becomes
  // "Kraken" and "1inch", which starts with a digit, stays as it is. An empty venue reads
  // "exchange" in lower case, and an empty agent name still leaves the " - " separator in front.
  const Case cases[] = {
      {"", "kraken", true, " - Kraken (TESTNET)"},
      {"Momentum", "binance", false, "Momentum - Binance (LIVE)"},
      {"Momentum", "Bybit", false, "Momentum - Bybit (LIVE)"},
      {"Momentum", "", false, "Momentum - exchange (LIVE)"},
      {"Momentum", "1inch", true, "Momentum - 1inch (TESTNET)"},
  };
  for (const Case& c : cases) {
    zelvor::ExecAgentConfig row{
        .AgentName = c.agent, .BrokerType = c.broker, .IsTestnet = c.testnet};
    EXPECT_EQ(buildExchangeAccount(row, std::nullopt, {}, {}, {}, kEquityNow).Label, c.want)
        << c.broker;
  }
}

TEST(ExchangeAccountTest, CopiesTheAccountAndTheReadFailures) {
  zelvor::ExecAgentConfig row{
      .AgentSlug = "alpha", .AgentName = "Alpha", .ConnectionID = "conn-1", .BrokerType = "bybit"};
  // No equity is given here; the entry derives it as 1000 + 25 = 1025, the wallet balance plus the
  // open result. The available 700 appears twice in the JSON, as available and as
  // margin_available.
  broker::AccountInfo info{.Currency = "USDT",
                           .TotalBalance = 1000,
                           .AvailableBalance = 700,
                           .UnrealizedPnL = 25,
                           .MarginUsed = 300,
                           .MaxLeverage = 100};
  // Only the positions read fails, so the account numbers must survive next to positions_err, and
  // the JSON has no key for the balance error that did not happen.
  ExchangeAccount e =
      buildExchangeAccount(row, info, {}, {}, base::NewError("positions: timeout"), kEquityNow);
  EXPECT_EQ(eqJSON(e),
            R"j({"connection_id":"conn-1","agent_slug":"alpha","label":"Alpha - Bybit (LIVE)",)j"
            R"("broker_type":"bybit","is_testnet":false,"currency":"USDT","equity":1025,)"
            R"("wallet_balance":1000,"available":700,"margin_used":300,"margin_available":700,)"
            R"("unrealized_pnl":25,"venue_max_leverage":100,"positions":[],)"
            R"("synced_at":"2026-03-04T05:06:07Z","positions_err":"positions: timeout"})");

  // Without account information the numbers stay 0 and the failure is kept.
  ExchangeAccount failed =
      buildExchangeAccount(row, std::nullopt, base::NewError("401"),
                           {broker::Position{.Symbol = "BTCUSDT"}}, {}, kEquityNow);
  EXPECT_EQ(failed.BalanceErr, "401");
  EXPECT_EQ(failed.Equity, 0);
  EXPECT_EQ(failed.Currency, "");
  // The two reads are independent: a failed account read does not drop positions that were read
  // successfully.
  ASSERT_EQ(failed.Positions.size(), 1u);
  EXPECT_FALSE(failed.Positions[0].NoLiveMark);
}

TEST(ExchangeAccountTest, HydraPositionsHaveNoLiveMarkWhateverTheCase) {
  // The venue type is compared without regard to case here, unlike in the reporter, which wants
  // the exact spelling.
  for (const char* type : {"hydra", "Hydra", "HYDRA"}) {
    ExchangeAccount e =
        buildExchangeAccount({.BrokerType = type}, std::nullopt, {},
                             {broker::Position{.Symbol = "EURUSD"}}, {}, kEquityNow);
    ASSERT_EQ(e.Positions.size(), 1u);
    EXPECT_TRUE(e.Positions[0].NoLiveMark) << type;
  }
}

TEST(AccountPositionTest, PercentagesAndOptionalFields) {
  struct Case {
    double qty, entry, mark, liq, upnl;
    double wantPnlPct, wantLiqPct;
  };
  // Both results are percentages, not fractions. In the first row the notional is |-2| * 100 =
  // 200, so a loss of 10 gives -5. The liquidation distance is measured from the mark and has no
  // sign: |80 - 100| / 100 gives 20 and |125 - 100| / 100 gives 25. A zero divisor or a missing
  // liquidation price yields 0.
  const Case cases[] = {
      {-2, 100, 100, 0, -10, -5, 0},  // a short's notional is counted positive
      {-2, 0, 100, 0, -10, 0, 0},     // no entry price: no percentage
      {1, 200, 100, 80, 0, 0, 20},    // 20 below a mark of 100
      {1, 200, 100, 125, 0, 0, 25},   // 25 above
      {1, 200, 0, 80, 0, 0, 0},       // no mark
  };
  for (const Case& c : cases) {
    broker::Position p{.Symbol = "BTCUSDT",
                       .Side = "short",
                       .Quantity = c.qty,
                       .EntryPrice = c.entry,
                       .MarkPrice = c.mark,
                       .UnrealizedPnL = c.upnl,
                       .LiquidationPrice = c.liq};
    accountPosition a = toAccountPosition(p, false);
    EXPECT_DOUBLE_EQ(a.UnrealizedPnlPct, c.wantPnlPct) << c.qty << " " << c.entry;
    EXPECT_DOUBLE_EQ(a.LiqDistancePct, c.wantLiqPct) << c.mark << " " << c.liq;
  }

  // With nothing optional set, the position id, the opening time and the price unit are left out
  // of the JSON altogether, while zero numbers and the empty margin mode are still written.
  broker::Position plain{.Symbol = "ETHUSDT", .Side = "long", .Quantity = 2, .EntryPrice = 100};
  EXPECT_EQ(eqJSON(toAccountPosition(plain, false)),
            R"({"symbol":"ETHUSDT","side":"long","qty":2,"entry":100,"mark":0,"liq":0,)"
            R"("leverage_current":0,"margin_mode":"","unrealized_pnl":0,"unrealized_pnl_pct":0,)"
            R"("liq_distance_pct":0,"no_live_mark":false})");

  // The counterpart with the optional fields present. The option is priced in coin, which the
  // entry states as price_unit so that 0.05 is not read as dollars. It has a mark but no
  // liquidation price, so the distance stays 0.
  broker::Position option{.Symbol = "BTC-27DEC24-50000-C",
                          .Side = "long",
                          .Quantity = 1,
                          .EntryPrice = 0.05,
                          .MarkPrice = 0.06,
                          .Leverage = 1,
                          .MarginMode = "cross",
                          .OpenedAt = kEquityNow,
                          .ExchangePositionID = "pos-9"};
  accountPosition a = toAccountPosition(option, true);
  EXPECT_EQ(a.PriceUnit, "coin");
  EXPECT_EQ(eqJSON(a),
            R"({"symbol":"BTC-27DEC24-50000-C","side":"long","qty":1,"entry":0.05,"mark":0.06,)"
            R"("liq":0,"leverage_current":1,"margin_mode":"cross","unrealized_pnl":0,)"
            R"("unrealized_pnl_pct":0,"liq_distance_pct":0,"no_live_mark":true,)"
            R"("exchange_position_id":"pos-9","opened_at":"2026-03-04T05:06:07Z",)"
            R"("price_unit":"coin"})");
}

TEST(AccountSummaryTest, USDFamily) {
  // Covers the trimming and the upper-casing: blanks alone count as an empty currency, and " USDC
  // " and "usdt" are accepted.
  for (const char* c : {"", "  ", "USD", "usdt", " USDC ", "USDD", "BUSD", "TUSD"}) {
    EXPECT_TRUE(isUSDFamily(c)) << "[" << c << "]";
  }
  // "USDX" shows that a USD prefix is not enough, and "US D" that only outer blanks are trimmed.
  for (const char* c : {"EUR", "BTC", "USDX", "US D"}) EXPECT_FALSE(isUSDFamily(c)) << c;
}

TEST(AccountSummaryTest, TotalsCountEveryEntryAndSumOnlyUSDAccounts) {
  // Builds a position with just the two fields that decide the closest liquidation.
  auto pos = [](double liqPct, bool noLiveMark) {
    return accountPosition{.LiqDistancePct = liqPct, .NoLiveMark = noLiveMark};
  };
  // Each entry isolates one rule of the totals, and the figures differ enough that a wrongly
  // included entry shows up in a sum.
  std::vector<ExchangeAccount> entries = {
      // Live, summed, with the closest liquidation among live marks.
      {.ConnectionID = "a",
       .Currency = "USDT",
       .Equity = 1000,
       .UnrealizedPnl = 10,
       .Positions = {pos(12, false), pos(0, false)}},
      // Live, empty currency: summed.
      {.ConnectionID = "b",
       .Currency = "",
       .Equity = 500,
       .UnrealizedPnl = -5,
       .Positions = {pos(30, false)}},
      // Live, EUR: counted, not summed; its positions still compete.
      {.ConnectionID = "c",
       .Currency = "EUR",
       .Equity = 700,
       .UnrealizedPnl = 7,
       .Positions = {pos(9, false)}},
      // Live, partial equity: not summed.
      {.ConnectionID = "d", .Currency = "USDT", .Equity = 300, .EquityPartial = true},
      // Hydra: no live mark, never the closest.
      {.ConnectionID = "e",
       .Currency = "USD",
       .Equity = 100,
       .Positions = {pos(1, true)},
       .BalanceErr = "balance down"},
      // Testnet: summed apart; its positions are not looked at.
      {.ConnectionID = "f",
       .IsTestnet = true,
       .Currency = "USDT",
       .Equity = 50,
       .UnrealizedPnl = 4,
       .Positions = {pos(0.5, false)},
       .PositionsErr = "timeout"},
      {.ConnectionID = "g", .IsTestnet = true, .Currency = "BTC", .Equity = 2},
  };
  // The function takes the vector by value, so this call copies it and entries can still be
  // compared with the result below.
  AccountSummary s = buildAccountSummary(entries, kEquityNow);
  const AccountAggregate& a = s.Aggregate;
  EXPECT_EQ(a.Currency, "USD");
  // a, b and e add up to 1600. The EUR account c and the partial account d are left out, while e
  // counts despite its balance error, because an error alone does not exclude an entry.
  EXPECT_DOUBLE_EQ(a.LiveEquity, 1000 + 500 + 100);
  EXPECT_DOUBLE_EQ(a.LiveUnrealizedPnl, 10 - 5);
  // Only f: the BTC account g is on a testnet too, but its 2 is not a dollar amount. The open
  // result of f, 4, goes into neither total.
  EXPECT_DOUBLE_EQ(a.TestnetEquity, 50);
  EXPECT_EQ(a.ExchangeCount, 7);
  EXPECT_EQ(a.LiveCount, 5);
  EXPECT_EQ(a.TestnetCount, 2);
  // e failed on its balance and f on its positions; either kind marks the entry as an error, on
  // live and testnet connections alike.
  EXPECT_EQ(a.ErrorCount, 2);
  // The candidates are 12, 30 and 9. The 0 on a means that no distance is known, the 1 on e has no
  // live mark, and the 0.5 on f belongs to a testnet, so 9 wins even though its EUR account is not
  // summed.
  EXPECT_DOUBLE_EQ(a.ClosestLiqPct, 9);
  EXPECT_EQ(s.UpdatedAt, kEquityNow);
  EXPECT_FALSE(s.Stale);
  ASSERT_EQ(s.Exchanges.size(), entries.size());
  // The entries keep the order in which they were passed in.
  EXPECT_EQ(s.Exchanges[6].ConnectionID, "g");

  // Only a Hydra position: nothing is closest.
  AccountSummary hydra =
      buildAccountSummary({{.ConnectionID = "h", .Positions = {pos(3, true)}}}, kEquityNow);
  // 0 stands for no known distance, the same meaning it has on a single position.
  EXPECT_EQ(hydra.Aggregate.ClosestLiqPct, 0);
}

TEST(AccountSummaryTest, JSONOfAnEmptySummary) {
  EXPECT_EQ(eqJSON(buildAccountSummary({}, kEquityNow)),
            R"({"exchanges":[],"aggregate":{"currency":"USD","live_equity":0,)"
            R"("live_unrealized_pnl":0,"testnet_equity":0,"exchange_count":0,"live_count":0,)"
            R"("testnet_count":0,"error_count":0,"closest_liq_pct":0},)"
            R"("updated_at":"2026-03-04T05:06:07Z","stale":false})");
}

// ---- The equity reporter against the loopback cloud ----

// Venue connections served by fake connectors through a real factory and vault.
class EquityReporterTest : public ::testing::Test {
 protected:
  EquityReporterTest() {
    // The clock override is process-wide, so it fixes the as_of of every reading posted by this
    // fixture until the destructor resets it.
    timeutil::SetClockForTest([] { return kEquityNow; });
    auto c = FakeCloud::Start();
    EXPECT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    client_ = zelvor::NewClient(cloud_->URL());
    const auto tokens = cloud_->IssueTokens();
    client_->SetTokens(tokens.access, tokens.refresh);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v) << v.error().Text();
    vault_ = *v;
    paper_ = store::NewPaperRegistry(dir_.path());
    // Every symbol is priced at 100, so a paper connector would need no outside price source.
    paper_->SetMarkSource(
        [](const base::Context&, const std::string&) -> base::Result<double> { return 100.0; });
    std::vector<broker::FactoryOption> options = {
        broker::WithPaperConnectorProvider(paper_->Provider()),
        broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)};
    // bybit_spot gets a constructor as well, although the reporter must skip it: if it were asked
    // for by mistake, a fake would answer and its call count would show it.
    for (const char* type : {"binance", "bybit", "bybit_spot", "kraken", "okx"}) {
      options.push_back(broker::WithVenueConstructor(
          type,
          [this](const broker::ConnectorFactory&,
                 const broker::ConnectionConfig& cfg) -> base::Result<broker::ConnectorPtr> {
            // The loop test builds connectors on the loop's thread, hence the lock. The venue is
            // looked up by connection id alone, so the type only selects this constructor.
            std::lock_guard lock(mu_);
            auto it = venues_.find(cfg.ConnectionID);
            if (it == venues_.end()) return base::Unexpected(base::NewError("no such venue"));
            return broker::ConnectorPtr(it->second);
          }));
    }
    factory_ = broker::NewConnectorFactory(nullptr, std::nullopt,
                                           circuitbreaker::NewVenueRegistry(), options);
  }
  ~EquityReporterTest() override { timeutil::ResetClockForTest(); }

  // A connection with credentials in the vault, served by a fake with this balance.
  std::shared_ptr<FakeConnector> addVenue(const std::string& id, const std::string& type,
                                          broker::AccountBalance balance) {
    // All three credential fields are filled because incomplete credentials make the factory hand
    // out a simulator instead of the venue's own connector.
    vault::VenueCredentials creds;
    creds.APIKey = "key";
    creds.APISecret = "secret";
    creds.Passphrase = "phrase";
    EXPECT_TRUE(vault_->Set(id, creds));
    auto fake = std::make_shared<FakeConnector>(type);
    fake->Script().GetBalance.SetDefault(balance);
    // The map and the caller share the same fake, so a test can change its script or read its call
    // counts after registering it.
    std::lock_guard lock(mu_);
    venues_[id] = fake;
    return fake;
  }
  void setRows(const std::vector<zelvor::ExecAgentConfig>& rows) {
    // The rows travel as JSON through the loopback cloud, so the client's decoding of the
    // configuration is exercised too. A fatal assertion here leaves only this helper, not the
    // calling test.
    auto value = json::ToValue(rows);
    ASSERT_TRUE(value) << value.error().Text();
    cloud_->SetExecutionConfig(*value);
  }
  std::vector<std::string> equityPosts(const std::string& id) const {
    return cloud_->Received("POST", "/api/v1/prop-firm/connections/" + id + "/equity");
  }
  // Counts requests under the whole prefix whatever the connection, which exposes a post for an id
  // that no test asks about by name.
  std::size_t allEquityPosts() const {
    std::size_t n = 0;
    for (const auto& r : cloud_->Requests()) {
      if (r.path.starts_with("/api/v1/prop-firm/")) ++n;
    }
    return n;
  }
  // The reporter's own lines.
  std::vector<std::string> reporterLines() const {
    // Other components log into the same capture, so the reporter's lines are picked out by their
    // two prefixes.
    std::vector<std::string> out;
    for (const std::string& l : logs_.Lines()) {
      if (l.starts_with("equity report") || l.starts_with("reporting ")) out.push_back(l);
    }
    return out;
  }
  // Each call creates a new reporter over the same shared parts, so anything remembered from one
  // pass to the next must live outside the reporter.
  equityReporter reporter() { return equityReporter(factory_, vault_, client_); }

  // Members are destroyed in reverse order, so the log capture and the temporary directory,
  // declared first, outlast the vault and the registry that were opened in that directory.
  base::LogCapture logs_;
  testing::TempDir dir_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<zelvor::Client> client_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<store::PaperRegistry> paper_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
  std::mutex mu_;  // guards venues_
  std::map<std::string, std::shared_ptr<FakeConnector>> venues_;
};

// The two balances differ only in their shape. With 1000 in total and 50 open, this one is
// reported as balance 1000 - 50 = 950 and equity 1000, the plain one as balance 1000 and equity
// 1000 + 50 = 1050.
const broker::AccountBalance kMarked{
    .Currency = "USDT", .TotalBalance = 1000, .Shape = "mark_to_market", .UnrealizedPnL = 50};
const broker::AccountBalance kPlain{.Currency = "USDT", .TotalBalance = 1000, .UnrealizedPnL = 50};

TEST_F(EquityReporterTest, ReportsEachCryptoConnectionOnce) {
  addVenue("conn-b", "binance", kMarked);
  auto kraken = addVenue("conn-k", "kraken", kPlain);
  auto capital = addVenue("conn-cap", "binance", kPlain);
  auto spot = addVenue("conn-spot", "bybit_spot", kPlain);
  auto hooked = addVenue("conn-hook", "binance", kPlain);
  vault::VenueCredentials hook;
  // The fake for conn-hook stays registered while its vault entry now forwards to a webhook, so a
  // balance read by mistake would be counted.
  hook.WebhookURL = "https://hooks.example.com/x";
  ASSERT_TRUE(vault_->Set("conn-hook", hook));
  setRows({
      {.AgentSlug = "a", .ConnectionID = "conn-b", .BrokerType = "binance"},
      {.AgentSlug = "b", .ConnectionID = "conn-b", .BrokerType = "binance"},  // same connection
      {.AgentSlug = "c", .ConnectionID = "", .BrokerType = "binance"},
      {.AgentSlug = "d", .ConnectionID = "conn-cap", .BrokerType = "Binance"},  // not exact
      {.AgentSlug = "e", .ConnectionID = "conn-spot", .BrokerType = "bybit_spot"},
      {.AgentSlug = "f", .ConnectionID = "conn-hook", .BrokerType = "binance"},
      {.AgentSlug = "g", .ConnectionID = "conn-paper", .BrokerType = "paper"},
      {.AgentSlug = "h", .ConnectionID = "conn-k", .BrokerType = "kraken"},
  });

  reporter().reportOnce(base::Background());

  // Mark-to-market: the total already holds the open result.
  EXPECT_THAT(equityPosts("conn-b"),
              ElementsAre(R"({"balance":950,"equity":1000,"as_of":"2026-03-04T05:06:07Z"})"));
  EXPECT_THAT(equityPosts("conn-k"),
              ElementsAre(R"({"balance":1000,"equity":1050,"as_of":"2026-03-04T05:06:07Z"})"));
  // One post for conn-b, although two agents share it, and one for conn-k. The total also rules
  // out posts for the empty id and the paper connection.
  EXPECT_EQ(allEquityPosts(), 2u);
  EXPECT_EQ(kraken->CallCount("GetBalance"), 1u);
  EXPECT_EQ(capital->CallCount("GetBalance"), 0u);
  EXPECT_EQ(spot->CallCount("GetBalance"), 0u);
  EXPECT_EQ(hooked->CallCount("GetBalance"), 0u);
  // Accepted readings log nothing.
  EXPECT_THAT(reporterLines(), IsEmpty());
}

TEST_F(EquityReporterTest, ARefusedReadingNamesTheMinuteTheServiceHolds) {
  auto first = addVenue("conn-1", "bybit", kPlain);
  addVenue("conn-2", "okx", kMarked);
  // The refusal comes with status 200, so it has to be recognised from the accepted flag in the
  // body and not from an HTTP error. The half second in captured_at is missing from the expected
  // log line, which is written in whole seconds.
  cloud_->SetAnswer("POST", "/api/v1/prop-firm/connections/conn-1/equity",
                    Answer::JSON(200, R"({"accepted":false,"reason":"duplicate minute",)"
                                      R"("captured_at":"2026-03-04T05:06:00.5Z"})"));
  setRows({{.ConnectionID = "conn-1", .BrokerType = "bybit"},
           {.ConnectionID = "conn-2", .BrokerType = "okx"}});

  reporter().reportOnce(base::Background());

  // A refusal is final for the pass: neither the post nor the balance read is repeated, and the
  // next connection is still served.
  EXPECT_EQ(equityPosts("conn-1").size(), 1u);
  EXPECT_EQ(first->CallCount("GetBalance"), 1u);
  EXPECT_EQ(equityPosts("conn-2").size(), 1u);
  EXPECT_THAT(reporterLines(),
              ElementsAre("equity report: conn-1 refused (duplicate minute); the minute at "
                          "2026-03-04T05:06:00Z already has a reading"));
}

TEST_F(EquityReporterTest, EachFailureIsLoggedAndTheNextConnectionIsReported) {
  auto broken = addVenue("conn-bal", "bybit", kPlain);
  broken->Script().GetBalance.SetDefault(base::Unexpected(base::NewError("venue down")));
  addVenue("conn-post", "bybit", kPlain);
  addVenue("conn-ok", "binance", kPlain);
  cloud_->SetAnswer("POST", "/api/v1/prop-firm/connections/conn-post/equity",
                    Answer::JSON(500, R"({"error":"boom"})"));
  // The rows fail at successive stages, the connector, the balance and the post, with the good one
  // last. Their order is also the order of the log lines checked below.
  setRows({{.ConnectionID = "conn-none", .BrokerType = "kraken"},  // nothing in the vault
           {.ConnectionID = "conn-bal", .BrokerType = "bybit"},
           {.ConnectionID = "conn-post", .BrokerType = "bybit"},
           {.ConnectionID = "conn-ok", .BrokerType = "binance"}});

  reporter().reportOnce(base::Background());

  EXPECT_EQ(equityPosts("conn-ok").size(), 1u);
  std::vector<std::string> lines = reporterLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "equity report: connector for conn-none: credentials: no vaulted credentials for "
            "connection \"conn-none\"");
  EXPECT_EQ(lines[1], "equity report: balance for conn-bal: venue down");
  // Only the start is compared, as the rest is the error text that comes with the failed request.
  EXPECT_THAT(lines[2], ::testing::StartsWith("equity report: post for conn-post: "));
}

// Incomplete credentials give a simulator: its starting balance is never reported as the user's
// equity, and the refusal is said once for the connection, not on every pass.
TEST_F(EquityReporterTest, ASimulatedStandInIsNeverReported) {
  // A key without a secret is the incomplete case that leads to the simulator.
  ASSERT_TRUE(vault_->Set("conn-sim-eq", {.APIKey = "key-only"}));
  addVenue("conn-ok-eq", "binance", kPlain);
  setRows({{.ConnectionID = "conn-sim-eq", .BrokerType = "binance"},
           {.ConnectionID = "conn-ok-eq", .BrokerType = "binance"}});

  reporter().reportOnce(base::Background());
  reporter().reportOnce(base::Background());

  EXPECT_THAT(equityPosts("conn-sim-eq"), IsEmpty());
  // The healthy connection is posted in both passes, which proves that the second pass ran and
  // that the single notice is not due to a pass cut short.
  EXPECT_EQ(equityPosts("conn-ok-eq").size(), 2u);
  EXPECT_THAT(reporterLines(), IsEmpty());
  int noted = 0;
  for (const std::string& l : logs_.Lines()) {
    // The comparison adds 1 for each matching line. The notice lacks the reporter's prefixes, so
    // it is searched for in all captured lines.
    noted += l.find("connection conn-sim-eq (Binance): its credentials") != std::string::npos;
  }
  EXPECT_EQ(noted, 1);
}

TEST_F(EquityReporterTest, AFailedConfigurationFetchEndsThePass) {
  addVenue("conn-1", "bybit", kPlain);
  setRows({{.ConnectionID = "conn-1", .BrokerType = "bybit"}});
  // Only the next fetch fails, and a single pass is run, so the venue registered above must never
  // be reached.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/execution-config", Answer::JSON(503, "{}"));

  reporter().reportOnce(base::Background());
  EXPECT_EQ(allEquityPosts(), 0u);
  std::vector<std::string> lines = reporterLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("equity report: execution-config fetch failed: "));

  // Without a client or a factory nothing is asked at all.
  cloud_->ClearRequests();
  equityReporter(nullptr, vault_, client_).reportOnce(base::Background());
  equityReporter(factory_, vault_, nullptr).reportOnce(base::Background());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(EquityReporterTest, TheLoopReportsAtOnceAndOnEveryTickUntilStopped) {
  addVenue("conn-1", "bybit", kPlain);
  setRows({{.ConnectionID = "conn-1", .BrokerType = "bybit"}});
  auto ticks = std::make_shared<testing::HandTicks>();
  const std::string path = "/api/v1/prop-firm/connections/conn-1/equity";

  // The zero interval is deliberate: the loop replaces it with 60 s, which the period seen by the
  // tick source confirms after the stop.
  BackgroundLoop loop =
      StartEquityReports(base::Background(), factory_, vault_, client_, base::Duration{}, ticks);
  EXPECT_TRUE(loop.Running());
  // The first pass runs without a tick; each tick brings one more.
  for (std::size_t want = 1; want <= 3; ++want) {
    if (want > 1) {
      ASSERT_TRUE(ticks->fire());
    }
    // A pass asks for the configuration and posts one reading.
    ASSERT_TRUE(cloud_->WaitForRequests(2 * want, 5 * base::Second));
    ASSERT_EQ(cloud_->CountOf("POST", path), want);
  }
  // Stop joins the thread, so the period, the log and the post count read below can no longer
  // change under the test.
  loop.Stop();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(ticks->period(), 60 * base::Second);
  EXPECT_EQ(reporterLines().front(), "reporting BYOK account equity every 1m0s");

  // A tick after the stop runs nothing.
  ticks->fire();
  EXPECT_EQ(cloud_->CountOf("POST", path), 3u);
}

TEST(BackgroundLoopTest, StoppingCancelsAndJoinsAndAMovedLoopIsStoppedOnce) {
  std::atomic<int> ended{0};
  // The thread does nothing but wait for its context, so ended counts exactly the loops that were
  // cancelled. It keeps its own copy of the context, as child is gone once the lambda returns.
  auto start = [&ended] {
    auto child = base::WithCancel(base::Background());
    std::thread t([ctx = child.first, &ended] {
      ctx.Wait();
      ++ended;
    });
    return BackgroundLoop(child.second, std::move(t));
  };
  BackgroundLoop a = start();
  BackgroundLoop b = std::move(a);
  EXPECT_FALSE(a.Running());
  EXPECT_TRUE(b.Running());
  // Overwriting a joinable std::thread would terminate the process, so the move assignment has to
  // cancel and join the old loop first. The count is therefore exactly 1 once the assignment
  // returns.
  b = start();  // the loop it held is stopped first
  EXPECT_EQ(ended.load(), 1);
  b.Stop();
  // The second call finds no joinable thread and does nothing, which keeps the total at 2, one for
  // each loop started.
  b.Stop();
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace equity_test
}  // namespace zelvor::app
