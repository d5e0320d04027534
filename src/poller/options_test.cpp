// The options road: planning, the entry through the poll, booking, the manual buy and the
// settlement at expiry, against an executor that quotes the options book and settles.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "execution/lifecycle.h"
#include "net/outcome.h"
#include "poller/entry_fakes_test.h"
#include "poller/manual.h"
#include "poller/options.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {

// Forwards to the poller's options members that the tests can't reach through its public
// interface, and fills in a background context where one is needed. It holds a reference, so the
// poller must outlive it; OptRig ensures this by declaring its poller before its peer.
class OptionsPeer {
 public:
  explicit OptionsPeer(Poller& p) : p_(p) {}
  optionsSized contracts(std::optional<zelvor::ExecAgentConfig> cfg, double limit, double forward) {
    return p_.optionsContracts(base::Background(), cfg, limit, forward);
  }
  double cap(std::optional<zelvor::ExecAgentConfig> cfg) { return p_.optionsPremiumCapUSD(cfg); }
  optionsPlanned plan(const zelvor::Signal& s, std::optional<zelvor::ExecAgentConfig> cfg,
                      std::shared_ptr<exec::Executor> ex) {
    return p_.planOptionsEntry(base::Background(), s, cfg, ex);
  }
  optionsPlanned webhookPlan(const zelvor::Signal& s, std::optional<zelvor::ExecAgentConfig> cfg) {
    return p_.planWebhookOptionsEntry(s, cfg);
  }
  // Returns what the booking returns: the entry price per contract in USD, even when the fill was
  // priced in coin, and the id of the record opened for it. The twin, the open report and the
  // trade-log row are side effects that the tests read back from the rig.
  std::pair<double, std::string> record(const optionsFillRecord& rec) {
    return p_.recordOptionsFill(base::Background(), rec);
  }
  // Runs one pass of the read-back for orders whose answer was lost. The tests call it directly
  // and move the clock themselves between passes, so no full poll is needed to reach the end of
  // the waiting window.
  void settleOrderIntents() { p_.settleOrderIntents(base::Background()); }

 private:
  Poller& p_;
};

namespace options_test {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The rig's starting time lies two minutes after the CreatedAt stamp of its signal and 27 days
// before the option expires. That keeps the signal fresh and leaves the contract far outside the
// 24-hour expiry warning.
const base::Time kOptNow = base::Time::Date(2025, 3, 1, 12);
constexpr std::string_view kCall = "BTC-28MAR25-60000-C";

// Stands in for the public delivery-price source that settles forwarded options. It ignores the
// expiry it is asked for and answers with one fixed price, but keeps the index names, so a test
// can check which index a currency was mapped to.
class FakeDeliveryPrices final : public DeliveryPriceReader {
 public:
  base::Result<double> GetDeliveryPrice(const base::Context&, std::string_view index,
                                        base::Time) override {
    asked.emplace_back(index);
    return price;
  }
  base::Result<double> price = 3000.0;
  std::vector<std::string> asked;
};

// One poller whose agent "alpha" trades options on a Deribit connection c1 sized 0.25.
struct OptRig {
  // Wires the fakes first and loads the execution config last, because the load reads the rows set
  // a few lines above it. The lambdas capture this, so a rig must stay where it was built: a
  // copied or moved one would still read the old object's clock and lines.
  OptRig() {
    // This clock is global to the process, unlike p.Now, which belongs to the one poller. Both
    // read the same field, so moving r.clock shifts them together.
    timeutil::SetClockForTest([this] { return clock; });
    p.Source = source;
    p.Seen = std::make_shared<store::Seen>();
    p.AutoExec = autoexec;
    p.Config = config;
    p.Executors = executors;
    p.LiveAck = ack;
    p.Reporter = reporter;
    p.Twins = std::make_shared<store::TwinStore>();
    p.SignalLog = std::make_shared<store::SignalLog>();
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p.Now = [this] { return clock; };
    p.Logf = [this](std::string_view m) { lines.emplace_back(m); };
    config->rows = {cfg};
    executors->by_connection["c1"] = venue;
    // The acknowledgement is keyed by agent slug and connection id. A test that renames either one
    // no longer matches this entry.
    ack->acked = {"alpha|c1"};
    signal.ID = 42;
    signal.Symbol = std::string(kCall);
    signal.Action = "buy";
    signal.CreatedAt = "2025-03-01T11:58:00Z";
    signal.AgentEntryPrice = 1000;
    p.LoadExecConfig(base::Background());
  }
  // Puts the global clock back; otherwise later tests would call a lambda that points into a
  // destroyed rig. For the same reason two rigs should not overlap: the first one destroyed would
  // take the test clock away from the other.
  ~OptRig() { timeutil::ResetClockForTest(); }

  // A fixed size of 0.25 is chosen on purpose between two tenths. Deribit contracts come in steps
  // of 0.1, so the planned size is 0.2, and a test that sees 0.2 knows the rounding ran.
  static zelvor::ExecAgentConfig deribitRow() {
    zelvor::ExecAgentConfig c;
    c.AgentSlug = "alpha";
    c.ConnectionID = "c1";
    c.SubscriptionID = "sub-1";
    c.BrokerType = "deribit";
    c.IsTestnet = true;
    c.QuantityType = "fixed";
    c.QuantityValue = 0.25;
    return c;
  }

