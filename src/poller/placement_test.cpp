// Placement and bookkeeping of automatic entries, through the poll, the kernel executor and the
// paper venue (or a scripted venue connector), with the open report going to a stand-in cloud.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/opposing.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "execution/lifecycle.h"
#include "net/curl_transport.h"
#include "poller/cloud_source.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/paper_registry.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_connector.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/credentials.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::poller {
namespace placement_test {

namespace json = base::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z
const std::string kOpenPath = "/api/v1/real-executions/open";
const std::string kFailurePath = "/api/v1/real-executions/failure";

// Reading a JSON body received by the stand-in cloud.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Get(key);
  if (f == nullptr) return "<absent>";
  auto s = f->AsString();
  return s ? *s : "<not a string>";
}
double num(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Get(key);
  if (f == nullptr) return -1;
  auto d = f->AsDouble();
  return d ? *d : -2;
}
bool has(const json::Value& v, std::string_view key) { return v.Get(key) != nullptr; }

class FixedCreds final : public broker::CredentialSource {
 public:
  base::Result<broker::ConnectionConfig> ConnectionConfigFor(const base::Context&,
                                                             const std::string& venue) override {
    return broker::ConnectionConfig{
        .ConnectionID = "c1", .BrokerType = venue, .APIKey = "key", .APISecret = "secret"};
  }
};

