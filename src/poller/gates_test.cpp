// The gates of the entry road, driven through the poll: every stop with its outcome, signal-log
// row, retry rule, failure report and log line.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace gates_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every relative time in these tests counts from this instant. The rig's signal is created at
// 11:58:00Z, so it is two minutes old whenever the clock stands here.
const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z

// GoogleTest builds a new fixture object for each test, so the constructor pins the clock before
// the test body runs and the destructor releases it afterwards, also when an assertion ends the
// body early. A test that needs moving time may install its own clock on top.
class ClockFixture : public ::testing::Test {
 protected:
  ClockFixture() {
    timeutil::SetClockForTest([] { return kNow; });
  }
  ~ClockFixture() override { timeutil::ResetClockForTest(); }
};

// One poller with every source and policy in place; a signal that passes every gate.
struct Rig {
  // The fakes are declared below p but have default initializers, so they exist before this body
  // runs. The poller gets shared pointers to the same objects, which is why a test can change a
  // fake after construction and still steer the poller with it.
  Rig() {
    p.Source = source;
    p.Seen = std::make_shared<store::Seen>();
    p.AutoExec = autoexec;
    p.ExecAuth = auth;
    p.Config = config;
    p.Executors = executors;
    p.LiveAck = ack;
    p.Reporter = reporter;
    p.Twins = std::make_shared<store::TwinStore>();
    p.SignalLog = std::make_shared<store::SignalLog>();
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.Checks = checks;
    // The limit is a percentage of the signal's entry price. With an entry of 100, a mark of 106
    // is 6.00% away and stops the signal; the default mark of 100 is 0% away.
    p.PriceDivergencePct = 5;
    // The lambda holds this, so a Rig has to stay where it was built: a copied or moved one would
    // carry a poller that still writes into the lines of the first. The text is copied because a
    // string_view does not keep it alive.
    p.Logf = [this](std::string_view m) { lines.emplace_back(m); };

    // These four settings belong together. The row sends alpha to connection c1, the executors
    // resolve c1 to the venue, the mark equals the signal's entry, and the acknowledgement key
    // joins slug and connection with a bar. Change the slug or connection in one place and the
    // others must follow, or the signal stops at an earlier gate than the one under test.
    config->rows = {row("alpha", "c1")};
    executors->by_connection["c1"] = venue;
    venue->mark = 100.0;
    ack->acked = {"alpha|c1"};

    // This is the baseline that passes: a long entry at 100 with its stop below at 95. Most cases
    // spoil one property of it, so that the stop they see can be put down to that property.
    signal.ID = 10;
    signal.Symbol = "BTCUSDT";
    signal.Action = "buy";
    signal.CreatedAt = "2025-03-01T11:58:00Z";
    signal.Assessment = "aligned";
    signal.Confidence = 0.8;
    signal.EntryPrice = 100;
    signal.StopLossPrice = 95;
  }

  // The values fit the baseline signal: a fixed quantity of 2 needs no equity lookup, and no stop
  // or take-profit is configured, so the signal's own levels are what reaches the order.
  static zelvor::ExecAgentConfig row(std::string slug, std::string connection) {
    zelvor::ExecAgentConfig c;
    c.AgentSlug = std::move(slug);
    c.ConnectionID = std::move(connection);
    c.SubscriptionID = "sub-1";
    c.BrokerType = "binance";
    c.QuantityType = "fixed";
    c.QuantityValue = 2;
    return c;
  }

