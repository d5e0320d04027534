/*
 * Drives whole reconciliation passes through a real factory, vault and cloud client, with fake
 * connectors as the venues and a loopback server as the cloud. A test registers venues, publishes
 * configuration rows as JSON, runs a pass or the loop, then compares three outputs: the bodies
 * posted to the cloud, the log lines and the summaries handed to the sink. The clock is fixed, so
 * timestamps are compared exactly. The loop tests run passes on a second thread, which is why the
 * sink and the table of venues are locked.
 */
#include "app/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
namespace reconcile_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;
using ::zelvor::testing::FakeConnector;
using ::zelvor::testing::FakeConnectorWith;
namespace json = base::json;

// A clock with a fraction of a second and an offset: reconciled_at is whole seconds in UTC.
const base::Time kReconcileNow = base::Time::Date(2026, 3, 4, 5, 6, 7, 250000000, 3600);
// Canned answers, request counts and received bodies are all looked up by this one path, so it has
// to match what the client posts to.
constexpr std::string_view kReconcilePath = "/api/v1/real-executions/positions/reconcile";

using DeribitFake = FakeConnectorWith<broker::DeribitMarketReader>;
using ScopedFake = FakeConnectorWith<broker::PositionFeedScope>;

// Keeps every summary it is handed.
class SummarySink : public accountSink {
 public:
  // The lock is released before the notify, so a woken waiter can take the mutex at once.
  void SetAccount(AccountSummary summary) override {
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(summary));
    }
    cv_.notify_all();
  }
  // True once n summaries have arrived (within the limit).
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a summary that arrived before the call counts
    // too. After five seconds without enough summaries the result is false, which fails the
    // caller's assertion instead of hanging the test.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can inspect it while the loop goes on
  // publishing.
  std::vector<AccountSummary> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<AccountSummary> got_;
};

// Both functions take the raw configuration text, so the table covers padding (" Binance ") and
// capitals ("OKX_SPOT") as well as unknown and empty types, which must give false for both facts.
// binance_spot and bybit_spot differ only in the second fact: being a spot venue does not by
// itself mean that only a quote balance is kept.
TEST(ReconcileVenueTest, AccountBookAndQuoteBalanceFactsOfParsedTypes) {
  struct Case {
    std::string type;
    bool book, quoteOnly;
  };
  const Case cases[] = {
      {"binance", true, false},     {" Binance ", true, false},
      {"deribit", true, false},     {"bybit_spot", true, false},
      {"binance_spot", true, true}, {"OKX_SPOT", true, true},
      {"paper", false, false},      {"ig", false, false},
      {"alpaca", false, false},     {"external_webhook", false, false},
      {"nowhere", false, false},    {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountBookVenue(c.type), c.book) << c.type;
    EXPECT_EQ(quoteBalanceOnlyVenue(c.type), c.quoteOnly) << c.type;
  }
}