  // Copies cfg and signal into the fakes before polling, so a test can change either field between
  // polls and have it take effect. The same signal is offered on each call; whether it is acted on
  // again depends on the poller's Seen set. A failed poll is recorded as a test failure and gives
  // an empty list, so callers should check the size before indexing.
  std::vector<Outcome> poll() {
    config->rows = {cfg};
    source->signals["alpha"] = {signal};
    auto r = p.PollOnce(base::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Outcome>{};
  }
  // Recent(0) returns the whole log with the newest entry first, so rows()[0] is the latest
  // outcome.
  std::vector<store::SignalEntry> rows() { return p.SignalLog->Recent(0); }

  // Declared ahead of the poller, whose time source reads it. Tests move time by assigning to it;
  // nothing here waits for real time.
  base::Time clock = kOptNow;
  Poller p;
  OptionsPeer peer{p};
  // Editing this row does not reach the poller by itself. poll() copies it into config->rows;
  // tests that call the poller directly must edit config->rows and run LoadExecConfig again.
  zelvor::ExecAgentConfig cfg = deribitRow();
  std::shared_ptr<MemorySignals> source = std::make_shared<MemorySignals>();
  std::shared_ptr<FakeAutoExec> autoexec = std::make_shared<FakeAutoExec>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeExecutors> executors = std::make_shared<FakeExecutors>();
  std::shared_ptr<OptionsVenue> venue = std::make_shared<OptionsVenue>();
  std::shared_ptr<FakeLiveAck> ack = std::make_shared<FakeLiveAck>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  // Collects what the poller logs through Logf, so tests can check messages meant for the user
  // that leave no other trace.
  std::vector<std::string> lines;
  zelvor::Signal signal;
};

// ---- planning ----

TEST(OptionsPlanning, ContractCountsRoundToTenthsAndSizeFromEquity) {
  base::LogCapture quiet;
  struct Case {
    std::string type;
    double value;
    double equity;
    double want;          // 0: refused
    std::string refusal;  // a part of the refusal
    bool retriable;
  };
  // The calls below use a limit of 0.02 coin and a forward of 100000, so one contract costs $2000
  // and the 0.1 minimum costs $200. For the percent rows, 10% of an equity of 0.5 is 0.05 coin,
  // and 0.05 / 0.02 gives 2.5 contracts. A size halfway between tenths is not rounded up: 0.25
  // becomes 0.2, and 0.05 is refused instead of becoming 0.1. The type is matched with its case,
  // so "Fixed" is refused.
  const std::vector<Case> cases = {
      {"fixed", 0.25, 0, 0.2, "", false},
      {"fixed", 0.3, 0, 0.3, "", false},
      {"fixed", 0.1, 0, 0.1, "", false},
      {"fixed", 0.05, 0, 0, "0.05 contracts is below Deribit's 0.1 minimum (0.1 costs $200.00",
       false},
      {"fixed", 0, 0, 0, "no number is set", false},
      {"percent", 10, 0.5, 2.5, "", false},
      {"percent_equity", 10, 0.5, 2.5, "", false},
      {"percent", 10, 0, 0, "your Deribit equity could not be read", true},
      {"usd", 100, 0, 0, "(\"usd\" sizing does not apply to an option)", false},
      {"Fixed", 1, 0, 0, "(\"Fixed\" sizing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + plainNumber(c.value));
    OptRig r;
    auto equity = std::make_shared<FakeEquity>();
    // An equity of 0 is treated as one that could not be read. That refusal is the retriable one
    // in the table, since a later read may succeed, while a wrong size or type stays wrong until
    // the user changes it.
    equity->equity = c.equity;
    r.p.Equity = equity;
    r.cfg.QuantityType = c.type;
    r.cfg.QuantityValue = c.value;
    optionsSized got = r.peer.contracts(r.cfg, 0.02, 100000);
    // A wanted size of 0 marks a row that must be refused, so the refusal text and its retriable
    // flag are checked only on that branch.
    if (c.want > 0) {
      EXPECT_FALSE(got.refusal) << got.refusal->Reason;
      EXPECT_DOUBLE_EQ(got.contracts, c.want);
    } else {
      ASSERT_TRUE(got.refusal);
      EXPECT_THAT(got.refusal->Reason, HasSubstr(c.refusal));
      EXPECT_EQ(got.refusal->Retriable, c.retriable);
    }
  }
  OptRig r;
  // Without a config there is no size to work from, so the refusal comes back in the same way as
  // for a bad size.
  EXPECT_THAT(r.peer.contracts(std::nullopt, 0.02, 100000).refusal->Reason,
              HasSubstr("no execution config"));
}

TEST(OptionsPlanning, PremiumCapIsTheSmallerPositiveOfSettingAndConfiguration) {
  struct Case {
    double setting;
    std::optional<double> configured;
    double want;
  };
  // Zero and a missing value both mean that side sets no cap, so they must not win as the smaller
  // number: a setting of 500 with a configured 0 gives 500, not 0. With both positive the lower
  // one holds, whichever side it is on. The result is 0 when neither is positive.
  for (const Case& c : {Case{0, 300, 300}, Case{200, 300, 200}, Case{500, 0, 500},
                        Case{0, std::nullopt, 0}, Case{400, 250, 250}}) {
    OptRig r;
    r.p.OptionsMaxPremiumUSD = c.setting;
    r.cfg.MaxNotionalUSD = c.configured;
    EXPECT_EQ(r.peer.cap(r.cfg), c.want) << c.setting;
  }
}

TEST(OptionsPlanning, DeribitPlanOrRefusal) {
  base::LogCapture quiet;
  {
    SCOPED_TRACE("a plan at the best ask");
    OptRig r;
    // The fake venue offers at 0.0105 coin with a forward of 100000, which is $1050 a contract.
    // The agent paid $1000, so the drift is +5%, inside the 10% cap, and the limit is set at the
    // ask itself.
    optionsPlanned got = r.peer.plan(r.signal, r.cfg, r.venue);
    ASSERT_TRUE(got.plan) << got.refusal.Reason;
    EXPECT_EQ(got.plan->Contract, kCall);
    EXPECT_DOUBLE_EQ(got.plan->Contracts, 0.2);
    EXPECT_EQ(got.plan->LimitCoin, 0.0105);
    EXPECT_EQ(got.plan->Forward, 100000);
    EXPECT_EQ(got.plan->RefUSD, 1000);
    EXPECT_NEAR(got.plan->DriftPct, 5, 1e-9);
    EXPECT_EQ(got.plan->MarkIV, 55);
    EXPECT_EQ(got.plan->Spec.OptionType, "call");
    // The expiry comes from the contract name alone: 28MAR25 is read as that day at 08:00.
    // Settlement later parses the twin's symbol the same way, so both ends agree on the moment.
    EXPECT_EQ(got.plan->Spec.ExpiresAt, base::Time::Date(2025, 3, 28, 8));
    exec::Order order = optionsOrder(*got.plan);
    EXPECT_EQ(order.Side, "long");
    EXPECT_EQ(order.OrderType, "limit");
    // Immediate-or-cancel at the best ask means the order either trades at or below the planned
    // price or is cancelled. A resting remainder would be an option bought later without a fresh
    // premium check.
    EXPECT_EQ(order.TimeInForce, "immediate_or_cancel");
    EXPECT_EQ(order.Price, 0.0105);
    EXPECT_EQ(order.PremiumForward, 100000);
    EXPECT_EQ(order.Strike, 60000);
    EXPECT_EQ(order.ContractSize, 1);
    // The order goes out without a stop: the most a bought option can lose is the premium, which
    // the drift and premium caps have already bounded.
    EXPECT_FALSE(order.StopLoss);
  }
  struct Case {
    std::string name;
    std::function<void(OptRig&)> setup;
    std::string refusal;
    bool retriable;
  };
  // Each row spoils one part of a plan that would otherwise pass, apart from the first, which
  // spoils two to pin the order of the checks. The retriable flag separates conditions that can
  // clear by themselves, such as an unreadable book or an empty ask side, from those that need the
  // user to change a setting.
  const std::vector<Case> cases = {
      {"a broken cap setting refuses first, even without a premium",
       [](OptRig& r) {
         // A value of -1 is refused as a setting that is present but not a number. The missing
         // premium alone would give a retriable refusal, so the non-retriable result shows that
         // the setting is checked first.
         r.p.OptionsMaxPremiumUSD = -1;
         r.signal.AgentEntryPrice.reset();
       },
       "ZELVOR_OPTIONS_MAX_PREMIUM_USD is set but is not a number", false},
      {"no agent premium yet", [](OptRig& r) { r.signal.AgentEntryPrice.reset(); },
       "is not booked yet, so there is no premium to cap this entry against", true},
      {"the book cannot be read",
       [](OptRig& r) { r.venue->quote = base::Unexpected(base::NewError("timeout")); },
       "the options book for BTC-28MAR25-60000-C could not be read (timeout)", true},
      {"an ask past the drift cap", [](OptRig& r) { r.venue->quote->Ticker.BestAskPrice = 0.0111; },
       "the agent paid $1000.00; the best ask is $1110.00, +11.0% -- past the 10% cap", true},
      {"an empty ask side", [](OptRig& r) { r.venue->quote->Ticker.BestAskPrice = 0; },
       "nobody is offering this contract", true},
      {"a cost one cent above the cap", [](OptRig& r) { r.p.OptionsMaxPremiumUSD = 209.99; },
       "0.2 contracts of BTC-28MAR25-60000-C cost $210.00, above your $209.99 options premium cap",
       false},
      {"an unknown quantity type", [](OptRig& r) { r.cfg.QuantityType = "usd"; },
       "sizing does not apply to an option", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptRig r;
    c.setup(r);
    optionsPlanned got = r.peer.plan(r.signal, r.cfg, r.venue);
    ASSERT_FALSE(got.plan);
    EXPECT_THAT(got.refusal.Reason, HasSubstr(c.refusal));
    EXPECT_EQ(got.refusal.Retriable, c.retriable);
  }
  {
    // The cap is inclusive. 0.2 contracts at 0.0105 x 100000 cost $210.00, which passes a cap of
    // 210 and fails the 209.99 used in the table above.
    SCOPED_TRACE("a cost equal to the cap passes");
    OptRig r;
    r.p.OptionsMaxPremiumUSD = 210;
    EXPECT_TRUE(r.peer.plan(r.signal, r.cfg, r.venue).plan);
  }
}

TEST(OptionsPlanning, WebhookForwardsAFixedCountAtTheAgentsPremium) {
  OptRig r;
  r.cfg.BrokerType = "external_webhook";
  // No executor is passed, because a forwarded order has no options book to quote from. The plan
  // takes the agent's own premium of $1000 as its price.
  optionsPlanned got = r.peer.webhookPlan(r.signal, r.cfg);
  ASSERT_TRUE(got.plan) << got.refusal.Reason;
  exec::Order order = webhookOptionsOrder(*got.plan);
  EXPECT_EQ(order.Price, 1000);
  // Order type and time in force stay empty, so the order does not prescribe how the receiving
  // system has to fill it.
  EXPECT_EQ(order.OrderType, "");
  EXPECT_EQ(order.TimeInForce, "");
  EXPECT_DOUBLE_EQ(order.Quantity, 0.2);
  EXPECT_EQ(order.OptionType, "call");
  // A forward of 0 goes with a price already in USD. A coin price needs the forward to be turned
  // into dollars; here a conversion would be wrong.
  EXPECT_EQ(got.plan->Forward, 0);

  r.cfg.QuantityType = "percent";
  // Percent sizing needs an account equity to take the percentage of, which the webhook road has
  // no input for, so a fixed count is required.
  EXPECT_THAT(r.peer.webhookPlan(r.signal, r.cfg).refusal.Reason,
              HasSubstr("sized in a fixed number of contracts"));
}

TEST(OptionsPlanning, DeribitPerpetualsOnlyOnTestnetWithAStop) {
  // The defaults describe an order that passes: opted in, testnet, BTC-PERPETUAL, 250 USD, with a
  // stop, at market and with no leverage. A row names just the field it changes, so a new rule
  // needs a default that satisfies it or the passing rows will fail.
  struct Case {
    std::string name;
    std::string opt_in = "1";
    bool testnet = true;
    std::string symbol = "BTC-PERPETUAL";
    double amount = 250;
    std::optional<double> stop = 90000;
    std::string type = "market";
    std::optional<double> leverage;
    std::string refusal;  // a part of the refusal; empty: it may be sent
  };
  // The opt-in is trimmed but must then be exactly 1; "true" leaves the connection for options
  // only. The symbol is matched without regard to case. Amounts are USD notional in steps of 10,
  // from 10 up to 500, so 255 fails on the step and 5 on the minimum.
  const std::vector<Case> cases = {
      {.name = "passes"},
      {.name = "opt-in with blanks", .opt_in = " 1 "},
      {.name = "opt-in true", .opt_in = "true", .refusal = "for options only"},
      {.name = "mainnet", .testnet = false, .refusal = "testnet only"},
      {.name = "other symbol",
       .symbol = "ETH-PERPETUAL",
       .refusal = "\"ETH-PERPETUAL\" is refused"},
      {.name = "any case", .symbol = "btc-perpetual"},
      {.name = "limit", .type = " Limit ", .refusal = "entered at market"},
      {.name = "leverage", .leverage = 5, .refusal = "leave the leverage field empty"},
      {.name = "no stop", .stop = std::nullopt, .refusal = "never opened without a stop-loss"},
      {.name = "not a multiple", .amount = 255, .refusal = "multiples of 10 (minimum 10); 255"},
      {.name = "cap before multiple", .amount = 510, .refusal = "capped at 500 USD notional"},
      {.name = "below minimum", .amount = 5, .refusal = "(minimum 10); 5 is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err =
        deribitPerpRefusal(c.opt_in, c.testnet, c.symbol, c.amount, c.stop, c.type, c.leverage);
    // An empty refusal text marks a row that must pass. It has to be branched on, because
    // HasSubstr with an empty string would match any error.
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(c.refusal));
    }
  }
}

// ---- the entry road ----

TEST(OptionsRoad, ABtcOptionSignalIsBoughtAndBookedAsACoinPricedTwin) {
  base::LogCapture quiet;
  OptRig r;
  auto outcomes = r.poll();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
  ASSERT_EQ(r.venue->orders.size(), 1u);
  EXPECT_DOUBLE_EQ(r.venue->orders[0].Quantity, 0.2);
  // The client order id must be set before the order is sent. It is the handle by which an order
  // can be looked up at the venue when its answer is lost.
  EXPECT_FALSE(r.venue->orders[0].ClientOrderID.empty());

  std::vector<store::Twin> twins = r.p.Twins->All();
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].Symbol, kCall);
  EXPECT_EQ(twins[0].Side, "long");
  // The twin keeps the premium in coin together with the forward at entry, while the report and
  // the trade log below carry dollars: 0.0105 x 100000 = 1050. Settlement needs both twin fields
  // to work out the dollars paid.
  EXPECT_EQ(twins[0].EntryPrice, 0.0105);
  EXPECT_EQ(twins[0].PriceUnit, "coin");
  EXPECT_EQ(twins[0].EntryForward, 100000);
  EXPECT_EQ(twins[0].EntryIV, 55);
  EXPECT_EQ(twins[0].Origin, "mirror");
  EXPECT_EQ(twins[0].ConnectionID, "c1");
  EXPECT_EQ(twins[0].RealRecordID, "rec-1");