  // One pass with the signal listed for slug.
  std::vector<Outcome> poll() {
    // The signal is listed afresh under the current slug on each call, so a second poll() offers
    // the same ID again and the seen store decides whether it is handled. Reading slug here, not
    // in the constructor, lets a case change it in its setup.
    source->signals[slug] = {signal};
    // A failed pass is recorded as a test failure and gives an empty vector. Callers therefore
    // check the size or use at(0), which throws on an empty vector, before they look at an
    // outcome.
    auto r = p.PollOnce(base::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Outcome>{};
  }

  // Settled means that the seen store no longer calls this ID new under this slug, so a later pass
  // will not try it again. Asking under another slug would give an unrelated answer, hence the use
  // of the rig's own.
  bool settled() { return !p.Seen->IsNew(slug, signal.ID); }

  // The poller is declared first and so destroyed last, after the fakes' local pointers and the
  // captured lines; its own shared pointers keep the fakes alive until then.
  Poller p;
  std::shared_ptr<MemorySignals> source = std::make_shared<MemorySignals>();
  std::shared_ptr<FakeAutoExec> autoexec = std::make_shared<FakeAutoExec>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeExecutors> executors = std::make_shared<FakeExecutors>();
  std::shared_ptr<FakeExecutor> venue = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeLiveAck> ack = std::make_shared<FakeLiveAck>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::shared_ptr<FakeChecks> checks = std::make_shared<FakeChecks>();
  std::vector<std::string> lines;
  std::string slug = "alpha";
  zelvor::Signal signal;
};

// The expected signal-log row. The two flags default to false, so a case that gives just status
// and reason also asserts that the row is neither retriable nor overridable.
struct Row {
  std::string status;
  std::string reason;
  bool retriable = false;
  bool overridable = false;
};

// The expected failure report to the cloud. The symbol is the instrument meant to be traded, which
// for an option differs from the signal's symbol when the signal carries a separate ticker.
struct Report {
  std::string symbol;
  std::string side;
  std::string reason;
};

// One stop and its traces. skipped and log are compared as whole strings, so a change of wording
// in the poller shows up here. done tells whether one pass settles the signal; an empty row or
// report asserts that none was written, not that it goes unchecked.
struct Case {
  std::string name;
  std::function<void(Rig&)> setup;
  std::string skipped;
  bool done;
  std::optional<Row> row;
  std::optional<Report> report;
  std::string log;
};

// The outcome carries a short text for this stop, "live mirroring not acknowledged", while the
// signal log and the log line carry this longer one. The two are checked separately.
const std::string kLiveReason =
    "this agent's signals are placed on your LIVE account only after you acknowledge it -- "
    "switch the agent off and on again to acknowledge, or take this signal by hand";
const std::string kStrategyReason =
    "this strategy has no exchange connection or order size set, so nothing was placed -- set a "
    "connection and size on its subscription, then send the signal again";
// Used when the account class is not recognised. Unlike the plain live reason it goes with a
// retriable row, and the log line gets "; leaving unseen to retry" appended.
const std::string kUnknownLiveReason =
    "this app cannot tell whether this agent's connection trades real money, so its signals wait "
    "for your acknowledgement -- switch the agent off and on again to acknowledge, or check the "
    "connection on the Exchange Keys screen";
// One text serves the outcome, the row, the report and the log line of the Deribit case, so the
// four cannot drift apart.
const std::string kDeribitText =
    "this app trades Deribit for options only: a spot or perpetual order is never sent there -- "
    "use the Options (Deribit) mode, or a spot exchange for this agent";
// The symbol is written into the text, so the cases that expect it have to keep the rig's BTCUSDT.
const std::string kNothingLeft =
    "nothing left to close: this app holds no BTCUSDT position on this agent's connection -- it "
    "was closed already, or never opened here";
const std::string kNoEquity =
    "Skipped: your order size could not be determined -- percent/risk sizing needs your account "
    "equity and your exchange did not report it.";

// The table is built by a function call inside the test, after the string constants above have
// been initialised. The order of the entries carries no meaning, since each one runs on a rig of
// its own. Where a setup breaks two things at once, the expected text shows which gate answers
// first.
std::vector<Case> stopCases() {
  return {
      {"auto-execute off", [](Rig& r) { r.autoexec->off = {"alpha"}; }, "auto-execute off", true,
       Row{"skipped", "auto-execute is off for this agent", false, true}, std::nullopt,
       "agent alpha signal 10 (buy BTCUSDT): auto-execute off"},
      {"own strategy without configuration", [](Rig& r) { r.slug = "ownstrategy:7"; },
       "no exchange connection or order size is set for this strategy", true,
       Row{"blocked", kStrategyReason},
       Report{"BTCUSDT", "long", "no exchange connection or order size is set for this strategy"},
       "own strategy ownstrategy:7 signal 10 (buy BTCUSDT): no exchange connection or order size "
       "is set for this strategy"},
      {"own strategy, configuration not loaded yet",
       [](Rig& r) {
         // The rig's row belongs to alpha, so under this slug there would be no configuration even
         // if the load worked. The failed load has to win: a missing row settles the signal for
         // good, while a load that failed proves nothing about the row and must leave the signal
         // queued.
         r.slug = "ownstrategy:7";
         r.config->fail = true;
       },
       "execution-config unavailable", false,
       Row{"skipped", "waiting for your connection settings to load; this signal is still queued",
           true},
       std::nullopt,
       "agent ownstrategy:7 signal 10: execution-config not loaded yet; leaving unseen to retry"},
      {"followed agent, configuration not loaded yet", [](Rig& r) { r.config->fail = true; },
       "execution-config unavailable", false,
       Row{"skipped", "waiting for your connection settings to load; this signal is still queued",
           true},
       std::nullopt,
       "agent alpha signal 10: execution-config not loaded yet; leaving unseen to retry"},
      {"sell while a long entry by hand on the connection is being read back",
       [](Rig& r) {
         // A sell would close a long, and an entry with a lost answer may or may not have become
         // one. Going on now could close nothing and then have the long turn up afterwards, so the
         // signal waits.
         r.signal.Action = "sell";
         r.p.Intents = std::make_shared<store::OrderIntents>();
         // The intent belongs to another slug, beta, but sits on the same connection c1. The
         // expected wait shows that connection and symbol tie the two together, not the agent. A
         // failing ASSERT in a lambda leaves just the lambda, which is why the test looks for
         // fatal failures after the setup.
         ASSERT_TRUE(r.p.Intents->Put({.Key = "manual-1",
                                       .Kind = std::string(store::kIntentManualEntry),
                                       .State = std::string(store::kIntentUnknown),
                                       .Slug = "beta",
                                       .ConnectionID = "c1",
                                       .Symbol = "BTCUSDT",
                                       .Side = "long",
                                       .Quantity = 1,
                                       .SentAt = kNow,
                                       .UnknownSince = kNow}));
       },
       "waiting for an order whose answer was lost", false,
       Row{"skipped",
           "an order on BTCUSDT got no answer and is being looked up on your exchange; this "
           "signal waits for it and is still queued",
           true},
       std::nullopt,
       "agent alpha signal 10 (sell BTCUSDT): an entry of BTCUSDT on this connection got no "
       "answer and is being looked up on the venue, and this signal would close it; leaving "
       "unseen to retry"},
      {"sell while a long entry by hand typed in lower case (btcusdt) is being read "
       "back",
       [](Rig& r) {
         // Same situation as the case before, with the intent's symbol in lower case. The match
         // must not depend on the case of the letters, and the expected texts still name BTCUSDT.
         r.signal.Action = "sell";
         r.p.Intents = std::make_shared<store::OrderIntents>();
         ASSERT_TRUE(r.p.Intents->Put({.Key = "manual-1",
                                       .Kind = std::string(store::kIntentManualEntry),
                                       .State = std::string(store::kIntentUnknown),
                                       .Slug = "beta",
                                       .ConnectionID = "c1",
                                       .Symbol = "btcusdt",
                                       .Side = "long",
                                       .Quantity = 1,
                                       .SentAt = kNow,
                                       .UnknownSince = kNow}));
       },
       "waiting for an order whose answer was lost", false,
       Row{"skipped",
           "an order on BTCUSDT got no answer and is being looked up on your exchange; this "
           "signal waits for it and is still queued",
           true},
       std::nullopt,
       "agent alpha signal 10 (sell BTCUSDT): an entry of BTCUSDT on this connection got no "
       "answer and is being looked up on the venue, and this signal would close it; leaving "
       "unseen to retry"},
      {"option without a configuration",
       [](Rig& r) {
         // Without a configuration the baseline signal would stop with "no executor configured".
         // Here the ticker marks it as an option, although Symbol is still BTCUSDT, and the option
         // refusal has to come first. The report then names the option and not BTCUSDT.
         r.p.Config = nullptr;
         r.signal.AgentTicker = "BTC-27DEC24-60000-C";
       },
       "option instruments are not supported by the desktop app", true,
       Row{"blocked", "option instruments are not supported by the desktop app"},
       Report{"BTC-27DEC24-60000-C", "long",
              "option instruments are not supported by the desktop app"},
       "agent alpha signal 10 (buy BTCUSDT -> BTC-27DEC24-60000-C): option instruments are not "
       "supported by the desktop app"},
      {"option on a connection that cannot hold it",
       [](Rig& r) { r.signal.Symbol = "BTC-27DEC24-60000-P"; },
       "this agent trades listed options, and your connected exchange cannot hold them -- connect "
       "Deribit to mirror it",
       true,
       Row{"blocked",
           "this agent trades listed options, and your connected exchange cannot hold them -- "
           "connect Deribit to mirror it"},
       Report{"BTC-27DEC24-60000-P", "long",
              "this agent trades listed options, and your connected exchange cannot hold them -- "
              "connect Deribit to mirror it"},
       "agent alpha signal 10 (buy BTC-27DEC24-60000-P -> BTC-27DEC24-60000-P): this agent trades "
       "listed options, and your connected exchange cannot hold them -- connect Deribit to mirror "
       "it"},
      {"not authorized",
       [](Rig& r) {
         // The third field is left at its default, so this refusal is final: the signal settles
         // and the row is not retriable.
         r.auth->verdict = {false, "execution authorization expired -- renew it in the app"};
       },
       "execution authorization expired -- renew it in the app", true,
       Row{"blocked", "execution authorization expired -- renew it in the app"}, std::nullopt,
       "agent alpha signal 10 (buy BTCUSDT): execution authorization expired -- renew it in the "
       "app"},
      {"authorization not confirmed yet: waits for a later pass",
       [](Rig& r) {
         // The third field set to true makes the refusal a temporary one. The status is still
         // "blocked", but the row is retriable and the signal stays new.
         r.auth->verdict = {false, "not confirmed with the cloud service yet", true};
       },
       "not confirmed with the cloud service yet", false,
       Row{"blocked", "not confirmed with the cloud service yet", true}, std::nullopt,
       "agent alpha signal 10 (buy BTCUSDT): not confirmed with the cloud service yet; leaving "
       "unseen to retry"},
      {"hold", [](Rig& r) { r.signal.Action = "hold"; }, "unsupported action: hold", true,
       Row{"skipped", "unsupported action: hold"}, std::nullopt,
       "agent alpha signal 10: unsupported action: hold"},
      {"exit with nothing held", [](Rig& r) { r.signal.Action = "exit"; }, "nothing left to close",
       true, Row{"skipped", kNothingLeft}, std::nullopt,
       "agent alpha signal 10 (exit BTCUSDT): " + kNothingLeft},
      {"close with nothing held", [](Rig& r) { r.signal.Action = "close"; },
       "nothing left to close", true, Row{"skipped", kNothingLeft}, std::nullopt,
       "agent alpha signal 10 (close BTCUSDT): " + kNothingLeft},
      {"spot order to Deribit", [](Rig& r) { r.config->rows[0].BrokerType = " Deribit "; },
       kDeribitText, true, Row{"blocked", kDeribitText}, Report{"BTCUSDT", "long", kDeribitText},
       "agent alpha signal 10 (buy BTCUSDT): " + kDeribitText},
      {"live account not acknowledged", [](Rig& r) { r.ack->acked.clear(); },
       "live mirroring not acknowledged", true, Row{"blocked", kLiveReason, false, true},
       std::nullopt, "agent alpha signal 10: " + kLiveReason},
      {"live account without an acknowledgement policy", [](Rig& r) { r.p.LiveAck = nullptr; },
       "live mirroring not acknowledged", true, Row{"blocked", kLiveReason, false, true},
       std::nullopt, "agent alpha signal 10: " + kLiveReason},
      {"account of an unknown class waits for the acknowledgement",
       [](Rig& r) {
         // Both changes are needed. With the acknowledgement in place an unknown class trades, and
         // with a known live class the stop settles at once. An empty class leaves the question
         // open, so the row is retriable as well as overridable.
         r.ack->acked.clear();
         r.venue->caps.AssetClass = "";
       },
       "live mirroring not acknowledged", false, Row{"blocked", kUnknownLiveReason, true, true},
       std::nullopt, "agent alpha signal 10: " + kUnknownLiveReason + "; leaving unseen to retry"},
      {"prop-firm budget breached",
       [](Rig& r) {
         // The check supplies the bare sentence and the poller puts "would breach your prop-firm
         // risk limits: " in front. The expected row is not overridable, in contrast to the other
         // guard stops in this table.
         r.checks->breach = {.breach = true,
                             .reason =
                                 "this trade risks 150.00 at your stop against 100.00 of "
                                 "remaining budget"};
       },
       "guard: would breach your prop-firm risk limits: this trade risks 150.00 at your stop "
       "against 100.00 of remaining budget",
       true,
       Row{"blocked",
           "would breach your prop-firm risk limits: this trade risks 150.00 at your stop against "
           "100.00 of remaining budget",
           false, false},
       std::nullopt,
       "agent alpha signal 10: guard blocked: would breach your prop-firm risk limits: this trade "
       "risks 150.00 at your stop against 100.00 of remaining budget"},
      {"open-position limit",
       [](Rig& r) {
         // One open position meets a limit of one, so the limit counts as reached at equality. The
         // position is in another symbol, which keeps the duplicate-exposure guard out of the
         // case.
         r.p.MaxOpenPositions = 1;
         ASSERT_TRUE(r.p.Twins->Open("ETHUSDT", {.Symbol = "ETHUSDT", .Side = "long", .Qty = 1}));
       },
       "guard: max positions reached", true, Row{"blocked", "max positions reached", false, true},
       std::nullopt, "agent alpha signal 10: guard blocked: max positions reached"},
      {"leg already held",
       [](Rig& r) {
         // Same symbol, side and connection as the entry the signal asks for. A short leg here
         // would take the buy down the exit road instead of to this guard.
         ASSERT_TRUE(r.p.Twins->Open(
             "BTCUSDT", {.Symbol = "BTCUSDT", .Side = "long", .Qty = 1, .ConnectionID = "c1"}));
       },
       "guard: duplicate exposure", true, Row{"blocked", "duplicate exposure", false, true},
       std::nullopt, "agent alpha signal 10: guard blocked: duplicate exposure"},
      {"no stop", [](Rig& r) { r.signal.StopLossPrice.reset(); }, "guard: no stop loss in signal",
       true, Row{"blocked", "no stop loss in signal", false, true}, std::nullopt,
       "agent alpha signal 10: guard blocked: no stop loss in signal"},
      {"a stop of 0 is no stop", [](Rig& r) { r.signal.StopLossPrice = 0; },
       "guard: no stop loss in signal", true, Row{"blocked", "no stop loss in signal", false, true},
       std::nullopt, "agent alpha signal 10: guard blocked: no stop loss in signal"},
      {"below the confidence floor",
       [](Rig& r) {
         // The confidence sits just under the floor, and the two decimals in the reason are enough
         // to tell them apart: 0.59 < 0.60.
         r.p.GuardMinConfidence = 0.6;
         r.signal.Confidence = 0.59;
       },
       "guard: below confidence floor (0.59 < 0.60)", true,
       Row{"blocked", "below confidence floor (0.59 < 0.60)", false, true}, std::nullopt,
       "agent alpha signal 10: guard blocked: below confidence floor (0.59 < 0.60)"},
      {"stale",
       [](Rig& r) {
         // The signal is 1 minute 59.5 seconds old at the pinned clock, well past the limit of one
         // minute. The timestamp also has a fraction and a numeric offset, so the case needs a
         // parser that takes more than the plain Z form.
         r.p.MaxSignalAge = base::Minute;
         r.signal.CreatedAt = "2025-03-01T11:58:00.5+00:00";
       },
       "guard: signal stale", true, Row{"blocked", "signal stale", false, true}, std::nullopt,
       "agent alpha signal 10: guard blocked: signal stale"},
      {"no configuration for a followed agent", [](Rig& r) { r.config->rows.clear(); },
       "no BYOK subscription for this agent", true,
       Row{"skipped",
           "you have no BYOK connection set up for this agent, so nothing could execute it"},
       std::nullopt, "agent alpha signal 10: no BYOK execution-config for this agent; skipping"},
      {"executor cannot be built", [](Rig& r) { r.executors->by_connection.clear(); },
       "executor unavailable: no vaulted credentials for connection \"c1\"", true,
       Row{"failed",
           "your exchange connection could not be opened, so this signal was not executed"},
       std::nullopt,
       "agent alpha signal 10: no executor for connection c1 (binance): no vaulted credentials "
       "for connection \"c1\""},
      {"no executor at all", [](Rig& r) { r.p.Config = nullptr; }, "no executor configured", true,
       Row{"skipped", "no exchange connection is configured for this agent"}, std::nullopt,
       "agent alpha signal 10: no executor configured"},
      {"price ran away", [](Rig& r) { r.venue->mark = 106.0; },
       "price moved too far from signal entry", true,
       Row{"blocked", "price moved too far from signal entry"}, std::nullopt,
       "agent alpha signal 10: price divergence 6.00% > 5.00% threshold "
       "(signal=100.00000000 mark=106.00000000)"},
      {"percent sizing without equity",
       [](Rig& r) {
         // Ten percent of an unknown equity is no size: the rig sets no equity source. The entry
         // has to be refused, since falling back to one unit could be far too large.
         r.config->rows[0].QuantityType = "percent";
         r.config->rows[0].QuantityValue = 10;
       },
       kNoEquity, true, Row{"blocked", kNoEquity}, std::nullopt,
       "agent alpha signal 10: no usable order size (quantity_type=\"percent\"), skipping rather "
       "than placing one unit"},
      {"fixed sizing without a quantity", [](Rig& r) { r.config->rows[0].QuantityValue.reset(); },
       "Skipped: your order size could not be determined -- fixed sizing needs a quantity, and "
       "your subscription sets none.",
       true,
       Row{"blocked",
           "Skipped: your order size could not be determined -- fixed sizing needs a quantity, "
           "and your subscription sets none."},
       std::nullopt,
       "agent alpha signal 10: no usable order size (quantity_type=\"fixed\"), skipping rather "
       "than placing one unit"},
      {"unknown quantity type", [](Rig& r) { r.config->rows[0].QuantityType = "lots"; },
       "Skipped: your order size could not be determined -- the quantity type \"lots\" is not "
       "one this app knows, and this signal carries no quantity.",
       true,
       Row{"blocked",
           "Skipped: your order size could not be determined -- the quantity type \"lots\" is not "
           "one this app knows, and this signal carries no quantity."},
       std::nullopt,
       "agent alpha signal 10: no usable order size (quantity_type=\"lots\"), skipping rather "
       "than placing one unit"},
  };
}

class EntryGates : public ClockFixture {};

// Runs each entry of the table through one pass and compares all its traces; entries that stay
// queued get a second pass. An ASSERT that fails ends the whole test, so later entries are then
// not run, while a failed EXPECT lets the loop go on.
TEST_F(EntryGates, EveryStopWithItsRowReportRetryAndLogLine) {
  base::LogCapture quiet;
  for (const Case& c : stopCases()) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps twins, intents, seen marks and log rows from leaking into the
    // next one.
    Rig r;
    c.setup(r);
    // ASSERT_TRUE inside a setup lambda returns from the lambda alone. Without this check the pass
    // would run on a half-built rig and report misleading failures.
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<Outcome> outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    const Outcome& o = outcomes[0];
    EXPECT_EQ(o.AgentSlug, r.slug);
    EXPECT_EQ(o.SignalID, 10);
    EXPECT_FALSE(o.Executed);
    EXPECT_EQ(o.Skipped, c.skipped);
    EXPECT_EQ(r.settled(), c.done);
    // Checked for every stop, because a correct message beside an order that still went out would
    // be the worst result.
    EXPECT_THAT(r.venue->orders, IsEmpty()) << "nothing is placed";

    // Kept for the comparison after the second pass as well, so it is a copy of the rows and not a
    // fresh read each time.
    const std::vector<store::SignalEntry> rows = r.p.SignalLog->Recent(0);
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Outcome, c.row->status);
      EXPECT_EQ(rows[0].Reason, c.row->reason);
      EXPECT_EQ(rows[0].Retriable, c.row->retriable);
      EXPECT_EQ(rows[0].Overridable, c.row->overridable);
      EXPECT_EQ(rows[0].Slug, r.slug);
      EXPECT_EQ(rows[0].ID, 10);
      // The row is stamped with the poller's clock, not with the signal's creation time, which is
      // two minutes earlier.
      EXPECT_EQ(rows[0].ProcessedAt, kNow);
    } else {
      EXPECT_THAT(rows, IsEmpty());
    }

    if (c.report) {
      ASSERT_EQ(r.reporter->failures.size(), 1u);
      const zelvor::TrackRealFailureRequest& f = r.reporter->failures[0];
      EXPECT_EQ(f.Symbol, c.report->symbol);
      EXPECT_EQ(f.Side, c.report->side);
      EXPECT_EQ(f.Reason, c.report->reason);
      // The source names the automatic road and the slug, so an own strategy's failures are told
      // apart from a followed agent's.
      EXPECT_EQ(f.Source, "desktop:auto:" + r.slug);
    } else {
      EXPECT_THAT(r.reporter->failures, IsEmpty());
    }
    EXPECT_THAT(r.reporter->opens, IsEmpty());
    // Contains asks for the exact line somewhere among the captured ones; other lines beside it
    // are allowed.
    EXPECT_THAT(r.lines, Contains(c.log));

    // A signal that stays new meets the same gate on the next pass and writes no second row.
    if (!c.done) {
      // The lines of the first pass have to go, or the check below would be met by the old line
      // even if the second pass logged nothing.
      r.lines.clear();
      r.poll();
      EXPECT_EQ(r.p.SignalLog->Recent(0).size(), rows.size());
      EXPECT_THAT(r.lines, Contains(c.log));
      // Two passes are still within the limit of three that the unknown account class is given; a
      // third pass here would settle that case.
      EXPECT_FALSE(r.settled());
    }
  }
}