// Venue connections served by fake connectors through a real factory and vault, and the
// loopback cloud.
class ReconcileTest : public ::testing::Test {
 protected:
  // Builds from the outside in: clock, cloud, client, vault, factory, and the reconciler last
  // because it takes the three before it. The default member initialisers have already run, so
  // dir_ and sink_ can be used here.
  ReconcileTest() {
    timeutil::SetClockForTest([] { return kReconcileNow; });
    auto c = FakeCloud::Start();
    EXPECT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    client_ = zelvor::NewClient(cloud_->URL());
    // The client gets tokens issued by this same fake cloud before any request is made.
    const auto tokens = cloud_->IssueTokens();
    client_->SetTokens(tokens.access, tokens.refresh);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v) << v.error().Text();
    vault_ = *v;
    paper_ = store::NewPaperRegistry(dir_.path());
    paper_->SetMarkSource(
        [](const base::Context&, const std::string&) -> base::Result<double> { return 100.0; });
    // Paper accounts and simulators are wired in as well, so the factory can choose something
    // other than a fake venue, as it does for incomplete credentials.
    std::vector<broker::FactoryOption> options = {
        broker::WithPaperConnectorProvider(paper_->Provider()),
        broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)};
    // Just these five types are served by fakes. A test using another type, such as okx, must set
    // the readers or expect no connector.
    for (const char* type : {"binance", "binance_spot", "bybit", "kraken", "deribit"}) {
      options.push_back(broker::WithVenueConstructor(
          type,
          [this](const broker::ConnectorFactory&,
                 const broker::ConnectionConfig& cfg) -> base::Result<broker::ConnectorPtr> {
            // The factory may call this from the loop's thread while the test thread owns the
            // fixture. The lambda captures the fixture itself, so a loop must have ended before
            // the fixture is destroyed.
            std::lock_guard lock(mu_);
            auto it = venues_.find(cfg.ConnectionID);
            // A connection that was never added through addVenue gets an error here, not a default
            // venue, so a wrong id shows up as a failed read.
            if (it == venues_.end()) return base::Unexpected(base::NewError("no such venue"));
            return it->second;
          }));
    }
    factory_ = broker::NewConnectorFactory(nullptr, std::nullopt,
                                           circuitbreaker::NewVenueRegistry(), options);
    reconciler_ = std::make_shared<connReconciler>(factory_, vault_, client_);
    reconciler_->cache = sink_;
  }
  // The replaced clock is not owned by the fixture, so it has to be put back or later tests in the
  // same process would still see the fixed time.
  ~ReconcileTest() override { timeutil::ResetClockForTest(); }

  // A connection with credentials in the vault, served by fake, whose account is in currency.
  template <class Fake>
  std::shared_ptr<Fake> addVenue(const std::string& id, std::shared_ptr<Fake> fake,
                                 const std::string& currency = "USDT", double total = 1000) {
    // Key and secret are both needed: with the key alone the factory hands out a simulator and the
    // fake is never reached.
    vault::VenueCredentials creds;
    creds.APIKey = "key";
    creds.APISecret = "secret";
    EXPECT_TRUE(vault_->Set(id, creds));
    // A default answer serves every pass, so tests that run several need no further scripting.
    // Unless told otherwise each account holds 1000 USDT, the figure behind the equity sums below.
    fake->Script().GetAccountInfo.SetDefault(
        broker::AccountInfo{.Currency = currency, .TotalBalance = total});
    std::lock_guard lock(mu_);
    venues_[id] = fake;
    // Returned with its concrete type so that a test can script the extra calls of DeribitFake or
    // ScopedFake; the table keeps only the base pointer.
    return fake;
  }
  // The rows travel as JSON through the fake cloud, so a pass also exercises the client's fetch
  // and parsing. It returns void because ASSERT_TRUE can only leave a void function.
  void setRows(const std::vector<zelvor::ExecAgentConfig>& rows) {
    auto value = json::ToValue(rows);
    ASSERT_TRUE(value) << value.error().Text();
    cloud_->SetExecutionConfig(*value);
  }
  // The reconcile bodies received, by connection id.
  std::map<std::string, std::vector<std::string>> reports() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& body : cloud_->Received("POST", kReconcilePath)) {
      auto v = json::Parse(body);
      EXPECT_TRUE(v) << body;
      // The failed expectation above does not stop the function, so an unparsable body is skipped
      // before it is dereferenced.
      if (!v) continue;
      std::string id;
      if (const json::Value* c = v->Get("connection_id"); c != nullptr) {
        id = c->AsString().value_or("");
      }
      // Bodies of one connection stay in the order received. One without a connection_id lands
      // under the empty key, where it still raises the size of the map and is noticed.
      out[id].push_back(body);
    }
    return out;
  }
  std::vector<std::string> reconcileLines() const {
    std::vector<std::string> out;
    for (const std::string& l : logs_.Lines()) {
      // The shortened prefix matches both "reconcile ..." failures and the loop's "reconciling
      // ..." start line.
      if (l.starts_with("reconcil")) out.push_back(l);
    }
    return out;
  }

  base::LogCapture logs_;
  testing::TempDir dir_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<zelvor::Client> client_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<store::PaperRegistry> paper_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
  std::shared_ptr<SummarySink> sink_ = std::make_shared<SummarySink>();
  std::shared_ptr<connReconciler> reconciler_;
  std::mutex mu_;  // guards venues_
  std::map<std::string, broker::ConnectorPtr> venues_;
};