// Kernel executors as start-up builds them: the paper account for "paper" connections, the
// scripted venue connector for every other.
class KernelExecutors final : public ExecutorFactory {
 public:
  KernelExecutors(std::shared_ptr<vault::Vault> vault, std::shared_ptr<store::PaperRegistry> paper,
                  std::shared_ptr<testing::FakeConnector> venue)
      : vault_(std::move(vault)), venue_(std::move(venue)) {
    paper_factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithPaperConnectorProvider(paper->Provider()),
         broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
    auto v = venue_;
    venue_factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
         broker::WithVenueConstructor(
             "binance",
             [v](const broker::ConnectorFactory&, const broker::ConnectionConfig&)
                 -> base::Result<broker::ConnectorPtr> { return v; })});
  }

  base::Result<std::shared_ptr<exec::Executor>> For(
      const zelvor::ExecAgentConfig& config) override {
    auto k = std::make_shared<exec::KernelExecutor>();
    k->VenueID = config.BrokerType;
    if (config.BrokerType == "paper") {
      k->Factory = paper_factory_;
      k->Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(
          vault_, config.ConnectionID, false, 0);
    } else {
      k->Factory = venue_factory_;
      k->Creds = std::make_shared<FixedCreds>();
    }
    return std::shared_ptr<exec::Executor>(k);
  }

 private:
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<testing::FakeConnector> venue_;
  std::shared_ptr<broker::ConnectorFactory> paper_factory_;
  std::shared_ptr<broker::ConnectorFactory> venue_factory_;
};

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kNow; });
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    auto client = zelvor::NewClient(cloud_->URL());
    const auto tokens = cloud_->IssueTokens();
    client->SetTokens(tokens.access, tokens.refresh);
    cloud_source_ = std::make_shared<CloudSource>(std::move(client));

    auto v = vault::Vault::Open(dir_.File("vault.enc"), std::string(32, 'k'));
    ASSERT_TRUE(v) << v.error().Text();
    paper_ = store::NewPaperRegistry(dir_.path());
    paper_->SetMarkSource([this](const base::Context&, const std::string&) -> base::Result<double> {
      return mark_.load();
    });
    venue_ = testing::NewFakeConnector("binance");
    venue_->SetCapabilities(
        {.SupportsLeverage = true, .SupportsTPSL = true, .AssetClass = "crypto"});
    executors_ = std::make_shared<KernelExecutors>(*v, paper_, venue_);

    p_.Source = signals_;
    p_.Seen = std::make_shared<store::Seen>();
    p_.AutoExec = std::make_shared<FakeAutoExec>();
    p_.Config = config_;
    p_.Executors = executors_;
    p_.LiveAck = ack_;
    p_.Reporter = cloud_source_;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.SignalLog = std::make_shared<store::SignalLog>();
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    config_->rows = {paperRow("alpha")};
    ack_->acked = {"alpha|c1"};
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  static zelvor::ExecAgentConfig paperRow(std::string slug) {
    zelvor::ExecAgentConfig c;
    c.AgentSlug = std::move(slug);
    c.ConnectionID = "paper-1";
    c.SubscriptionID = "sub-1";
    c.BrokerType = "paper";
    c.QuantityType = "fixed";
    c.QuantityValue = 2;
    return c;
  }
  static zelvor::ExecAgentConfig venueRow(std::string slug) {
    zelvor::ExecAgentConfig c = paperRow(std::move(slug));
    c.ConnectionID = "c1";
    c.BrokerType = "binance";
    return c;
  }

  static zelvor::Signal buy(std::int64_t id) {
    zelvor::Signal s;
    s.ID = id;
    s.Symbol = "BTCUSDT";
    s.Action = "buy";
    s.CreatedAt = "2025-03-01T11:59:00Z";
    s.Confidence = 0.82;
    s.EntryPrice = 100;
    s.StopLossPrice = 95;
    return s;
  }

  std::vector<Outcome> poll(const std::string& slug, const zelvor::Signal& s) {
    signals_->signals[slug] = {s};
    auto r = p_.PollOnce(base::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Outcome>{};
  }

  std::vector<json::Value> bodies(const std::string& path) {
    std::vector<json::Value> out;
    for (const std::string& b : cloud_->Received("POST", path)) {
      auto v = json::Parse(b);
      EXPECT_TRUE(v) << b;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::optional<broker::Position> paperHeld(const std::string& key) {
    store::PaperSnapshot s = paper_->Get("", false)->Snapshot();
    auto it = s.Positions.find(key);
    if (it == s.Positions.end()) return std::nullopt;
    return it->second;
  }

  base::LogCapture quiet_;
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::shared_ptr<CloudSource> cloud_source_;
  std::atomic<double> mark_{100};
  std::shared_ptr<store::PaperRegistry> paper_;
  std::shared_ptr<testing::FakeConnector> venue_;
  std::shared_ptr<KernelExecutors> executors_;
  std::shared_ptr<MemorySignals> signals_ = std::make_shared<MemorySignals>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeLiveAck> ack_ = std::make_shared<FakeLiveAck>();
  Poller p_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Placement, AFleetSignalBecomesAPaperPositionATwinAReportAndBothLogRows) {
  auto outcomes = poll("alpha", buy(77));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
  EXPECT_FALSE(p_.Seen->IsNew("alpha", 77));

  // The venue.
  auto held = paperHeld("BTCUSDT|long");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Quantity, 2);
  EXPECT_EQ(held->StopLoss, 95);

  // The open report, and the record id it returned stamped on the twin.
  auto opens = bodies(kOpenPath);
  ASSERT_EQ(opens.size(), 1u);
  const json::Value& r = opens[0];
  EXPECT_EQ(num(r, "signal_id"), 77);
  EXPECT_EQ(str(r, "venue"), "paper");
  EXPECT_EQ(str(r, "symbol"), "BTCUSDT");
  EXPECT_EQ(str(r, "side"), "long");
  EXPECT_EQ(num(r, "entry_price"), 100);
  EXPECT_EQ(num(r, "entry_quantity"), 2);
  EXPECT_EQ(str(r, "source"), "desktop:auto:alpha");
  EXPECT_EQ(str(r, "connection_id"), "paper-1");
  EXPECT_EQ(str(r, "subscription_id"), "sub-1");
  EXPECT_FALSE(str(r, "exchange_order_id").empty());
  EXPECT_FALSE(has(r, "current_stop")) << "a stop taken from the signal is not reported";
  EXPECT_FALSE(has(r, "take_profit"));
  EXPECT_FALSE(has(r, "note"));
  EXPECT_FALSE(has(r, "mark_price"));
  EXPECT_FALSE(has(r, "leverage"));

  const std::vector<store::Twin> twins = p_.Twins->All();
  ASSERT_EQ(twins.size(), 1u);
  const store::Twin& t = twins[0];
  EXPECT_EQ(t.Slug, "alpha");
  EXPECT_EQ(t.Symbol, "BTCUSDT");
  EXPECT_EQ(t.Side, "long");
  EXPECT_EQ(t.EntryPrice, 100);
  EXPECT_EQ(t.Qty, 2);
  EXPECT_EQ(t.Stop, 95) << "the signal's stop is kept on the twin";
  EXPECT_EQ(t.TP, std::nullopt);
  EXPECT_EQ(t.RealRecordID, "rec-1");
  EXPECT_EQ(t.OpenedAt, kNow);
  EXPECT_EQ(t.Origin, "mirror");
  EXPECT_EQ(t.ConnectionID, "paper-1");
  EXPECT_FALSE(t.Forwarded);

  // The trade log and the signal log.
  const auto trades = p_.TradeLog->Recent(0);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].ID, "rec-1");
  EXPECT_EQ(trades[0].Slug, "alpha");
  EXPECT_EQ(trades[0].Action, "buy");
  EXPECT_EQ(trades[0].EntryPrice, 100);
  EXPECT_EQ(trades[0].Qty, 2);
  EXPECT_EQ(trades[0].OrderID, str(r, "exchange_order_id"));
  EXPECT_EQ(trades[0].OpenedAt, kNow);
  EXPECT_EQ(trades[0].SignalID, 77);
  const auto rows = p_.SignalLog->Recent(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Outcome, "executed");
  EXPECT_EQ(rows[0].Reason, "placed on paper: 2 @ 100 (agent's Helmward 82%)");
  EXPECT_EQ(rows[0].Side, "long");
  EXPECT_EQ(rows[0].Stop, 95);
  EXPECT_THAT(lines(),
              Contains("agent alpha signal 77: executed long BTCUSDT qty=2.00000000 on paper"));
  EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u);
}