// The counterpart of the table: it proves that the untouched rig reaches the venue, so a stop seen
// in the other test comes from its setup and not from the rig.
TEST_F(EntryGates, ASignalThatPassesEveryGateIsPlaced) {
  base::LogCapture quiet;
  Rig r;
  auto outcomes = r.poll();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
  EXPECT_EQ(outcomes[0].Skipped, "");
  EXPECT_TRUE(r.settled());
  ASSERT_EQ(r.venue->orders.size(), 1u);
  const exec::Order& o = r.venue->orders[0];
  EXPECT_EQ(o.Symbol, "BTCUSDT");
  EXPECT_EQ(o.Side, "long");
  // The quantity comes from the configuration row, while price and stop come from the signal.
  EXPECT_EQ(o.Quantity, 2);
  EXPECT_EQ(o.Price, 100);
  EXPECT_EQ(o.StopLoss, 95) << "the signal's stop when none is configured";
  EXPECT_EQ(o.TakeProfit, std::nullopt);
  EXPECT_THAT(r.venue->marks_asked, Contains("BTCUSDT"));
  // The breach check gets the final figures of the order: at a stop of 95 and a quantity of 2 the
  // trade puts (100 - 95) x 2 = 10 at risk.
  EXPECT_THAT(r.checks->breach_calls, Contains("BTCUSDT long entry=100 stop=95 qty=2"));
  EXPECT_EQ(r.checks->liquidity_calls, 1);
}