  ASSERT_EQ(r.reporter->opens.size(), 1u);
  const zelvor::TrackRealOpenRequest& open = r.reporter->opens[0];
  EXPECT_NEAR(*open.EntryPrice, 1050, 1e-9);
  EXPECT_EQ(open.Source, "desktop:auto:alpha");
  EXPECT_EQ(open.Note, "fleet auto-execute (option: 0.0105 BTC x forward 100000)");
  EXPECT_EQ(open.SignalID, 42);
  EXPECT_EQ(open.ExchangeOrderID, "ord-1");

  std::vector<store::TradeEntry> trades = r.p.TradeLog->Recent(0);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_NEAR(trades[0].EntryPrice, 1050, 1e-9);
  EXPECT_EQ(trades[0].SignalID, 42);
  ASSERT_EQ(r.rows().size(), 1u);
  EXPECT_EQ(r.rows()[0].Outcome, "executed");
  EXPECT_EQ(r.rows()[0].Reason,
            "bought BTC-28MAR25-60000-C on deribit: 0.2 @ 0.0105 BTC ($1050.00, +5.0% vs the "
            "agent)");
  // After the buy the signal counts as seen, so the next poll does not buy it again.
  EXPECT_FALSE(r.p.Seen->IsNew("alpha", 42));
}

TEST(OptionsRoad, RetriableRefusalsComeBackTwiceThenGiveUp) {
  base::LogCapture quiet;
  struct Case {
    std::string name;
    std::function<void(OptRig&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the book cannot be read",
       [](OptRig& r) { r.venue->quote = base::Unexpected(base::NewError("timeout")); },
       "the options book for BTC-28MAR25-60000-C could not be read (timeout)"},
      {"nobody sold at the limit",
       [](OptRig& r) {
         // The typed error tells the poller that the order ended without a trade. That is a known
         // outcome, unlike a lost answer, so trying again cannot buy twice.
         r.venue->execute = [](const base::Context&,
                               const exec::Order&) -> base::Result<exec::Fill> {
           return base::Unexpected(base::NewTypedError(execution::EntryNotFilledError{
               .Venue = "deribit", .Symbol = std::string(kCall), .Status = "cancelled"}));
         };
       },
       "nobody sold BTC-28MAR25-60000-C at or below 0.0105 BTC ($1050.00; the agent paid "
       "$1000.00), so nothing was bought"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptRig r;
    c.setup(r);
    // The first two tries leave the signal new, so the following poll picks it up again. Here
    // poll() offers the same signal each time and nothing else changes between the passes.
    for (int pass = 1; pass <= 2; ++pass) {
      auto o = r.poll();
      ASSERT_EQ(o.size(), 1u);
      EXPECT_EQ(o[0].Skipped, c.reason);
      EXPECT_TRUE(r.p.Seen->IsNew("alpha", 42));
    }
    // Two refusals for the same reason leave one row in the signal log, and nothing is reported as
    // a failure while another try is still to come.
    ASSERT_EQ(r.rows().size(), 1u);
    EXPECT_TRUE(r.rows()[0].Retriable);
    EXPECT_THAT(r.reporter->failures, IsEmpty());
    // The third try is the last. The signal is marked as seen, a second, final row is written and
    // one failure is reported; the suffix is added to the reason in all three places the user may
    // read it.
    auto o = r.poll();
    const std::string final_reason = c.reason + " (gave up after 3 tries)";
    EXPECT_EQ(o.at(0).Skipped, final_reason);
    EXPECT_FALSE(r.p.Seen->IsNew("alpha", 42));
    ASSERT_EQ(r.rows().size(), 2u);
    EXPECT_EQ(r.rows()[0].Reason, final_reason);
    EXPECT_FALSE(r.rows()[0].Retriable);
    ASSERT_EQ(r.reporter->failures.size(), 1u);
    EXPECT_EQ(r.reporter->failures[0].Reason, final_reason);
    EXPECT_EQ(r.reporter->failures[0].Symbol, kCall);
    EXPECT_THAT(r.lines, Contains(HasSubstr("agent alpha signal 42 (BTC-28MAR25-60000-C): options "
                                            "entry refused: ")));
  }
}

// ---- booking ----

optionsFillRecord deribitFill(OptRig& r, std::string slug, std::string origin) {
  // The slug is copied and not moved, because Source is built from it further down in the same
  // initializer; the origin has no later use and can be moved. The fill carries no order id of its
  // own, so the record's ExchangeOrderID is the one that ends up in the report.
  return optionsFillRecord{
      .Slug = slug,
      .Origin = std::move(origin),
      .Source = "desktop:auto:" + slug,
      .SignalID = 42,
      .Action = "buy",
      .ExchangeOrderID = "desktop-c1-42",
      .Cfg = r.cfg,
      .HaveCfg = true,
      .Executor = r.venue,
      .Fill = exec::Fill{.Venue = "deribit", .Price = 0.0123, .Quantity = 0.5},
      .Plan =
          optionsEntryPlan{.Contract = std::string(kCall), .Forward = 100000, .Contracts = 0.5}};
}

TEST(OptionsBooking, CoinFillsReportUSDAndWebhookFillsStayInUSD) {
  base::LogCapture quiet;
  {
    SCOPED_TRACE("deribit");
    OptRig r;
    auto [usd, id] = r.peer.record(deribitFill(r, "alpha", "mirror"));
    // 0.0123 coin at a forward of 100000 is $1230. The twin checked below keeps the 0.0123.
    EXPECT_NEAR(usd, 1230, 1e-9);
    EXPECT_EQ(id, "rec-1");
    EXPECT_NEAR(*r.reporter->opens.at(0).EntryPrice, 1230, 1e-9);
    EXPECT_EQ(r.reporter->opens[0].ExchangeOrderID, "desktop-c1-42");
    store::Twin t = r.p.Twins->All().at(0);
    EXPECT_EQ(t.EntryPrice, 0.0123);
    EXPECT_EQ(t.PriceUnit, "coin");
    EXPECT_EQ(t.EntryForward, 100000);
    EXPECT_EQ(r.p.TradeLog->Recent(0).at(0).SignalID, 42);
  }
  {
    SCOPED_TRACE("webhook");
    OptRig r;
    // Starts from the Deribit record and replaces the fill and the forward. The price of 1000 must
    // pass through unchanged, and the twin must carry no coin unit: settlement would otherwise
    // multiply it by a forward of 0.
    optionsFillRecord rec = deribitFill(r, "alpha", "mirror");
    rec.Fill = exec::Fill{.Venue = "external", .Price = 1000, .Quantity = 0.2};
    rec.Plan.Forward = 0;
    EXPECT_EQ(r.peer.record(rec).first, 1000);
    EXPECT_EQ(*r.reporter->opens.at(0).EntryPrice, 1000);
    store::Twin t = r.p.Twins->All().at(0);
    EXPECT_EQ(t.PriceUnit, "");
    EXPECT_TRUE(t.Forwarded);
  }
  {
    SCOPED_TRACE("an own strategy's row carries no signal id");
    OptRig r;
    optionsFillRecord rec = deribitFill(r, "ownstrategy:7", "local");
    r.peer.record(rec);
    // The record still holds signal id 42, but with the local origin it yields 0. The trade-log
    // row then cannot be paired with an agent's signal that happens to have the same number.
    EXPECT_EQ(optionsPairableSignalID(rec), 0);
    EXPECT_EQ(r.p.TradeLog->Recent(0).at(0).SignalID, 0);
  }
}

TEST(OptionsBooking, ATwinThatCannotBeSavedIsSaidLoudlyAndStillReported) {
  base::LogCapture quiet;
  testing::TempDir dir;
  // The rig's in-memory twin store is replaced by one backed by a file. The option is already
  // bought when the save fails, so the booking has to go on: the open report and the trade-log row
  // are still written, and the user is told about the position in the log and in the protection
  // log.
  OptRig r;
  // A folder that does not exist: every write of the twin file fails.
  r.p.Twins = std::make_shared<store::TwinStore>(dir.path() + "/missing/twins.json");
  auto [usd, id] = r.peer.record(deribitFill(r, "alpha", "mirror"));
  EXPECT_NEAR(usd, 1230, 1e-9);
  EXPECT_THAT(r.lines, Contains(HasSubstr("desktop:auto:alpha: UNSAVED POSITION -- "
                                          "BTC-28MAR25-60000-C was BOUGHT on deribit but could "
                                          "not be SAVED")));
  std::vector<store::ProtectionEntry> rows = r.p.ProtectionLog->Recent(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EventType, "untracked_position");
  EXPECT_THAT(rows[0].TriggerReason, HasSubstr("adopt it from Account"));
  EXPECT_EQ(r.reporter->opens.size(), 1u);
  EXPECT_EQ(r.p.TradeLog->Recent(0).size(), 1u);
}

// ---- manual buy ----

class ScriptedAssessor final : public Assessor {
 public:
  // This and the next overload give the answer without noting the call. Only the plan variant
  // records, so a test that finds one entry in asked also knows that the plan was what got
  // reviewed.
  base::Result<Assessment> AssessManual(const base::Context&, std::string_view, std::string_view,
                                        const zelvor::SignalSummary&) override {
    return answer;
  }
  base::Result<Assessment> AssessManualAt(const base::Context&, std::string_view, std::string_view,
                                          const zelvor::SignalSummary&, double) override {
    return answer;
  }
  base::Result<Assessment> AssessManualPlan(const base::Context&, std::string_view symbol,
                                            std::string_view side, const zelvor::SignalSummary&,
                                            double, const ManualPlan& plan) override {
    asked.push_back(std::string(symbol) + " " + std::string(side));
    plans.push_back(plan);
    return answer;
  }
  // The default confidence equals the minimum used in the first gate test, so that test sits
  // exactly on the boundary.
  base::Result<Assessment> answer = Assessment{.Aligned = true, .Confidence = 0.7};
  std::vector<std::string> asked;
  std::vector<ManualPlan> plans;
};

// The contract is given in lower case with blanks around it, so each test that buys also checks
// that the name is cleaned up before it is used. The reference premium of $980 equals the fake
// venue's mark, as a fresh preview would show it.
ManualOptionsRequest manualBuy(double contracts = 0.25) {
  return ManualOptionsRequest{.Slug = "alpha",
                              .Contract = " btc-28mar25-60000-c ",
                              .Contracts = contracts,
                              .RefPremiumUSD = 980};
}

TEST(ManualOptions, BuysByHandThroughTheOptionsBook) {
  base::LogCapture quiet;
  OptRig r;
  // The mark is 0.0098 x 100000 = $980; the ask lies 7.1 % above it.
  auto got = r.p.ManualOptionsEntry(base::Background(), manualBuy());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Contract, kCall);
  EXPECT_DOUBLE_EQ(got->Contracts, 0.2);
  // The limit is the ask, not the mark. 1050 / 980 is about 1.071, inside the 10% a manual buy
  // allows above the mark.
  EXPECT_EQ(got->PriceCoin, 0.0105);
  EXPECT_NEAR(got->PriceUSD, 1050, 1e-9);
  EXPECT_EQ(got->Forward, 100000);
  EXPECT_EQ(r.venue->orders.at(0).Symbol, kCall);
  EXPECT_EQ(r.venue->orders[0].TimeInForce, "immediate_or_cancel");
  store::Twin t = r.p.Twins->All().at(0);
  EXPECT_EQ(t.Symbol, kCall);
  EXPECT_EQ(t.Origin, "local");
  // A manual entry has no signal id to tell it apart, so its nonce carries a prefix of its own.
  // The report leaves the signal id out, and the trade log stores 0.
  EXPECT_THAT(t.EntryNonce, HasSubstr("manual-"));
  EXPECT_EQ(r.reporter->opens.at(0).Source, "desktop:manual:alpha");
  EXPECT_FALSE(r.reporter->opens[0].SignalID);
  EXPECT_EQ(r.p.TradeLog->Recent(0).at(0).SignalID, 0);

  // The same contract again never reaches the venue.
  auto again = r.p.ManualOptionsEntry(base::Background(), manualBuy());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "you already hold BTC-28MAR25-60000-C; close it before buying it again");
  // The refusal comes from the app's own check of the twins. It must not be counted as the
  // venue's, since no order was sent; the order count below confirms that.
  EXPECT_FALSE(RefusalIsTheVenues(again.error()));
  EXPECT_EQ(r.venue->orders.size(), 1u);
}