// One pass over ten rows that differ in why they are or are not reported: repeated connection,
// testnet, no account book, capital letter, non-crypto venue, webhook credentials and empty id.
TEST_F(ReconcileTest, ReportsWhatEachCryptoVenueHoldsAndSummarisesEveryAccountBook) {
  auto binance = addVenue("conn-b", std::make_shared<FakeConnector>("binance"));
  // The first position fills nearly every field so that the exact body can show what is sent. The
  // local ID and the RealizedPnL of 99 must not appear in it, and the 5000 ns in OpenedAt must
  // come out as .000005.
  binance->Script().GetPositions.SetDefault(std::vector<broker::Position>{
      {.ID = "local-1",
       .Symbol = "BTCUSDT",
       .Side = "long",
       .Quantity = 0.5,
       .EntryPrice = 60000,
       .MarkPrice = 61000,
       .UnrealizedPnL = 500,
       .RealizedPnL = 99,
       .Leverage = 10,
       .LiquidationPrice = 50000,
       .StopLoss = 58000,
       .MarginMode = "isolated",
       .OpenedAt = base::Time::Date(2026, 3, 1, 12, 0, 0, 5000),
       .ExchangePositionID = "p-1"},
      {.Symbol = "ETHUSDT", .Side = "short", .Quantity = 2, .EntryPrice = 3000},
  });
  addVenue("conn-e", std::make_shared<FakeConnector>("bybit"));
  addVenue("conn-cap", std::make_shared<FakeConnector>("binance"));
  auto deribit = addVenue("conn-d", std::make_shared<DeribitFake>("deribit"), "BTC", 0.5);
  deribit->Script().GetTicker.SetDefault(broker::DeribitTicker{.IndexPrice = 60000});
  addVenue("conn-k", std::make_shared<FakeConnector>("kraken"), "ETH", 2);
  // addVenue stores a key and secret first; the Set below replaces them with a webhook, so the
  // fake exists but its call count can prove it was left alone.
  auto hooked = addVenue("conn-hook", std::make_shared<FakeConnector>("binance"));
  vault::VenueCredentials hook;
  hook.WebhookURL = "https://hooks.example.com/x";
  ASSERT_TRUE(vault_->Set("conn-hook", hook));
  setRows({
      {.AgentSlug = "a", .AgentName = "A", .ConnectionID = "conn-b", .BrokerType = "binance"},
      {.AgentSlug = "a2", .ConnectionID = "conn-b", .BrokerType = "binance"},  // met already
      {.AgentSlug = "e", .ConnectionID = "conn-e", .BrokerType = "bybit", .IsTestnet = true},
      {.AgentSlug = "p", .ConnectionID = "conn-paper", .BrokerType = "paper"},
      {.AgentSlug = "i", .ConnectionID = "conn-ig", .BrokerType = "ig"},
      {.AgentSlug = "cap", .ConnectionID = "conn-cap", .BrokerType = "Binance"},
      {.AgentSlug = "d", .ConnectionID = "conn-d", .BrokerType = "deribit"},
      {.AgentSlug = "k", .ConnectionID = "conn-k", .BrokerType = "kraken"},
      {.AgentSlug = "h", .ConnectionID = "conn-hook", .BrokerType = "binance"},
      {.AgentSlug = "none", .ConnectionID = "", .BrokerType = "binance"},
  });

  reconciler_->reconcileOnce(base::Background());

  auto got = reports();
  // conn-b, conn-e, conn-cap and conn-k. The map would also gain a key if the row with the empty
  // id were posted.
  EXPECT_EQ(got.size(), 4u);
  // Compared as text, so field order and omission count too: the second position has no mark
  // price, leverage or stop, and those keys are absent rather than zero. The single element also
  // proves that the second conn-b row sent nothing.
  EXPECT_THAT(
      got["conn-b"],
      ElementsAre(
          R"({"connection_id":"conn-b","positions":[{"symbol":"BTCUSDT","side":"long",)"
          R"("quantity":0.5,"entry_price":60000,"mark_price":61000,"unrealized_pnl":500,)"
          R"("leverage":10,"liquidation_price":50000,"stop_loss":58000,"margin_mode":"isolated",)"
          R"("opened_at":"2026-03-01T12:00:00.000005Z","exchange_position_id":"p-1"},)"
          R"({"symbol":"ETHUSDT","side":"short","quantity":2,"entry_price":3000}],)"
          R"("reconciled_at":"2026-03-04T04:06:07Z"})"));
  // A venue showing no position is reported with an empty list.
  EXPECT_THAT(got["conn-e"], ElementsAre(R"({"connection_id":"conn-e","positions":[],)"
                                         R"("reconciled_at":"2026-03-04T04:06:07Z"})"));
  // Parsed before the crypto test, so a capital letter is no obstacle.
  EXPECT_EQ(got["conn-cap"].size(), 1u);
  EXPECT_EQ(got["conn-k"].size(), 1u);
  // Deribit keeps an account book but is outside the crypto group: summarised, not reported.
  EXPECT_EQ(got.count("conn-d"), 0u);
  EXPECT_EQ(hooked->CallCount("GetPositions"), 0u);
  // Skipping paper, ig, webhook and repeated rows is normal, so none of them may leave a log line.
  EXPECT_THAT(reconcileLines(), IsEmpty());

  std::vector<AccountSummary> summaries = sink_->got();
  ASSERT_EQ(summaries.size(), 1u);
  const AccountSummary& s = summaries[0];
  // The summary keeps the full instant, while reconciled_at in the bodies drops the quarter second
  // and is written in UTC: 05:06:07.25 at +1 h becomes 04:06:07Z.
  EXPECT_EQ(s.UpdatedAt, kReconcileNow);
  ASSERT_EQ(s.Exchanges.size(), 5u);
  EXPECT_EQ(s.Exchanges[0].ConnectionID, "conn-b");
  // The name comes from the first row that mentions the connection; the later row with slug a2
  // does not change it.
  EXPECT_EQ(s.Exchanges[0].Label, "A - Binance (LIVE)");
  EXPECT_EQ(s.Exchanges[0].Positions.size(), 2u);
  EXPECT_EQ(s.Exchanges[1].ConnectionID, "conn-e");
  EXPECT_EQ(s.Exchanges[2].ConnectionID, "conn-cap");
  EXPECT_EQ(s.Exchanges[3].ConnectionID, "conn-d");
  EXPECT_EQ(s.Exchanges[4].ConnectionID, "conn-k");
  // A coin account gets its USD value from the venue's perpetual index; one without an index
  // reader gets none, and a USDT account never asks.
  EXPECT_EQ(s.Exchanges[3].EquityUSD, std::optional<double>(30000));
  // Exactly one ticker call in the pass, for the perpetual of the account's own currency: 0.5 BTC
  // at an index of 60000 gives the 30000 above.
  EXPECT_THAT(deribit->CallsTo("GetTicker"),
              ElementsAre(::testing::Field(&::zelvor::testing::FakeCall::Args,
                                           ElementsAre("BTC-PERPETUAL"))));
  EXPECT_EQ(s.Exchanges[4].EquityUSD, std::nullopt);
  EXPECT_EQ(s.Exchanges[0].EquityUSD, std::nullopt);
  EXPECT_EQ(s.Aggregate.ExchangeCount, 5);
  // conn-e is the testnet account. Its 1000 USDT is counted here and stays out of the live equity
  // below, which would otherwise be 3000.
  EXPECT_EQ(s.Aggregate.TestnetCount, 1);
  EXPECT_EQ(s.Aggregate.ErrorCount, 0);
  // conn-b and conn-cap in USDT; BTC and ETH accounts are not summed.
  EXPECT_DOUBLE_EQ(s.Aggregate.LiveEquity, 2000);
  // The BTC long is marked at 61000 and liquidated at 50000, a distance of 11000 or about 18.03
  // percent of the mark. The ETH short has no liquidation price and must not count as the closest
  // with a distance of zero.
  EXPECT_DOUBLE_EQ(s.Aggregate.ClosestLiqPct, 11000.0 / 61000 * 100);
}