TEST_F(Placement, WhatTheReportCarriesDependsOnTheConfiguration) {
  {
    SCOPED_TRACE("configured levels are placed and reported");
    zelvor::ExecAgentConfig& c = config_->rows[0];
    c.StopLossEnabled = true;
    c.StopLossValue = 94;
    c.TakeProfitEnabled = true;
    c.TakeProfitValue = 120;
    ASSERT_TRUE(poll("alpha", buy(1)).at(0).Executed);
    auto opens = bodies(kOpenPath);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(num(opens[0], "current_stop"), 94);
    EXPECT_EQ(num(opens[0], "take_profit"), 120);
    EXPECT_EQ(p_.Twins->All().at(0).Stop, 94);
    EXPECT_EQ(p_.Twins->All().at(0).TP, 120);
  }
  cloud_->ClearRequests();
  {
    SCOPED_TRACE("an own strategy reports no signal id and books signal 0 as a local twin");
    config_->rows = {paperRow("ownstrategy:s1")};
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    ASSERT_TRUE(poll("ownstrategy:s1", buy(5)).at(0).Executed);
    auto opens = bodies(kOpenPath);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_FALSE(has(opens[0], "signal_id"));
    EXPECT_EQ(str(opens[0], "source"), "desktop:auto:ownstrategy:s1");
    EXPECT_EQ(p_.TradeLog->Recent(0).at(0).SignalID, 0);
    EXPECT_EQ(p_.Twins->All().at(0).Origin, "local");
  }
  cloud_->ClearRequests();
  {
    SCOPED_TRACE("a followed agent without configuration reports no connection fields");
    p_.Config = nullptr;
    p_.Quantity = 1;
    auto ex = executors_->For(paperRow("beta"));
    ASSERT_TRUE(ex);
    p_.Executor = *ex;
    p_.Twins = std::make_shared<store::TwinStore>();
    ASSERT_TRUE(poll("beta", buy(9)).at(0).Executed);
    auto opens = bodies(kOpenPath);
    ASSERT_EQ(opens.size(), 1u);
    for (const char* key :
         {"connection_id", "subscription_id", "exchange_order_id", "current_stop", "take_profit"}) {
      EXPECT_FALSE(has(opens[0], key)) << key;
    }
    EXPECT_EQ(num(opens[0], "signal_id"), 9);
    EXPECT_EQ(p_.Twins->All().at(0).ConnectionID, "");
  }
}