// A buy whose answer was lost is not a refusal of the venue: nothing is reported as refused,
// no twin is written, and no second buy of the contract goes through while the first is read
// back at the venue. Found, it is booked as the buy; never found (or when the venue cannot look
// orders up), one report at the end of the window tells the user to check Deribit.
TEST(ManualOptions, ABuyWhoseAnswerWasLostIsNeitherRefusedNorBoughtTwice) {
  base::LogCapture quiet;
  for (bool can_look_up : {true, false}) {
    SCOPED_TRACE(can_look_up ? "shown on the second pass" : "the venue cannot look it up");
    OptRig r;
    // The wrapper marks the error as one whose outcome is unknown. A plain error here would be
    // taken as the venue's refusal and reported as such.
    r.venue->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
      return base::Unexpected(net::WithOutcomeUnknown(base::NewError("deribit: read timed out")));
    };
    // When find is left unset, the fake acts as a venue that cannot look orders up. The second
    // round relies on this.
    if (can_look_up) {
      r.venue->find = [&r](const base::Context&,
                           const exec::Order& o) -> base::Result<std::optional<exec::Fill>> {
        // The lookups come back empty at first. An order that is not found yet must not be taken
        // as proof that it was never placed, so the poller has to keep looking until the window
        // ends.
        if (r.venue->looked_up.size() < 3) return std::optional<exec::Fill>();
        return std::optional<exec::Fill>(exec::Fill{
            .Venue = "deribit", .Price = 0.0105, .Quantity = o.Quantity, .OrderID = "ord-9"});
      };
    }
    auto got = r.p.ManualOptionsEntry(base::Background(), manualBuy());
    ASSERT_FALSE(got);
    ASSERT_NE(base::As<ManualOutcomeUnknownError>(got.error()), nullptr) << got.error().Text();
    EXPECT_THAT(got.error().Text(), HasSubstr("the options buy was sent to Deribit but no answer "
                                              "came back (deribit: read timed out), so it may be "
                                              "open there"));
    EXPECT_FALSE(RefusalIsTheVenues(got.error()));
    EXPECT_THAT(r.reporter->failures, IsEmpty()) << "not reported as the venue's refusal";
    EXPECT_THAT(r.p.Twins->All(), IsEmpty());

    // The contract is blocked although no twin exists yet. The pending order does the blocking,
    // because a second buy could double a position that is already open.
    auto again = r.p.ManualOptionsEntry(base::Background(), manualBuy());
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Text(), HasSubstr("an earlier buy of BTC-28MAR25-60000-C got no "
                                                "answer from the venue"));
    EXPECT_EQ(r.venue->orders.size(), 1u);

    // Seven passes of 15 seconds add up to 105 seconds, enough for the waiting window to end. The
    // order count stays at one: a pass looks the order up and does not send it again.
    for (int i = 0; i < 7; ++i) {
      r.clock = r.clock.Add(base::Second * 15);
      r.peer.settleOrderIntents();
    }
    EXPECT_EQ(r.venue->orders.size(), 1u) << "never sent again";
    if (can_look_up) {
      ASSERT_EQ(r.p.Twins->All().size(), 1u);
      const store::Twin t = r.p.Twins->All()[0];
      EXPECT_EQ(t.Symbol, kCall);
      // The quantity comes from the order that the lookup echoes back, which holds the rounded 0.2
      // and not the requested 0.25.
      EXPECT_EQ(t.Qty, 0.2);
      EXPECT_THAT(t.EntryNonce, HasSubstr("manual-"));
      ASSERT_EQ(r.reporter->opens.size(), 1u);
      EXPECT_EQ(r.reporter->opens[0].Source, "desktop:manual:alpha");
      EXPECT_THAT(r.reporter->failures, IsEmpty());
    } else {
      EXPECT_THAT(r.p.Twins->All(), IsEmpty());
      ASSERT_EQ(r.reporter->failures.size(), 1u);
      // The report names the client order id, so the user can match it with an order on the
      // exchange. It is sent once, however many passes ran.
      EXPECT_THAT(r.reporter->failures[0].Reason,
                  HasSubstr("manual options buy for " + std::string(kCall) + " (client order id " +
                            r.venue->orders[0].ClientOrderID +
                            ") sent to Deribit but no answer came back"));
      EXPECT_THAT(r.reporter->failures[0].Reason,
                  HasSubstr("check your positions and open orders on Deribit"));
      // Clearing the hook brings back the fake's normal fill. The buy then succeeds, which shows
      // that the end of the window also lifted the block on the contract.
      r.venue->execute = nullptr;
      EXPECT_TRUE(r.p.ManualOptionsEntry(base::Background(), manualBuy()))
          << "the contract can be bought again once the window has ended";
    }
  }
}