// Four ways for a report not to get through: a blind feed, a failed position read, missing
// credentials and a refused post. Each must leave its own log line and none may stop the rows
// after it.
TEST_F(ReconcileTest, BlindOrFailedReadsReportNothingAndShowInTheSummary) {
  auto spot = addVenue("conn-spot", std::make_shared<ScopedFake>("binance_spot"));
  spot->Script().SeesOpenPosition.SetDefault(false);
  auto failing = addVenue("conn-fail", std::make_shared<FakeConnector>("bybit"));
  failing->Script().GetPositions.SetDefault(base::Unexpected(base::NewError("venue timeout")));
  addVenue("conn-post", std::make_shared<FakeConnector>("bybit"));
  // Only the next post gets the 500. conn-post is the sole row that reaches the cloud, so the
  // refusal falls to it.
  cloud_->AnswerOnce("POST", kReconcilePath, Answer::JSON(500, R"({"error":"boom"})"));
  setRows({{.ConnectionID = "conn-spot", .BrokerType = "binance_spot"},
           {.ConnectionID = "conn-fail", .BrokerType = "bybit"},
           {.ConnectionID = "conn-none", .BrokerType = "kraken"},  // nothing in the vault
           {.ConnectionID = "conn-post", .BrokerType = "bybit"}});

  reconciler_->reconcileOnce(base::Background());

  // Only conn-post was sent, and refused.
  EXPECT_EQ(cloud_->CountOf("POST", kReconcilePath), 1u);
  // The feed is asked about "*" rather than about one symbol, since the question is whether an
  // empty list can be believed at all.
  EXPECT_THAT(spot->CallsTo("SeesOpenPosition"),
              ElementsAre(::testing::Field(&::zelvor::testing::FakeCall::Args, ElementsAre("*"))));
  std::vector<std::string> lines = reconcileLines();
  // The lines come in the order of the rows, so each can be checked by index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "reconcile conn-spot (binance_spot): skipped -- this venue cannot report the "
            "positions this app opened, so an empty read is not proof the book is flat; the "
            "local twin is the only record");
  EXPECT_EQ(lines[1], "reconcile conn-fail (bybit): venue timeout");
  EXPECT_EQ(lines[2],
            "reconcile conn-none (kraken): credentials: no vaulted credentials for connection "
            "\"conn-none\"");
  // Only the prefix is fixed, because the rest is the client's own wording of the HTTP failure.
  EXPECT_THAT(lines[3], ::testing::StartsWith("reconcile conn-post (bybit): post: "));

  std::vector<AccountSummary> summaries = sink_->got();
  ASSERT_EQ(summaries.size(), 1u);
  const AccountSummary& s = summaries[0];
  // Both reads of conn-none failed: it has no entry.
  ASSERT_EQ(s.Exchanges.size(), 3u);
  EXPECT_EQ(s.Exchanges[0].ConnectionID, "conn-spot");
  EXPECT_EQ(s.Exchanges[0].PositionsNote,
            "this venue cannot list positions opened outside this app, so an empty list is not "
            "proof the account is flat");
  EXPECT_TRUE(s.Exchanges[0].EquityPartial);
  EXPECT_EQ(s.Exchanges[1].ConnectionID, "conn-fail");
  EXPECT_EQ(s.Exchanges[1].PositionsErr, "venue timeout");
  EXPECT_EQ(s.Exchanges[1].PositionsNote, "");
  // The account read succeeded although the positions failed, so the entry stays, carrying both
  // the error and the equity.
  EXPECT_EQ(s.Exchanges[1].Equity, 1000);
  EXPECT_EQ(s.Exchanges[2].ConnectionID, "conn-post");
  // Only conn-fail counts. A blind feed is a note and not an error, conn-none has no entry to
  // count, and a refused post does not touch the summary.
  EXPECT_EQ(s.Aggregate.ErrorCount, 1);
  // A partial equity is not summed.
  EXPECT_DOUBLE_EQ(s.Aggregate.LiveEquity, 2000);
}