TEST_F(Placement, ABlankOrderIdIsReportedAsTheDesktopsOwn) {
  config_->rows = {venueRow("alpha")};
  venue_->Script().PlaceOrder.SetDefault(broker::OrderResult{.Quantity = 2,
                                                             .FilledQty = 2,
                                                             .AvgPrice = 100,
                                                             .Status = "filled",
                                                             .ExchangePositionID = "P-7"});
  ASSERT_TRUE(poll("alpha", buy(77)).at(0).Executed);
  auto opens = bodies(kOpenPath);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(str(opens[0], "exchange_order_id"), "desktop-c1-77");
  EXPECT_EQ(str(opens[0], "exchange_position_id"), "P-7");
  const store::Twin t = p_.Twins->All().at(0);
  EXPECT_EQ(t.ExchangePositionID, "P-7") << "the venue ticket keys the twin";
  EXPECT_EQ(t.RealRecordID, "rec-1") << "stamped on the ticketed twin";
}

TEST_F(Placement, AFailingEntryIsTriedThreeTimesThenReported) {
  config_->rows = {venueRow("alpha")};
  venue_->Script().PlaceOrder.SetDefault(
      base::Unexpected(base::NewError("binance: insufficient margin")));
  const zelvor::Signal s = buy(77);

  for (int pass = 1; pass <= 2; ++pass) {
    auto o = poll("alpha", s);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(o[0].Executed);
    EXPECT_THAT(o[0].Skipped, HasSubstr("execute error: "));
    EXPECT_TRUE(p_.Seen->IsNew("alpha", 77)) << "pass " << pass;
    EXPECT_THAT(p_.SignalLog->Recent(0), IsEmpty()) << "no row before the last try";
    EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u);
    EXPECT_THAT(lines(),
                Contains(HasSubstr(base::Sprintf(
                    "agent alpha signal 77: execute failed (attempt %d/3, will retry): ", pass))));
  }
  auto o = poll("alpha", s);
  EXPECT_FALSE(p_.Seen->IsNew("alpha", 77));
  const std::string skipped = o.at(0).Skipped;
  EXPECT_THAT(skipped, HasSubstr("insufficient margin"));
  auto rows = p_.SignalLog->Recent(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Outcome, "failed");
  EXPECT_EQ(rows[0].Reason, skipped);
  auto failures = bodies(kFailurePath);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(str(failures[0], "reason"), "entry give-up after 3 attempts: " +
                                            skipped.substr(std::string("execute error: ").size()));
  EXPECT_EQ(str(failures[0], "symbol"), "BTCUSDT");
  EXPECT_EQ(str(failures[0], "side"), "long");
  EXPECT_EQ(num(failures[0], "community_signal_id"), 77);
  EXPECT_EQ(str(failures[0], "connection_id"), "c1");
  EXPECT_EQ(str(failures[0], "venue"), "binance");
  EXPECT_THAT(lines(), Contains(HasSubstr("execute failed (attempt 3/3, giving up)")));
  EXPECT_EQ(venue_->CallCount("PlaceOrder"), 3u);
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  EXPECT_THAT(p_.Twins->All(), IsEmpty());
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
}

TEST_F(Placement, AFailureThenASuccessOpensNormally) {
  config_->rows = {venueRow("alpha")};
  venue_->Script().PlaceOrder.Push(base::Unexpected(base::NewError("binance: busy, try later")));
  const zelvor::Signal s = buy(77);
  EXPECT_FALSE(poll("alpha", s).at(0).Executed);
  EXPECT_EQ(p_.Attempts().Size(), 1u);
  EXPECT_TRUE(poll("alpha", s).at(0).Executed);
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  EXPECT_EQ(p_.Twins->Count(), 1u);
  EXPECT_EQ(p_.SignalLog->Recent(0).at(0).Outcome, "executed");
}