// Each block has its own rig and a trace naming it. The blocks cover what the table cannot:
// signals that go on although a gate looks at them, the split between entries and exits, and waits
// that run over several passes.
TEST_F(EntryGates, ClassificationAndEdgesBetweenGates) {
  base::LogCapture quiet;
  {
    SCOPED_TRACE("a closing signal leaves the entry road before the authorization");
    Rig r;
    // The refusal would settle an entry at once. The held short leg turns the buy into an exit,
    // and exits must not depend on this permission, or an expired authorization would trap the
    // user in an open position.
    r.auth->verdict = {false, "execution authorization expired"};
    ASSERT_TRUE(r.p.Twins->Open(
        "BTCUSDT", {.Symbol = "BTCUSDT", .Side = "short", .Qty = 1, .ConnectionID = "c1"}));
    auto outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    // The refusal must show up neither in the outcome nor in the log lines, which tells that the
    // gate was passed by and not merely overruled later.
    EXPECT_NE(outcomes[0].Skipped, "execution authorization expired");
    EXPECT_THAT(r.lines, Not(Contains(HasSubstr("execution authorization expired"))));
    EXPECT_THAT(r.venue->orders, IsEmpty()) << "no entry is placed for a closing signal";
    // The exit road closed the short leg on the agent's connection (this fake refuses closes).
    EXPECT_THAT(r.venue->closes, ElementsAre("BTCUSDT short 100"));
    EXPECT_EQ(outcomes[0].Skipped, "close error: close not scripted");
    EXPECT_FALSE(r.settled()) << "a failed exit is tried again on the next pass";
  }
  {
    SCOPED_TRACE("BUY in capitals against a short leg is no exit: it opens a long leg");
    Rig r;
    ASSERT_TRUE(r.p.Twins->Open(
        "BTCUSDT", {.Symbol = "BTCUSDT", .Side = "short", .Qty = 1, .ConnectionID = "c1"}));
    // In lower case this signal closes the short leg, as the block above shows. In capitals it is
    // not taken for an exit, yet the order's side still comes out as long.
    r.signal.Action = "BUY";
    auto outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
    ASSERT_EQ(r.venue->orders.size(), 1u);
    EXPECT_EQ(r.venue->orders[0].Side, "long");
  }
  {
    SCOPED_TRACE("buy against a short leg opens a long leg in isolate mode");
    Rig r;
    // The row's mode decides here: the same buy against the same short leg is an exit without it.
    // The mode is also handed on in the order, so that the executor knows to leave the other side
    // alone.
    r.config->rows[0].OpposingSideMode = "isolate";
    ASSERT_TRUE(r.p.Twins->Open(
        "BTCUSDT", {.Symbol = "BTCUSDT", .Side = "short", .Qty = 1, .ConnectionID = "c1"}));
    auto outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
    ASSERT_EQ(r.venue->orders.size(), 1u);
    EXPECT_EQ(r.venue->orders[0].OpposingSideMode, "isolate");
  }
  {
    SCOPED_TRACE("without a twin store nothing is an exit, and no guard or price check runs");
    Rig r;
    // The missing stop and a mark 900% away from the entry would each stop the signal if a twin
    // store were present. The empty list of asked marks shows that the price is not even read.
    r.p.Twins = nullptr;
    r.signal.StopLossPrice.reset();
    r.venue->mark = 1000.0;
    auto outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
    EXPECT_THAT(r.venue->marks_asked, IsEmpty());
  }
  {
    SCOPED_TRACE("a gap of exactly the threshold goes on");
    Rig r;
    // The gap is 500 / 10000 = 5.00%, equal to the limit, and the gate stops only what lies above
    // it. The stop moves with the entry so that it stays on the losing side of a long.
    r.signal.EntryPrice = 10000;
    r.signal.StopLossPrice = 9900;
    r.venue->mark = 10500.0;
    auto outcomes = r.poll();
    EXPECT_TRUE(outcomes.at(0).Executed) << outcomes.at(0).Skipped;
  }
  {
    SCOPED_TRACE("a failed mark read lets the signal through");
    Rig r;
    // The mark is a result that may hold an error. A price that cannot be read is no evidence of a
    // runaway price, so the entry goes on.
    r.venue->mark = base::Unexpected(base::NewError("ticker down"));
    EXPECT_TRUE(r.poll().at(0).Executed);
  }
  {
    SCOPED_TRACE("a prop-firm check that could not be made is logged and skipped");
    Rig r;
    // breach = false together with a reason means that the check could not be made, not that the
    // trade is within budget. The entry goes on, and the log line is what remains of it.
    r.checks->breach = {.breach = false,
                        .reason = "the stop is on the wrong side of the entry for this direction"};
    EXPECT_TRUE(r.poll().at(0).Executed);
    EXPECT_THAT(r.lines,
                Contains("agent alpha signal 10: skipping the prop-firm breach check -- the stop "
                         "is on the wrong side of the entry for this direction"));
  }
  {
    SCOPED_TRACE("a configured percent stop is placed as a price but not weighed");
    Rig r;
    // With the signal's own stop gone, the configured one is the only stop left. It satisfies the
    // guard that refuses the same signal in stopCases() for having none.
    r.signal.StopLossPrice.reset();
    r.config->rows[0].StopLossEnabled = true;
    r.config->rows[0].StopLossType = "percent";
    r.config->rows[0].StopLossValue = 2;
    auto outcomes = r.poll();
    EXPECT_TRUE(outcomes.at(0).Executed) << outcomes.at(0).Skipped;
    EXPECT_EQ(r.venue->orders.at(0).StopLoss, 2);
    EXPECT_THAT(r.checks->breach_calls, IsEmpty());
  }
  {
    SCOPED_TRACE("a followed agent without configuration or source trades the default");
    Rig r;
    // With no configuration source the poller falls back on its own Executor and Quantity, hence
    // the order of 0.5 and not the row's 2. The paper class matters too: with LiveAck unset, a
    // live account would be blocked.
    r.p.Config = nullptr;
    r.p.Executor = r.venue;
    r.p.Quantity = 0.5;
    r.p.LiveAck = nullptr;
    r.venue->caps.AssetClass = "paper";
    auto outcomes = r.poll();
    EXPECT_TRUE(outcomes.at(0).Executed) << outcomes.at(0).Skipped;
    EXPECT_EQ(r.venue->orders.at(0).Quantity, 0.5);
  }
  {
    SCOPED_TRACE("a testnet connection needs no acknowledgement");
    Rig r;
    // The row and the executor both say testnet here. The row's flag alone does not lift the need
    // for an acknowledgement, as the later block on live credentials shows.
    r.config->rows[0].IsTestnet = true;
    r.venue->testnet = true;
    r.ack->acked.clear();
    EXPECT_TRUE(r.poll().at(0).Executed);
  }
  {
    SCOPED_TRACE(
        "an account of an unknown class trades once acknowledged, and waits at most 3 "
        "passes otherwise");
    Rig r;
    // The acknowledgement from the rig is still in place, so the unknown class alone does not hold
    // the entry back.
    r.venue->caps.AssetClass = "";
    EXPECT_TRUE(r.poll().at(0).Executed);
    Rig waiting;
    // A class that is filled in but not recognised is treated like an empty one. The first two
    // passes leave the signal new and the third settles it without an order, so it does not stay
    // queued for ever.
    waiting.venue->caps.AssetClass = "margin_x";
    waiting.ack->acked.clear();
    waiting.poll();
    waiting.poll();
    EXPECT_FALSE(waiting.settled());
    waiting.poll();
    EXPECT_TRUE(waiting.settled()) << "given up after the third pass";
    EXPECT_TRUE(waiting.venue->orders.empty());
  }
  {
    SCOPED_TRACE("a connection the row calls testnet but whose credentials trade live needs one");
    Rig r;
    // The executor still answers that it is not testnet, and that answer wins over the row: real
    // money could be moved, so the acknowledgement is required.
    r.config->rows[0].IsTestnet = true;
    r.ack->acked.clear();
    auto o = r.poll().at(0);
    EXPECT_FALSE(o.Executed);
    EXPECT_EQ(o.Skipped, "live mirroring not acknowledged");
    EXPECT_TRUE(r.venue->orders.empty());
  }
  {
    SCOPED_TRACE("an own strategy's low confidence passes the guard");
    Rig r;
    // Slug, configuration row and acknowledgement key have to change together, or the signal would
    // stop at the missing configuration or the live gate before the confidence matters. A followed
    // agent with 0.1 against a floor of 0.9 would be blocked.
    r.slug = "ownstrategy:7";
    r.config->rows[0].AgentSlug = "ownstrategy:7";
    r.ack->acked = {"ownstrategy:7|c1"};
    r.p.GuardMinConfidence = 0.9;
    r.signal.Confidence = 0.1;
    EXPECT_TRUE(r.poll().at(0).Executed);
  }
  {
    SCOPED_TRACE("an options entry on a connection that cannot price it is refused and settled");
    Rig r;
    // Deribit passes the test for a connection that can hold options, so the refusal comes from
    // the next need: the executor has to read the options book, and this fake cannot. The refusal
    // is final and is reported after one pass.
    r.config->rows[0].BrokerType = "deribit";
    r.signal.Symbol = "BTC-27DEC24-60000-C";
    r.signal.AgentEntryPrice = 1000;
    auto outcomes = r.poll();
    EXPECT_FALSE(outcomes.at(0).Executed);
    EXPECT_TRUE(r.settled());
    EXPECT_THAT(outcomes.at(0).Skipped,
                HasSubstr("this exchange connection cannot read the options book"));
    ASSERT_EQ(r.reporter->failures.size(), 1u);
    EXPECT_EQ(r.reporter->failures[0].Symbol, "BTC-27DEC24-60000-C");
    EXPECT_EQ(r.reporter->failures[0].Side, "long");
    EXPECT_THAT(r.venue->orders, IsEmpty());
  }
  {
    SCOPED_TRACE("a put bought on a buy signal is refused before anything else is asked");
    Rig r;
    // The ticker ends in P, a put, and the signal says buy. The expected reason says that such an
    // agent opens its put on a sell, so the mismatch is refused whatever the connection could do.
    r.config->rows[0].BrokerType = "deribit";
    r.signal.Symbol = "BTC-27DEC24-60000-P";
    auto outcomes = r.poll();
    EXPECT_THAT(outcomes.at(0).Skipped, HasSubstr("this agent's put opens on its \"sell\""));
    EXPECT_THAT(r.lines, Contains(HasSubstr("agent alpha signal 10 (BTC-27DEC24-60000-P): "
                                            "options entry refused: this agent's put")));
  }
}