// A buy whose answer was lost and that the read-back then finds resting unfilled at its limit is
// no position: nothing is booked, and the user hears where the order stands. (Before, the
// read-back booked it as a held option.)
TEST(ManualOptions, ABuyFoundRestingByTheReadBackIsNotBooked) {
  base::LogCapture quiet;
  OptRig r;
  r.venue->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
    return base::Unexpected(net::WithOutcomeUnknown(base::NewError("deribit: read timed out")));
  };
  r.venue->find = [&r](const base::Context&,
                       const exec::Order& o) -> base::Result<std::optional<exec::Fill>> {
    if (r.venue->looked_up.size() < 2) return std::optional<exec::Fill>();
    // Price and quantity look like those of a real fill; Resting is what tells them apart. Code
    // that booked on the quantity alone would record an option nobody has sold yet.
    return std::optional<exec::Fill>(exec::Fill{.Venue = "deribit",
                                                .Price = 0.0105,
                                                .Quantity = o.Quantity,
                                                .OrderID = "ord-9",
                                                .Resting = true});
  };
  ASSERT_FALSE(r.p.ManualOptionsEntry(base::Background(), manualBuy()));
  for (int i = 0; i < 3; ++i) {
    r.clock = r.clock.Add(base::Second * 15);
    r.peer.settleOrderIntents();
  }
  EXPECT_EQ(r.venue->orders.size(), 1u) << "never sent again";
  EXPECT_THAT(r.p.Twins->All(), IsEmpty()) << "a resting order is no position";
  EXPECT_THAT(r.reporter->opens, IsEmpty());
  // One failure is reported under the manual source. The order is still live at the venue, so the
  // text tells the user to cancel it there if it should not fill.
  ASSERT_EQ(r.reporter->failures.size(), 1u);
  EXPECT_EQ(r.reporter->failures[0].Reason,
            "the order for BTC-28MAR25-60000-C is resting on Deribit unfilled; no position was "
            "recorded -- cancel it on the exchange if it should not fill");
  EXPECT_EQ(r.reporter->failures[0].Source, "desktop:manual:alpha");
}