TEST_F(Placement, AnOrderThatGotNoAnswerIsNeverSentAgain) {
  struct Case {
    std::string name;
    base::Error cause;
  };
  const std::vector<Case> cases = {
      {"connection lost mid-answer", net::ErrUnexpectedEOF},
      {"answer timed out", net::ErrResponseHeaderTimeout},
      {"client deadline", base::ErrDeadlineExceeded},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->rows = {venueRow("alpha")};
    venue_->ClearCalls();
    venue_->Script().PlaceOrder.SetDefault(
        base::Unexpected(base::Errorf("binance: post /fapi/v1/order: %w", c.cause)));
    cloud_->ClearRequests();
    p_.SignalLog = std::make_shared<store::SignalLog>();
    const zelvor::Signal s = buy(++id);

    auto o = poll("alpha", s);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(o[0].Executed);
    EXPECT_FALSE(p_.Seen->IsNew("alpha", id)) << "settled at once";
    EXPECT_THAT(o[0].Skipped, HasSubstr("no answer after the order was sent"));
    auto rows = p_.SignalLog->Recent(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Outcome, "failed");
    const std::string sentence = rows[0].Reason;
    EXPECT_THAT(sentence, HasSubstr("the order was sent to Binance but no answer came back ("));
    EXPECT_THAT(sentence, HasSubstr(c.cause.Text()));
    EXPECT_THAT(sentence, HasSubstr("check your positions and open orders on Binance"));
    EXPECT_THAT(sentence, HasSubstr("a second order would double your position"));
    auto failures = bodies(kFailurePath);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(str(failures[0], "reason"), sentence);
    EXPECT_THAT(lines(), Contains(HasSubstr(base::Sprintf(
                             "agent alpha signal %d: execute ended without an answer from "
                             "binance -- NOT retrying",
                             id))));
    EXPECT_EQ(p_.Attempts().Size(), 0u);

    // Listed again on the next pass, it is not placed again.
    poll("alpha", s);
    EXPECT_EQ(venue_->CallCount("PlaceOrder"), 1u);
    EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
  }
}