// A pass the entry waited because the connection could not be told live or not is no try of
// the order: once acknowledged, the order still gets its three tries. (The wait used to count
// as one of them.)
TEST_F(EntryGates, AWaitForTheLiveAcknowledgementIsNoTryOfTheOrder) {
  base::LogCapture quiet;
  Rig r;
  // The first pass waits for the acknowledgement and places nothing, which the empty order list
  // confirms before the second half begins.
  r.venue->caps.AssetClass = "margin_x";
  r.ack->acked.clear();
  r.poll();
  EXPECT_FALSE(r.settled());
  EXPECT_TRUE(r.venue->orders.empty());

  // From here on the gate is open and the venue refuses each order, so the following passes are
  // real tries.
  r.ack->acked = {"alpha|c1"};
  r.venue->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
    return base::Unexpected(base::NewError("binance: connection refused"));
  };
  // Passes two and three make two tries. If the wait had counted, the signal would be given up
  // here with two orders sent.
  r.poll();
  r.poll();
  EXPECT_FALSE(r.settled()) << "two tries of the order so far";
  r.poll();
  EXPECT_TRUE(r.settled());
  // The fake records an order before its result is known, so the refused tries count: three orders
  // over four passes, and a single failure report, sent when the entry is given up.
  EXPECT_EQ(r.venue->orders.size(), 3u);
  ASSERT_EQ(r.reporter->failures.size(), 1u);
  EXPECT_EQ(r.reporter->failures[0].Reason,
            "entry give-up after 3 attempts: binance: connection refused");
}