TEST(ManualOptions, RefusalsSayWhatWasNotDone) {
  base::LogCapture quiet;
  struct Case {
    std::string name;
    std::function<void(OptRig&, ManualOptionsRequest&)> setup;
    std::string text;
    bool app = true;  // this app's refusal, not the venue's
  };
  // The texts are compared in full because the user reads them as they are. The mark is 0.0098 x
  // 100000 = $980, so the highest accepted ask is $1078: an ask of 0.0108, or $1080, is refused. A
  // contract count is limited to 0.1 through 10000.
  const std::vector<Case> cases = {
      {"not an option", [](OptRig&, ManualOptionsRequest& q) { q.Contract = "BTCUSDT"; },
       "\"BTCUSDT\" is not a listed option contract"},
      {"ETH", [](OptRig&, ManualOptionsRequest& q) { q.Contract = "ETH-28MAR25-3000-C"; },
       "ETH options are not supported yet; only BTC options are mirrored"},
      {"no preview", [](OptRig&, ManualOptionsRequest& q) { q.RefPremiumUSD = 0; },
       "preview the contract first: there is no premium to cap the entry against"},
      {"below the minimum", [](OptRig&, ManualOptionsRequest& q) { q.Contracts = 0.05; },
       "the size must be at least Deribit's 0.1 contract minimum"},
      {"above the maximum", [](OptRig&, ManualOptionsRequest& q) { q.Contracts = 10000.1; },
       "the size must be no greater than 10000 contracts"},
      {"not a Deribit connection",
       [](OptRig& r, ManualOptionsRequest&) { r.config->rows[0].BrokerType = "binance"; },
       "this exchange connection cannot hold option contracts -- the Options mode needs a "
       "Deribit connection"},
      {"an ask more than 10 % above the mark",
       [](OptRig& r, ManualOptionsRequest&) { r.venue->quote->Ticker.BestAskPrice = 0.0108; },
       "BTC-28MAR25-60000-C is worth about $980.00 on the venue right now, but the cheapest "
       "offer is $1080.00 -- more than 10% above it, so nothing was bought. Preview again for a "
       "fresh price."},
      {"nobody sold",
       [](OptRig& r, ManualOptionsRequest&) {
         r.venue->execute = [](const base::Context&,
                               const exec::Order&) -> base::Result<exec::Fill> {
           // A sent order that nobody filled still counts as the app's refusal: the venue did its
           // job and the limit was simply not met. The plain error in the next row is the venue's
           // own.
           return base::Unexpected(base::NewTypedError(execution::EntryNotFilledError{}));
         };
       },
       "nobody sold BTC-28MAR25-60000-C at or below 0.0105 BTC ($1050.00), so nothing was bought "
       "-- try again, or preview again for a fresh price"},
      {"the venue refuses",
       [](OptRig& r, ManualOptionsRequest&) {
         r.venue->execute = [](const base::Context&,
                               const exec::Order&) -> base::Result<exec::Fill> {
           return base::Unexpected(base::NewError("deribit: not_enough_funds"));
         };
       },
       "deribit: not_enough_funds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptRig r;
    r.p.LoadExecConfig(base::Background());
    ManualOptionsRequest q = manualBuy();
    c.setup(r, q);
    // Some rows change the config row after the rig was built, so it must be loaded again or the
    // poller would still work with the old broker type.
    r.p.LoadExecConfig(base::Background());
    auto got = r.p.ManualOptionsEntry(base::Background(), q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(base::As<ManualAppRefusedError>(got.error()) != nullptr, c.app);
    EXPECT_THAT(r.p.Twins->All(), IsEmpty());
    // Only the venue's refusal is reported as a failure. The app's own refusals are already
    // answered to the user who pressed the button.
    if (c.app) {
      EXPECT_THAT(r.reporter->failures, IsEmpty());
    } else {
      ASSERT_EQ(r.reporter->failures.size(), 1u);
      EXPECT_EQ(r.reporter->failures[0].Source, "desktop:manual:alpha");
      EXPECT_EQ(r.reporter->failures[0].Reason,
                "manual options entry refused by the venue: deribit: not_enough_funds");
    }
  }
  {
    SCOPED_TRACE("10000.04 rounds to 10000 and exactly 10 % above the mark passes");
    OptRig r;
    // 0.01078 x 100000 is $1078, exactly 10% above the $980 mark, so the limit is inclusive. The
    // size is rounded before it is compared with the maximum: 10000.04 becomes 10000 and passes,
    // while 10000.1 in the table is refused.
    r.venue->quote->Ticker.BestAskPrice = 0.01078;
    auto got = r.p.ManualOptionsEntry(base::Background(), manualBuy(10000.04));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_DOUBLE_EQ(got->Contracts, 10000);
  }
}

TEST(ManualOptions, TheAIGateReviewsThePlanUnlessOverridden) {
  base::LogCapture quiet;
  {
    SCOPED_TRACE("at exactly the minimum confidence it passes");
    OptRig r;
    auto ai = std::make_shared<ScriptedAssessor>();
    r.p.SetGate(ai, 0.7);
    ASSERT_TRUE(r.p.ManualOptionsEntry(base::Background(), manualBuy()));
    ASSERT_EQ(ai->asked.size(), 1u);
    // The review is asked about BTCUSDT, the underlying market, and not about the option contract;
    // the contract travels in the plan.
    EXPECT_EQ(ai->asked[0], "BTCUSDT long");
    ASSERT_TRUE(ai->plans[0].Option);
    EXPECT_EQ(ai->plans[0].Option->Contract, kCall);
    // The most that can be lost is the whole premium: 0.2 contracts at the $980 mark make $196. At
    // the ask of $1050 it would be $210, so this also pins which price the review is given.
    EXPECT_NEAR(ai->plans[0].Option->MaxLossUSD, 196, 1e-9);
  }
  {
    SCOPED_TRACE("not aligned blocks");
    OptRig r;
    auto ai = std::make_shared<ScriptedAssessor>();
    // The confidence of 0.9 is well above the 0.5 minimum, so the block can only come from the
    // missing alignment.
    ai->answer = Assessment{.Aligned = false, .Confidence = 0.9, .Reason = "against the trend"};
    r.p.SetGate(ai, 0.5);
    auto got = r.p.ManualOptionsEntry(base::Background(), manualBuy());
    ASSERT_FALSE(got);
    const ManualGateBlockedError* blocked = base::As<ManualGateBlockedError>(got.error());
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(got.error().Text(), "entry blocked: assessment not aligned (against the trend)");
    EXPECT_THAT(r.venue->orders, IsEmpty());
  }
  {
    SCOPED_TRACE("a failing review is only logged under the override");
    OptRig r;
    auto ai = std::make_shared<ScriptedAssessor>();
    ai->answer = base::Unexpected(base::NewError("provider down"));
    r.p.SetGate(ai, 0.5);
    ManualOptionsRequest q = manualBuy();
    // Without the override a review that fails blocks the buy, so an unavailable provider does not
    // let entries through unreviewed. With the override the same request goes through, and the log
    // records that the user asked for it.
    auto blocked = r.p.ManualOptionsEntry(base::Background(), q);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Text(), "assessment failed, entry blocked: provider down");
    q.OverrideVerdict = true;
    ASSERT_TRUE(r.p.ManualOptionsEntry(base::Background(), q));
    EXPECT_THAT(r.lines, Contains(HasSubstr("manual options entry: OVERRIDDEN by explicit "
                                            "acknowledgement for BTC-28MAR25-60000-C")));
  }
}

// ---- settlement at expiry ----

store::Twin optionTwin(std::string symbol = std::string(kCall)) {
  // Two contracts bought at 0.05 coin with a forward of 62000 cost 0.05 x 62000 x 2 = $6200, the
  // paid amount in the settlement summaries below.
  return store::Twin{.Slug = "alpha",
                     .Symbol = std::move(symbol),
                     .Side = "long",
                     .EntryPrice = 0.05,
                     .Qty = 2,
                     .RealRecordID = "rec-9",
                     .Origin = "mirror",
                     .ConnectionID = "c1",
                     .PriceUnit = "coin",
                     .EntryForward = 62000};
}

TEST(OptionsExpiry, WarnsOnceThenSettlesAtTheDeliveryPrint) {
  base::LogCapture quiet;
  OptRig r;
  r.p.LoadExecConfig(base::Background());
  ASSERT_TRUE(r.p.Twins->Open(kCall, optionTwin()));
  // The row holds the dollar premium of 0.05 x 62000 = 3100 a contract, while the twin holds the
  // coin one. It has no connection id although the twin has c1, and settlement still has to find
  // and close it.
  ASSERT_TRUE(r.p.TradeLog->Open(store::TradeEntry{.ID = "rec-9",
                                                   .Slug = "alpha",
                                                   .Symbol = std::string(kCall),
                                                   .Side = "long",
                                                   .EntryPrice = 3100,
                                                   .Qty = 2}));
  const base::Time expiry = base::Time::Date(2025, 3, 28, 8);
  // Lists the protection log's event types with the newest first, so index 0 is what the last pass
  // wrote.
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const store::ProtectionEntry& e : r.p.ProtectionLog->Recent(0)) out.push_back(e.EventType);
    return out;
  };

  // The warning window includes its far edge. One second more than 24 hours before expiry writes
  // nothing, and exactly 24 hours writes the warning. The second call at the same time adds no
  // row, because the twin's key is already in the warned set.
  r.clock = expiry.Add(-base::Hour * 24 - base::Second);
  r.p.SettleExpiredOptions(base::Background());
  EXPECT_THAT(kinds(), IsEmpty());
  r.clock = expiry.Add(-base::Hour * 24);
  r.p.SettleExpiredOptions(base::Background());
  r.p.SettleExpiredOptions(base::Background());
  ASSERT_EQ(kinds().size(), 1u);
  EXPECT_EQ(r.p.ProtectionLog->Recent(0)[0].TriggerReason,
            "BTC-28MAR25-60000-C expires 28 Mar 08:00 UTC and settles at the venue's delivery "
            "print -- close it before then if you do not want it settled");

  // At 29 minutes 59 seconds after expiry the venue is not even asked for a price; at exactly 30
  // minutes settlement starts.
  r.clock = expiry.Add(base::Minute * 30 - base::Second);
  r.p.SettleExpiredOptions(base::Background());
  EXPECT_THAT(r.venue->delivery_asked, IsEmpty());

  // Still listed: one waiting note, however many polls.
  r.clock = expiry.Add(base::Minute * 30);
  r.venue->held = true;
  r.p.SettleExpiredOptions(base::Background());
  r.p.SettleExpiredOptions(base::Background());
  EXPECT_EQ(kinds().size(), 2u);
  EXPECT_EQ(kinds()[0], "awaiting_settlement");

  // Gone from the venue; the report fails once, so the twin stays for the next poll.
  r.venue->held = false;
  // The failed report returns before the twin is removed and before the logs are written, so the
  // next pass can repeat the whole booking without leaving a half-closed position.
  r.reporter->fail_closes = true;
  r.p.SettleExpiredOptions(base::Background());
  EXPECT_EQ(r.p.Twins->All().size(), 1u);
  r.reporter->fail_closes = false;
  r.p.SettleExpiredOptions(base::Background());
  EXPECT_THAT(r.p.Twins->All(), IsEmpty());
  // The fake also keeps the attempt that failed, which is why there are two closes and the second
  // is the one that counted.
  ASSERT_EQ(r.reporter->closes.size(), 2u);
  const zelvor::TrackRealCloseRequest& close = r.reporter->closes[1];
  EXPECT_EQ(close.ID, "rec-9");
  // The delivery price is 65000, so a 60000 call pays 5000 a contract. The report carries this
  // price per contract with a quantity of 2, not the total.
  EXPECT_EQ(close.ExitPrice, 5000);
  EXPECT_EQ(close.ExitQuantity, 2);
  EXPECT_EQ(close.ExitTimestamp, expiry);
  EXPECT_EQ(close.Note, "settled at expiry: BTC delivery 65000.00");
  EXPECT_EQ(r.venue->delivery_asked.at(0), "BTC 2025-03-28T08:00:00Z");

  store::TradeEntry row = r.p.TradeLog->Recent(0).at(0);
  EXPECT_EQ(row.ExitPrice, 5000);
  // The row is closed at the expiry, not at the time of the poll that noticed it, so a late or
  // repeated poll gives the same trade history.
  EXPECT_EQ(row.ClosedAt, expiry);
  // The coin payoff 5000 / 65000 against the coin premium 0.05.
  EXPECT_NEAR(*row.PnLPct, (5000.0 / 65000 - 0.05) / 0.05 * 100, 1e-9);
  EXPECT_EQ(kinds()[0], "settled_at_expiry");
  // Worth 2 x 5000 = 10000, less the 6200 paid, leaves 3800. The percentage above is taken in coin
  // instead, so it differs from 3800 / 6200: the coin's own price moved between entry and expiry.
  EXPECT_EQ(r.p.ProtectionLog->Recent(0)[0].TriggerReason,
            "settled at the BTC delivery print $65000.00: worth $10000.00 (paid $6200.00, P&L "
            "$3800.00)");
}