// Incomplete credentials give a simulator: its empty book is never reported as the venue's and
// its starting balance never joins the summary; the refusal is said once for the connection.
TEST_F(ReconcileTest, ASimulatedStandInIsNeitherReportedNorSummarised) {
  // Set directly, since addVenue would store a complete pair. The id is absent from venues_ too,
  // so asking the bybit constructor for it would give an error instead of a quiet skip.
  ASSERT_TRUE(vault_->Set("conn-sim-rec", {.APIKey = "key-only"}));
  addVenue("conn-ok-rec", std::make_shared<FakeConnector>("bybit"));
  setRows({{.ConnectionID = "conn-sim-rec", .BrokerType = "bybit"},
           {.ConnectionID = "conn-ok-rec", .BrokerType = "bybit"}});

  reconciler_->reconcileOnce(base::Background());
  // The second pass shows that the refusal is not logged again and that the healthy neighbour is
  // reported every time.
  reconciler_->reconcileOnce(base::Background());

  EXPECT_THAT(reports().count("conn-sim-rec"), 0u);
  EXPECT_EQ(reports()["conn-ok-rec"].size(), 2u);
  EXPECT_THAT(reconcileLines(), IsEmpty());
  int noted = 0;
  for (const std::string& l : logs_.Lines()) {
    // This line starts with "connection", so reconcileLines does not see it and all captured lines
    // are searched. The comparison adds 1 for each match.
    noted += l.find("connection conn-sim-rec (Bybit): its credentials") != std::string::npos;
  }
  EXPECT_EQ(noted, 1);
  std::vector<AccountSummary> summaries = sink_->got();
  ASSERT_EQ(summaries.size(), 2u);
  ASSERT_EQ(summaries[1].Exchanges.size(), 1u);
  EXPECT_EQ(summaries[1].Exchanges[0].ConnectionID, "conn-ok-rec");
}