// A signal released after a long wait would be placed at a price nobody chose any more, so a hold
// of more than 15 minutes ends in a skip. The cases lie on both sides of that limit.
TEST_F(EntryGates, AnEntryHeldLongForTheAuthorizationIsSkippedWhenReleased) {
  base::LogCapture quiet;
  struct HoldCase {
    base::Duration held;
    bool placed;
  };
  for (const HoldCase& c : {HoldCase{base::Minute * 14, true}, HoldCase{base::Minute * 16, false},
                            HoldCase{base::Hour * 3, false}}) {
    SCOPED_TRACE(c.held.String());
    // The clock lambda refers to this local, so assigning to it moves the poller's time. It is
    // declared before the rig and therefore outlives it.
    base::Time now = kNow;
    timeutil::SetClockForTest([&now] { return now; });
    Rig r;
    r.auth->verdict = {false, "not confirmed with the cloud service yet", true};
    ASSERT_EQ(r.poll().size(), 1u);
    ASSERT_FALSE(r.settled());
    // The hold runs from the first refused pass, not from the signal's creation. After 14 minutes
    // the signal itself is 16 minutes old, and it is still placed.
    now = kNow.Add(c.held);
    ASSERT_EQ(r.poll().size(), 1u);  // still unconfirmed: held from the first pass on
    // The authorization now holds, so what the next pass decides rests on the length of the wait
    // alone.
    r.auth->verdict = {.authorized = true};
    std::vector<Outcome> outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(r.settled());
    EXPECT_EQ(outcomes[0].Executed, c.placed) << outcomes[0].Skipped;
    EXPECT_EQ(r.venue->orders.size(), c.placed ? 1u : 0u);
    if (c.placed) continue;
    EXPECT_EQ(outcomes[0].Skipped, "held too long for the execution authorization");
    const std::vector<store::SignalEntry> rows = r.p.SignalLog->Recent(0);
    // The wait has already left a "blocked" row of its own, so the row for the skip is looked up
    // by its outcome and not by position.
    auto skipped = std::find_if(rows.begin(), rows.end(),
                                [](const store::SignalEntry& e) { return e.Outcome == "skipped"; });
    // This has to be an ASSERT: the lines below dereference the iterator, which must not happen at
    // the end of the rows.
    ASSERT_NE(skipped, rows.end());
    EXPECT_THAT(skipped->Reason, HasSubstr("for the execution authorization to be confirmed, "
                                           "longer than 15m0s, so it was not placed late"));
    EXPECT_THAT(skipped->Reason, HasSubstr("waited " + c.held.String()));
  }
  // The clock set in the loop refers to a local that is gone by now, so a fixed clock replaces it
  // before anything else asks for the time.
  timeutil::SetClockForTest([] { return kNow; });
}