TEST(OptionsExpiry, ForwardedAndUnpricedOptions) {
  base::LogCapture quiet;
  const base::Time settle_at = base::Time::Date(2025, 3, 28, 9);
  {
    SCOPED_TRACE("a forwarded ETH put settles from the public delivery price");
    OptRig r;
    r.clock = settle_at;
    // With a single executor that does not offer option settlement, the cast in
    // settleExpiredOption gives null and the twin takes the forwarded road.
    r.p.Executors = nullptr;
    r.p.Executor = std::make_shared<FakeExecutor>("external");
    auto prices = std::make_shared<FakeDeliveryPrices>();
    r.p.DeliveryPrices = prices;
    r.p.LoadExecConfig(base::Background());
    store::Twin t = optionTwin("ETH-28MAR25-3500-P");
    // The empty unit makes this twin priced in USD. A coin-priced one would be left on the book
    // there, even with a delivery-price source present.
    t.PriceUnit = "";
    t.EntryPrice = 100;
    t.EntryForward = 0;
    t.ConnectionID = "";
    t.RealRecordID = "";
    t.Slug = "webhooked";
    ASSERT_TRUE(r.p.Twins->Open(t.Symbol, t));
    r.p.SettleExpiredOptions(base::Background());
    EXPECT_EQ(prices->asked, std::vector<std::string>{"eth_usd"});
    EXPECT_THAT(r.p.Twins->All(), IsEmpty());
    // The twin has no record id, so there is no record to close and no report goes out. It is
    // still settled locally, and a log line says why the track record shows nothing.
    EXPECT_THAT(r.reporter->closes, IsEmpty());
    EXPECT_THAT(r.lines, Contains(HasSubstr("never recorded on your Zelvor track record")));
    // A 3500 put at a delivery of 3000 pays 500, so two are worth $1000. The paid amount is 100 x
    // 2 = $200, with no forward involved.
    EXPECT_EQ(r.p.ProtectionLog->Recent(0).at(0).TriggerReason,
              "settled at the ETH delivery print $3000.00: worth $1000.00 (paid $200.00, P&L "
              "$800.00); forwarded to your webhook -- the downstream system's own settlement is "
              "not visible to this app");
  }
  {
    SCOPED_TRACE("a coin-priced twin whose connection moved stays on the book");
    OptRig r;
    r.clock = settle_at;
    // The twin still names c1, which is no longer configured, so no executor that can settle is
    // found for it. Being coin-priced, it is not settled from the public price either.
    r.config->rows[0].ConnectionID = "c2";
    r.cfg.ConnectionID = "c2";
    r.p.LoadExecConfig(base::Background());
    ASSERT_TRUE(r.p.Twins->Open(kCall, optionTwin()));
    r.p.SettleExpiredOptions(base::Background());
    r.p.SettleExpiredOptions(base::Background());
    EXPECT_EQ(r.p.Twins->All().size(), 1u);
    // Two passes leave one note. Its key has a prefix of its own, so it does not silence the note
    // for an option the venue still lists.
    ASSERT_EQ(r.p.ProtectionLog->Recent(0).size(), 1u);
    EXPECT_THAT(r.p.ProtectionLog->Recent(0)[0].TriggerReason, HasSubstr("it stays on the book"));
  }
  {
    SCOPED_TRACE("a put above its strike is worth nothing");
    OptRig r;
    r.clock = settle_at;
    r.p.LoadExecConfig(base::Background());
    ASSERT_TRUE(r.p.Twins->Open("BTC-28MAR25-60000-P", optionTwin("BTC-28MAR25-60000-P")));
    ASSERT_TRUE(r.p.TradeLog->Open(store::TradeEntry{
        .Slug = "alpha", .Symbol = "BTC-28MAR25-60000-P", .Side = "long", .Qty = 2}));
    r.p.SettleExpiredOptions(base::Background());
    // The strike is 60000 and the delivery 65000, so the put pays nothing. A price of 0 is a real
    // exit here: the report is still sent and the row is closed at -100%, not treated as having no
    // price.
    EXPECT_EQ(r.reporter->closes.at(0).ExitPrice, 0);
    store::TradeEntry row = r.p.TradeLog->Recent(0).at(0);
    EXPECT_EQ(row.ExitPrice, 0);
    EXPECT_EQ(row.PnLPct, -100);
    EXPECT_THAT(r.p.ProtectionLog->Recent(0).at(0).TriggerReason,
                HasSubstr("worth $0.00 (paid $6200.00, P&L $-6200.00)"));
  }
  {
    SCOPED_TRACE("while paused nothing is settled");
    OptRig r;
    r.clock = settle_at;
    ASSERT_TRUE(r.p.Twins->Open(kCall, optionTwin()));
    r.p.SetPaused(true);
    // The pause is honoured by the poll and not by SettleExpiredOptions, which has no such check.
    // Calling that method directly here would settle the twin.
    r.poll();
    EXPECT_EQ(r.p.Twins->All().size(), 1u);
    EXPECT_THAT(r.venue->delivery_asked, IsEmpty());
  }
}

}  // namespace options_test
}  // namespace zelvor::poller