TEST_F(ReconcileTest, WithoutASinkNoAccountIsReadAndNothingIsPublished) {
  auto venue = addVenue("conn-1", std::make_shared<FakeConnector>("kraken"));
  setRows({{.ConnectionID = "conn-1", .BrokerType = "kraken"}});
  // Clearing the sink before the first pass keeps to the rule that it does not change afterwards.
  // sink_ still holds the object, so the test can prove that nothing reached it.
  reconciler_->cache = nullptr;

  reconciler_->reconcileOnce(base::Background());

  EXPECT_EQ(cloud_->CountOf("POST", kReconcilePath), 1u);
  EXPECT_EQ(venue->CallCount("GetPositions"), 1u);
  // The account serves only the summary, so without a sink the venue is spared the call while
  // positions are still reported.
  EXPECT_EQ(venue->CallCount("GetAccountInfo"), 0u);
  EXPECT_THAT(sink_->got(), IsEmpty());
}

TEST_F(ReconcileTest, APassEndedByCancellationOrAFailedFetchKeepsThePreviousSummary) {
  auto venue = addVenue("conn-1", std::make_shared<FakeConnector>("bybit"));
  setRows({{.ConnectionID = "conn-1", .BrokerType = "bybit"}});
  reconciler_->reconcileOnce(base::Background());
  ASSERT_EQ(sink_->got().size(), 1u);

  // Cancelled while the venue is read.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling from inside the venue's answer puts the end in mid-pass, after the rows were
  // fetched. The handler then returns success, so only the cancelled context can explain the
  // missing summary.
  venue->Script().GetPositions.SetHandler(
      [cancel = cancel](
          const base::Context&,
          const ::zelvor::testing::FakeCall&) -> base::Result<std::vector<broker::Position>> {
        cancel();
        return std::vector<broker::Position>{};
      });
  reconciler_->reconcileOnce(ctx);
  // Still the one from the first pass: an unfinished pass must not replace a complete summary with
  // a partial one.
  EXPECT_EQ(sink_->got().size(), 1u);

  // The configuration cannot be fetched.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/execution-config", Answer::JSON(503, "{}"));
  reconciler_->reconcileOnce(base::Background());
  EXPECT_EQ(sink_->got().size(), 1u);
  // The latest line is taken because the cancelled pass before it may have logged something as
  // well.
  EXPECT_THAT(reconcileLines().back(),
              ::testing::StartsWith("reconcile: execution-config fetch failed: "));

  // Without a client or a factory a pass does nothing at all.
  cloud_->ClearRequests();
  // The request record was cleared just above, so a single fetch of the configuration by either
  // pass would show up.
  connReconciler(nullptr, vault_, client_).reconcileOnce(base::Background());
  connReconciler(factory_, vault_, nullptr).reconcileOnce(base::Background());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

// Sets all four readers and leaves okx without a fake constructor, so any read that slipped past
// them would fail and be missed in the body or the summary.
TEST_F(ReconcileTest, ReadersReplaceTheConnectorReads) {
  // No vault entry: a connector is never built.
  setRows({{.ConnectionID = "conn-r", .BrokerType = "okx"}});
  std::vector<std::string> asked;
  reconciler_->fetch =
      [](const base::Context&,
         const zelvor::ExecAgentConfig&) -> base::Result<std::vector<broker::Position>> {
    return std::vector<broker::Position>{{.Symbol = "SOLUSDT", .Side = "long", .Quantity = 3}};
  };
  reconciler_->fetchAccount =
      [](const base::Context&,
         const zelvor::ExecAgentConfig&) -> base::Result<std::optional<broker::AccountInfo>> {
    return broker::AccountInfo{.Currency = "SOL", .TotalBalance = 10};
  };
  reconciler_->fetchBlindFeed = [](const zelvor::ExecAgentConfig&) { return false; };
  reconciler_->fetchIndex = [&asked](const base::Context&, const zelvor::ExecAgentConfig&,
                                     const std::string& currency) -> base::Result<double> {
    asked.push_back(currency);
    return 150.0;
  };

  reconciler_->reconcileOnce(base::Background());

  // entry_price is written even at zero, whereas the other unset numbers are left out.
  EXPECT_THAT(cloud_->Received("POST", kReconcilePath),
              ElementsAre(R"({"connection_id":"conn-r","positions":[{"symbol":"SOLUSDT",)"
                          R"("side":"long","quantity":3,"entry_price":0}],)"
                          R"("reconciled_at":"2026-03-04T04:06:07Z"})"));
  ASSERT_EQ(sink_->got().size(), 1u);
  // 10 SOL at the reader's 150 gives 1500; the next line shows that the price was asked for once,
  // by the account's currency.
  EXPECT_EQ(sink_->got()[0].Exchanges.at(0).EquityUSD, std::optional<double>(1500));
  EXPECT_THAT(asked, ElementsAre("SOL"));
}

TEST_F(ReconcileTest, CoinEquityInUSD) {
  struct Case {
    std::string currency;
    double equity;
    base::Result<double> price;
    std::optional<double> want;
    // Whether the index may be asked for at all. An empty or dollar-like currency and zero equity
    // are settled without a call to the venue.
    bool asks;
  };
  // " btc " and "usdt" show that padding and case do not matter. A price of zero, a negative one
  // or a failed read gives no value rather than a zero or negative equity.
  const Case cases[] = {
      {" btc ", 0.5, 60000.0, 30000.0, true},
      {"", 5, 1.0, std::nullopt, false},
      {"USD", 5, 1.0, std::nullopt, false},
      {"usdt", 5, 1.0, std::nullopt, false},
      {"USDC", 5, 1.0, std::nullopt, false},
      {"EUR", 5, 1.1, 5.5, true},  // not a coin, but an index price is an index price
      {"BTC", 0, 60000.0, std::nullopt, false},
      {"BTC", 1, 0.0, std::nullopt, true},
      {"BTC", 1, -1.0, std::nullopt, true},
      {"BTC", 1, base::Unexpected(base::NewError("no index")), std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    reconciler_->fetchIndex = [&](const base::Context&, const zelvor::ExecAgentConfig&,
                                  const std::string& currency) {
      asked.push_back(currency);
      return c.price;
    };
    ExchangeAccount entry{.Currency = c.currency, .Equity = c.equity};
    // The row can be empty because the reader set above ignores it.
    std::optional<double> got = reconciler_->coinEquityUSD(base::Background(), {}, entry);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "[" << c.currency << "] " << c.equity;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.currency;
    }
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.currency;
  }

  // Without a reader: only a Deribit market reader publishes an index price.
  reconciler_->fetchIndex = nullptr;
  // With the reader cleared, indexPrice builds the connector. This fake lacks the
  // DeribitMarketReader interface, so the failure names the venue and the currency.
  addVenue("conn-k", std::make_shared<FakeConnector>("kraken"));
  auto none = reconciler_->indexPrice(base::Background(),
                                      {.ConnectionID = "conn-k", .BrokerType = "kraken"}, "BTC");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "kraken publishes no index price for BTC");
  auto deribit = addVenue("conn-d", std::make_shared<DeribitFake>("deribit"));
  deribit->Script().GetTicker.SetDefault(base::Unexpected(base::NewError("ticker down")));
  auto failed = reconciler_->indexPrice(base::Background(),
                                        {.ConnectionID = "conn-d", .BrokerType = "deribit"}, "BTC");
  ASSERT_FALSE(failed);
  // The venue's own error comes through unchanged, whereas a credentials failure, as for conn-x
  // below, gets a prefix.
  EXPECT_EQ(failed.error().Text(), "ticker down");
  auto missing = reconciler_->indexPrice(
      base::Background(), {.ConnectionID = "conn-x", .BrokerType = "deribit"}, "BTC");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("credentials: "));
}