TEST_F(EntryGates, OrderCarriesConfiguredLevelsAndModes) {
  base::LogCapture quiet;
  Rig r;
  // A reference into the fake's rows, so the changes below are made in place. It holds as long as
  // nothing is added to or removed from rows.
  zelvor::ExecAgentConfig& c = r.config->rows[0];
  c.StopLossEnabled = true;
  c.StopLossValue = 94;
  c.TakeProfitEnabled = true;
  c.TakeProfitValue = 120;
  c.OpposingSideMode = "flip";
  c.OpposingSideReadErrorMode = "block";
  // The signal brings its own levels, a stop of 95 and a target of 130. The order must carry 94
  // and 120, which shows that enabled values in the row win over the signal's.
  r.signal.TakeProfitPrice = 130;
  ASSERT_TRUE(r.poll().at(0).Executed);
  const exec::Order& o = r.venue->orders.at(0);
  EXPECT_EQ(o.StopLoss, 94);
  EXPECT_EQ(o.TakeProfit, 120);
  EXPECT_EQ(o.OpposingSideMode, "flip");
  EXPECT_EQ(o.OpposingSideReadErrorMode, "block");

  // A second rig for the fallback: an enabled target without a value and a stop that is not
  // enabled both leave the signal's levels standing, 130 and 95.
  Rig s;
  s.config->rows[0].TakeProfitEnabled = true;  // enabled without a value: the signal's
  s.signal.TakeProfitPrice = 130;
  ASSERT_TRUE(s.poll().at(0).Executed);
  EXPECT_EQ(s.venue->orders.at(0).TakeProfit, 130);
  EXPECT_EQ(s.venue->orders.at(0).StopLoss, 95);
}