// The app stops while the order is at the venue: what the venue did is still written and
// reported, because the venue holds it whether the app goes on or not.
TEST_F(Placement, WhatTheVenueDidIsRecordedEvenWhenTheAppStopsMeanwhile) {
  config_->rows = {venueRow("alpha")};
  struct Case {
    std::string name;
    bool fills;
  };
  std::int64_t id = 200;
  for (const Case& c :
       {Case{"filled while stopping", true}, Case{"cut off while stopping", false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    venue_->Script().PlaceOrder.SetHandler(
        [&, cancel = cancel](const base::Context&,
                             const testing::FakeCall&) -> base::Result<broker::OrderResult> {
          cancel();  // SIGTERM arrives while the venue works
          if (!c.fills) {
            return base::Unexpected(
                base::Errorf("binance: post /fapi/v1/order: %w", base::ErrCanceled));
          }
          return broker::OrderResult{.OrderID = "o-1",
                                     .ExchangeOrderID = "v-1",
                                     .Quantity = 2,
                                     .FilledQty = 2,
                                     .AvgPrice = 100,
                                     .Status = "filled"};
        });
    cloud_->ClearRequests();
    p_.Twins = std::make_shared<store::TwinStore>();
    signals_->signals["alpha"] = {buy(++id)};
    ASSERT_TRUE(p_.PollOnce(ctx));

    if (c.fills) {
      ASSERT_EQ(bodies(kOpenPath).size(), 1u) << "the open report still goes out";
      ASSERT_EQ(p_.Twins->All().size(), 1u);
      EXPECT_EQ(p_.Twins->All()[0].RealRecordID, "rec-1");
      EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u);
    } else {
      auto failures = bodies(kFailurePath);
      ASSERT_EQ(failures.size(), 1u) << "the user is told to check the venue";
      EXPECT_THAT(str(failures[0], "reason"), HasSubstr("no answer came back"));
      EXPECT_THAT(p_.Twins->All(), IsEmpty());
    }
    EXPECT_FALSE(p_.Seen->IsNew("alpha", id)) << "settled: it is not sent again";
  }
}

TEST_F(Placement, FinalFailuresOfThePlacement) {
  auto fake = std::make_shared<FakeExecutor>("binance");
  auto executors = std::make_shared<FakeExecutors>();
  executors->by_connection["c1"] = fake;
  p_.Executors = executors;
  config_->rows = {venueRow("alpha")};
  std::int64_t id = 0;
  auto run = [&](std::function<base::Result<exec::Fill>(const base::Context&, const exec::Order&)>
                     answer) {
    fake->execute = std::move(answer);
    p_.SignalLog = std::make_shared<store::SignalLog>();
    cloud_->ClearRequests();
    auto o = poll("alpha", buy(++id));
    EXPECT_FALSE(p_.Seen->IsNew("alpha", id));
    return o.at(0);
  };

  {
    SCOPED_TRACE("the opposing-side rule refuses: skipped, not reported");
    Outcome o = run([](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
      return base::Unexpected(broker::NewOpposingIgnoredError("BTCUSDT", "short", "buy"));
    });
    auto refusal =
        broker::AsOpposingSideRefusal(broker::NewOpposingIgnoredError("BTCUSDT", "short", "buy"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(o.Skipped, refusal->Text());
    auto rows = p_.SignalLog->Recent(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Outcome, "skipped");
    EXPECT_EQ(rows[0].Reason, refusal->Text());
    EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u);
    EXPECT_THAT(lines(), Contains(base::Sprintf(
                             "agent alpha signal %d: opposing-side rule refused the order: %s (%s)",
                             id, refusal->Reason, refusal->Text())));
  }
  {
    SCOPED_TRACE("a fill without a price: failed and reported, no twin");
    base::Error unpriced = execution::refuseUnpricedFill(
        "binance", "BTCUSDT", "o-9", broker::OrderResult{.Status = "filled"}, "entry", 0);
    Outcome o = run([&](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
      return base::Unexpected(unpriced);
    });
    EXPECT_EQ(o.Skipped, unpriced.Text());
    EXPECT_EQ(p_.SignalLog->Recent(0).at(0).Outcome, "failed");
    EXPECT_EQ(p_.SignalLog->Recent(0).at(0).Reason, unpriced.Text());
    auto failures = bodies(kFailurePath);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(str(failures[0], "reason"),
              "unpriced fill, position may be live on the venue: " + unpriced.Text());
    EXPECT_THAT(lines(), Contains(base::Sprintf(
                             "agent alpha signal %d: %s -- NOT retrying, the order is live on the "
                             "venue",
                             id, unpriced.Text())));
  }
  {
    SCOPED_TRACE("a resting order: failed and reported, nothing booked");
    Outcome o = run([](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
      return exec::Fill{.Venue = "binance", .OrderID = "o-1", .Resting = true};
    });
    EXPECT_FALSE(o.Executed);
    EXPECT_EQ(o.Skipped, "the order is resting on binance unfilled; no position was recorded");
    const std::string text =
        "the order is resting on binance unfilled; no position was recorded -- cancel it on the "
        "exchange if it should not fill";
    EXPECT_EQ(p_.SignalLog->Recent(0).at(0).Reason, text);
    EXPECT_EQ(str(bodies(kFailurePath).at(0), "reason"), text);
  }
  EXPECT_THAT(p_.Twins->All(), IsEmpty());
  EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 0u);
  EXPECT_EQ(p_.Attempts().Size(), 0u);
}

TEST_F(Placement, BookkeepingFailuresAfterAFillNeverUndoTheEntry) {
  {
    SCOPED_TRACE("the twin file cannot be written");
    p_.Twins = std::make_shared<store::TwinStore>(dir_.File("missing-folder/twins.json"));
    ASSERT_TRUE(poll("alpha", buy(1)).at(0).Executed);
    EXPECT_THAT(
        lines(),
        Contains(HasSubstr("agent alpha signal 1: failed to persist local twin (continuing): ")));
    EXPECT_EQ(cloud_->CountOf("POST", kOpenPath), 1u) << "the report still goes out";
    EXPECT_EQ(p_.TradeLog->Recent(0).size(), 1u);
    EXPECT_EQ(p_.SignalLog->Recent(0).at(0).Outcome, "executed");
    EXPECT_FALSE(p_.Seen->IsNew("alpha", 1));
  }
  {
    SCOPED_TRACE("the open report fails");
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    cloud_->AnswerOnce("POST", kOpenPath, {.status = 500, .body = R"({"error":"boom"})"});
    ASSERT_TRUE(poll("alpha", buy(2)).at(0).Executed);
    EXPECT_THAT(lines(),
                Contains(HasSubstr("agent alpha signal 2: executed but report-back failed: ")));
    EXPECT_EQ(p_.Twins->All().at(0).RealRecordID, "");
    EXPECT_EQ(p_.TradeLog->Recent(0).at(0).ID, "");
    EXPECT_FALSE(p_.Seen->IsNew("alpha", 2));
  }
}

TEST_F(Placement, LiquidityBlocks) {
  auto checks = std::make_shared<FakeChecks>();
  p_.Checks = checks;
  {
    SCOPED_TRACE("a thin book is retried twice, then dropped");
    checks->liquidity_answers = {{.ran = true,
                                  .allowed = false,
                                  .retriable = true,
                                  .reason = "liquidity_thin_book",
                                  .message = "the order book is too thin for this order"}};
    const zelvor::Signal s = buy(1);
    for (int pass = 1; pass <= 2; ++pass) {
      auto o = poll("alpha", s);
      EXPECT_EQ(o.at(0).Skipped, "the order book is too thin for this order");
      EXPECT_TRUE(p_.Seen->IsNew("alpha", 1));
      EXPECT_THAT(lines(),
                  Contains(base::Sprintf(
                      "agent alpha signal 1: liquidity gate blocked (liquidity_thin_book), "
                      "retriable attempt %d/3, leaving unseen",
                      pass)));
    }
    auto rows = p_.SignalLog->Recent(0);
    ASSERT_EQ(rows.size(), 1u) << "one row, on the first block";
    EXPECT_TRUE(rows[0].Retriable);
    poll("alpha", s);
    EXPECT_FALSE(p_.Seen->IsNew("alpha", 1));
    rows = p_.SignalLog->Recent(0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Reason,
              "the order book is too thin for this order (dropped after 3 retries)");
    EXPECT_FALSE(rows[0].Retriable);
    EXPECT_THAT(lines(), Contains("agent alpha signal 1: liquidity gate blocked "
                                  "(liquidity_thin_book), retries exhausted after 3 attempts"));
    EXPECT_EQ(p_.LiquidityAttempts().Size(), 0u);
  }
  {
    SCOPED_TRACE("any other block is final at once");
    checks->liquidity_answers = {{.ran = true,
                                  .allowed = false,
                                  .retriable = false,
                                  .reason = "liquidity_book_unavailable",
                                  .message = "no order book could be read"}};
    auto o = poll("alpha", buy(2));
    EXPECT_EQ(o.at(0).Skipped, "no order book could be read");
    EXPECT_FALSE(p_.Seen->IsNew("alpha", 2));
    EXPECT_THAT(lines(), Contains("agent alpha signal 2: liquidity gate blocked: "
                                  "liquidity_book_unavailable (no order book could be read)"));
  }
  EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u) << "a liquidity block is not reported";
  EXPECT_THAT(p_.Twins->All(), IsEmpty());
  EXPECT_FALSE(paperHeld("BTCUSDT|long"));
}

TEST_F(Placement, AStoppingPassPlacesNothingAndKeepsTheSignal) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  signals_->signals["alpha"] = {buy(1)};
  // Cancelled once the agents are read, as a shutdown during the pass would.
  p_.OnFollowedAgents = [&](const std::vector<std::string>&) { cancel(); };
  auto r = p_.PollOnce(ctx);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].Executed);
  EXPECT_TRUE(p_.Seen->IsNew("alpha", 1)) << "processed again after the restart";
  EXPECT_FALSE(paperHeld("BTCUSDT|long"));
  EXPECT_THAT(p_.SignalLog->Recent(0), IsEmpty());
  EXPECT_EQ(cloud_->CountOf("POST", kFailurePath), 0u);
}

}  // namespace placement_test
}  // namespace zelvor::poller