TEST_F(ReconcileTest, TheLoopRunsAtOnceAndOnEveryTickUntilStopped) {
  addVenue("conn-1", std::make_shared<FakeConnector>("bybit"));
  setRows({{.ConnectionID = "conn-1", .BrokerType = "bybit"}});
  auto ticks = std::make_shared<testing::HandTicks>();

  BackgroundLoop loop =
      StartReconciliation(base::Background(), reconciler_, 60 * base::Second, ticks);
  // The first round fires no tick, which proves the pass at start-up. Later rounds wait for the
  // previous summary before the next tick, so passes do not overlap and the counts can be exact.
  for (std::size_t want = 1; want <= 3; ++want) {
    if (want > 1) {
      ASSERT_TRUE(ticks->fire());
    }
    // A pass posts one report and then publishes its summary.
    ASSERT_TRUE(sink_->waitFor(want));
    // Equality is not a race here: the post comes before the summary just waited for, and the next
    // pass needs another tick.
    ASSERT_EQ(cloud_->CountOf("POST", kReconcilePath), want);
  }
  // Stopped before the final counts, so that no further pass can add to them.
  loop.Stop();
  EXPECT_EQ(ticks->period(), 60 * base::Second);
  EXPECT_EQ(sink_->got().size(), 3u);
  EXPECT_EQ(reconcileLines().front(), "reconciling BYOK positions every 1m0s");
}

// With no rows a pass still publishes a summary, and its arrival is the sign that the loop is
// running. Zero and a negative interval must both fall back to 60 s.
TEST_F(ReconcileTest, AnIntervalOfZeroOrBelowTicksEveryMinute) {
  setRows({});
  for (base::Duration interval : {base::Duration{}, -5 * base::Second}) {
    auto ticks = std::make_shared<testing::HandTicks>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread loop([&, ctx = ctx] { reconcileLoop(ctx, interval, reconciler_, ticks); });
    ASSERT_TRUE(sink_->waitFor(1));
    // Cancelling is what makes reconcileLoop return, so it has to come before the join.
    cancel();
    loop.join();
    EXPECT_EQ(ticks->period(), 60 * base::Second);
    // A fresh sink for the next round: the old one already holds a summary, so waitFor(1) would
    // return before the new loop had run. It is swapped only after the join, because the sink may
    // not change while passes run.
    sink_ = std::make_shared<SummarySink>();
    reconciler_->cache = sink_;
  }
}

}  // namespace reconcile_test
}  // namespace zelvor::app