// Calls the sizing directly through the peer and not through a pass, so that quantities can be
// compared without the other gates taking part.
TEST_F(EntryGates, SizingAsksForEquityOnlyWhereItNeedsIt) {
  base::LogCapture quiet;
  Rig r;
  auto equity = std::make_shared<FakeEquity>();
  r.p.Equity = equity;
  // Changes made through this reference are followed by LoadExecConfig before the next sizing,
  // since the poller sizes from what it has loaded. Equity changes need no reload, because the
  // source is asked at sizing time.
  zelvor::ExecAgentConfig& c = r.config->rows[0];
  r.p.LoadExecConfig(base::Background());
  PollerPeer peer(r.p);

  c.QuantityType = "percent";
  c.QuantityValue = 10;
  r.p.LoadExecConfig(base::Background());
  // Ten percent of 1000 is 100, and at a price of 50 that buys 2.
  equity->equity = 1000.0;
  EXPECT_EQ(peer.orderQuantity("alpha", 50).Quantity, 2);
  // A failed lookup gives a quantity of 0, which means refusal, and a log line with the cause.
  equity->equity = base::Unexpected(base::NewError("balance endpoint down"));
  EXPECT_EQ(peer.orderQuantity("alpha", 50).Quantity, 0);
  EXPECT_THAT(r.lines, Contains("agent alpha: venue equity lookup failed (balance endpoint down); "
                                "percent sizing is refused rather than sized off a default"));

  // Risk sizing divides the money at risk by the distance to the stop: with an entry of 100 and a
  // stop of 98, each unit loses 2.
  c.QuantityType = "risk";
  c.QuantityValue = 1;
  c.StopLossValue = 98;
  r.p.LoadExecConfig(base::Background());
  equity->equity = 0.0;
  EXPECT_EQ(peer.orderQuantity("alpha", 100).Quantity, 0) << "a live account is never assumed";
  // For paper, a missing balance is replaced by 100 000: one percent is 1000, and 1000 / 2 gives
  // 500.
  c.BrokerType = "paper";
  r.p.LoadExecConfig(base::Background());
  EXPECT_EQ(peer.orderQuantity("alpha", 100).Quantity, 500) << "paper risks against 100 000";
  // The comparison is exact, unlike the Deribit gate, which accepts capitals and surrounding
  // spaces. A near miss falls on the strict side and is refused.
  c.BrokerType = "Paper";
  r.p.LoadExecConfig(base::Background());
  EXPECT_EQ(peer.orderQuantity("alpha", 100).Quantity, 0) << "the raw type must be exactly paper";
  // With a real balance the broker type no longer matters: one percent of 50 000 is 500, and 500 /
  // 2 gives 250.
  equity->equity = 50000.0;
  EXPECT_EQ(peer.orderQuantity("alpha", 100).Quantity, 250);
}

// An inverse connection takes USD notionals: the coin the rule sizes is sent as its worth in
// dollars, and the account's BTC equity is priced before a percent of it is taken.
TEST_F(EntryGates, InverseSizingIsInDollars) {
  base::LogCapture quiet;
  Rig r;
  auto equity = std::make_shared<FakeEquity>();
  equity->equity = 1.5;  // BTC
  r.p.Equity = equity;
  zelvor::ExecAgentConfig& c = r.config->rows[0];
  // The broker type alone switches the sizing to dollars; the quantity types and their values keep
  // their meaning in the row.
  c.BrokerType = "okx_inverse";
  PollerPeer peer(r.p);
  struct Case {
    std::string type;
    double value;
    std::optional<double> price;
    std::string symbol;
    double want;
  };
  // Fixed: 0.01 coin at 64 000 is 640 dollars. Percent: 1.5 BTC is worth 96 000, and ten percent
  // is 9600. Without a price the coin has no dollar worth, so the result is 0. In the last case
  // the equity is in BTC but the price is that of ETH, which cannot value it, so the result is 0
  // as well.
  for (const Case& k :
       {Case{"fixed", 0.01, 64000.0, "BTCUSD", 640}, Case{"percent", 10, 64000.0, "BTCUSD", 9600},
        Case{"fixed", 0.01, std::nullopt, "BTCUSD", 0}, Case{"percent", 10, 3000.0, "ETHUSD", 0}}) {
    SCOPED_TRACE(k.type + " " + k.symbol);
    c.QuantityType = k.type;
    c.QuantityValue = k.value;
    // The row was just changed for this case, so it is loaded again; otherwise the sizing would
    // still use the values of the case before.
    r.p.LoadExecConfig(base::Background());
    const sizing::Sized got = peer.orderQuantity("alpha", k.price, k.symbol);
    // The comparison allows for rounding, since 0.01 has no exact binary form. A refusal must also
    // say why, and its reason has to name the inverse connection.
    EXPECT_DOUBLE_EQ(got.Quantity, k.want);
    if (k.want == 0) {
      EXPECT_THAT(got.Why, HasSubstr("OKX inverse")) << got.Why;
    }
  }
}

}  // namespace gates_test
}  // namespace zelvor::poller
