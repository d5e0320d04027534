// Manual entry and verdict against scripted executors, checks and AI assessor, with the shared
// rules of manual operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/liquidity/gate.h"
#include "broker/risk.h"
#include "net/outcome.h"
#include "poller/entry_fakes_test.h"
#include "poller/manual.h"
#include "risk/prop_firm.h"
#include "store/paper_connector.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace manual_entry_test {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Checks how a Poller takes an entry or a verdict request made by hand, from the request's own
// limits through the AI gate, the budget check and the market levels to the venue's answer. The
// fixture wires one poller to one connection whose executor, config, reporter and checks are
// fakes, and a test scripts those fakes, calls ManualEntry or ManualVerdict, then reads what
// reached them. Refusals are judged by text and also by error type, since the type says whether
// the app or the venue refused. A look-up after a lost answer needs later passes, which the tests
// run by hand. The verdict tests share the same fixture and add an equity source and a scripted
// budget.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Answers every manual review with one scripted assessment or failure; records the deadline
// each call was given. An optional gate holds a call until released.
class ScriptedAssessor final : public Assessor {
 public:
  base::Result<Assessment> AssessManual(const base::Context& ctx, std::string_view,
                                        std::string_view, const zelvor::SignalSummary&) override {
    return answer(ctx);
  }
  base::Result<Assessment> AssessManualAt(const base::Context& ctx, std::string_view,
                                          std::string_view, const zelvor::SignalSummary&,
                                          double) override {
    return answer(ctx);
  }
  // The plan variant is the one that receives a reference price, and it notes that price before a
  // hold can stop the call, so a test could read it while the call is still waiting.
  base::Result<Assessment> AssessManualPlan(const base::Context& ctx, std::string_view,
                                            std::string_view, const zelvor::SignalSummary&,
                                            double reference, const ManualPlan&) override {
    {
      // The lock covers just the push and ends with this block. hold() may wait a long time and
      // answer() takes the same non-recursive mutex, so keeping it locked past here would
      // deadlock.
      std::lock_guard lock(mu);
      references.push_back(reference);
    }
    // hold is read without the lock, so a test sets it before it starts a second thread and clears
    // it after joining that thread.
    if (hold) hold();
    return answer(ctx);
  }

  // Counts a call also when the scripted result is a failure, so a count of 0 means no review got
  // this far. A call stopped in hold() is counted once it is released.
  base::Result<Assessment> answer(const base::Context& ctx) {
    std::lock_guard lock(mu);
    ++calls;
    deadlines.push_back(ctx.Deadline());
    return result;
  }
  std::mutex mu;
  // The default answer clears both floors used in these tests, 0.5 and 0.6, so a test that sets no
  // result gets past the AI gate.
  base::Result<Assessment> result = Assessment{.Aligned = true, .Confidence = 0.9};
  std::function<void()> hold;
  int calls = 0;
  std::vector<std::optional<base::SteadyTime>> deadlines;
  std::vector<double> references;
};

// Holds the poller and shared pointers to its fakes, so a test can change a fake's behaviour after
// the wiring is done. No assessor is set here: tests that don't call SetGate run without an AI
// review.
class ManualEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    venue_->mark = 100.0;
    // The key must equal the ConnectionID in row(), as that is how a config row finds its
    // executor.
    executors_->by_connection = {{"c1", venue_}};
    config_->rows = {row()};
    p_.Config = config_;
    p_.Executors = executors_;
    p_.Reporter = reporter_;
    p_.Checks = checks_;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    // Log lines are collected under a lock because one verdict test calls the poller from two
    // threads at once.
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    // Comes last because it reads the rows through the Config set above. A test that changes
    // config_->rows afterwards has to call it again, or the poller keeps working from the old row.
    p_.LoadExecConfig(base::Background());
  }
  static zelvor::ExecAgentConfig row() {
    zelvor::ExecAgentConfig c;
    c.AgentSlug = "abc";
    c.ConnectionID = "c1";
    c.SubscriptionID = "sub-1";
    c.BrokerType = "binance";
    return c;
  }
  // Places an entry with defaults that are valid at the mark of 100: a long of 1 with its stop at
  // 95 and no take-profit. A short needs a stop of its own above the market, such as 105. Tests
  // that need a take-profit or another symbol call ManualEntry directly.
  base::Result<exec::Fill> enter(ManualEntryOptions opts = {}, std::string side = "long",
                                 double qty = 1, std::optional<double> stop = 95.0) {
    return p_.ManualEntry(base::Background(), "abc", "BTCUSDT", side, qty, stop, std::nullopt, {},
                          opts);
  }
  // Searches the lines of the whole test, not just those of the latest call, so the text looked
  // for must be specific enough to belong to one case.
  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Poller p_;
  std::shared_ptr<FakeExecutor> venue_ = std::make_shared<FakeExecutor>("binance");
  std::shared_ptr<FakeExecutors> executors_ = std::make_shared<FakeExecutors>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::shared_ptr<FakeChecks> checks_ = std::make_shared<FakeChecks>();
  std::shared_ptr<ScriptedAssessor> ai_ = std::make_shared<ScriptedAssessor>();
  std::mutex mu_;
  std::vector<std::string> lines_;
  // How far the scripted clock has moved from its start. Only the test that installs that clock
  // advances it.
  base::Duration elapsed_;
};

TEST_F(ManualEntryTest, TheRequestIsCheckedBeforeAnythingIsAsked) {
  struct Case {
    std::string side, symbol;
    double qty;
    std::optional<double> stop;
    ManualEntryOptions opts;
    std::string text;
  };
  const std::string pattern = "symbol must be 1-32 characters of letters, digits, or : / _ . -";
  // The limit of 1000000 appears in the message as 1e+06, so the expected text uses that form.
  const std::string qty_text = "quantity must be a positive number no greater than 1e+06";
  // The first row breaks two rules at once, a bad side and a bad symbol, and expects the side's
  // text, which fixes the order of those checks. Thirty-three letters is one past the longest
  // symbol. The " LIMIT" row shows that the order type is trimmed and read without regard to case,
  // while an unsupported type is quoted back as typed. Leverage left out is fine, but a stated 0
  // is refused.
  const std::vector<Case> cases = {
      {"buy", "not a symbol!", 1, {}, {}, "side must be long or short"},
      {"long", "  ", 1, {}, {}, "symbol required"},
      {"long", std::string(33, 'A'), 1, {}, {}, pattern},
      {"long", "BTC USDT", 1, {}, {}, pattern},
      {"long", "BTC-27DEC24-60000-P", 1, {}, {}, ErrManualOptionContract.Text()},
      {"long", "BTCUSDT", 1000000.5, {}, {}, qty_text},
      {"long", "BTCUSDT", 0, {}, {}, qty_text},
      {"long", "BTCUSDT", -1, {}, {}, qty_text},
      {"long", "BTCUSDT", kNaN, {}, {}, qty_text},
      {"long", "BTCUSDT", 1, -3.0, {}, "stop-loss and take-profit must be positive numbers"},
      {"long",
       "BTCUSDT",
       1,
       {},
       {.LimitPrice = 90},
       "a limit price was given for a market order; "
       "choose Limit as the order type, or clear the "
       "price"},
      {"long",
       "BTCUSDT",
       1,
       {},
       {.OrderType = " LIMIT", .LimitPrice = 0},
       "the limit price must be a positive number"},
      {"long", "BTCUSDT", 1, {}, {.OrderType = "limit"}, "a limit order needs a limit price"},
      {"long",
       "BTCUSDT",
       1,
       {},
       {.OrderType = "Stop"},
       "order type \"Stop\" is not supported; use market or limit"},
      {"long", "BTCUSDT", 1, {}, {.Leverage = 0}, "leverage must be a positive number"},
  };
  // An assessor that would approve is in place, so the count of 0 after the loop shows that the
  // bad requests were stopped before the review and not that there was nobody to ask.
  p_.SetGate(ai_, 0.5);
  for (const Case& c : cases) {
    auto r = p_.ManualEntry(base::Background(), "abc", c.symbol, c.side, c.qty, c.stop,
                            std::nullopt, {}, c.opts);
    // Must end the test on failure, because the lines below read r.error(), which exists only for
    // a refusal.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_FALSE(RefusalIsTheVenues(r.error())) << c.text;
  }
  EXPECT_EQ(ai_->calls, 0);
  EXPECT_THAT(venue_->orders, IsEmpty());
  // The edge that passes.
  ASSERT_TRUE(p_.ManualEntry(base::Background(), "abc", " BTCUSDT ", "  LONG ", 1000000,
                             std::nullopt, std::nullopt, {}, {}));
}

TEST_F(ManualEntryTest, TheAIGateFailsClosedUnlessTheUserOverrides) {
  struct Case {
    std::string name;
    base::Result<Assessment> answer;
    bool override_verdict;
    bool placed;
    std::string text;  // of the refusal
  };
  // The floor is inclusive: 0.60 against 0.60 is placed and 0.59 is not. An answer that is not
  // aligned is refused whatever its confidence, here 0.9, and the text then gives the AI's reason
  // instead of the numbers. The override lets through both a bad verdict and a missing one.
  const std::vector<Case> cases = {
      {"at the floor", Assessment{.Aligned = true, .Confidence = 0.6}, false, true, ""},
      {"below the floor", Assessment{.Aligned = true, .Confidence = 0.59, .Reason = "weak"}, false,
       false, "entry blocked: confidence 0.59 below required 0.60"},
      {"not aligned", Assessment{.Aligned = false, .Confidence = 0.9, .Reason = "trend down"},
       false, false, "entry blocked: assessment not aligned (trend down)"},
      {"no answer", base::Unexpected(base::NewError("provider down")), false, false,
       "assessment failed, entry blocked: provider down"},
      {"overridden failure", base::Unexpected(base::NewError("provider down")), true, true, ""},
      {"overridden verdict", Assessment{.Aligned = false, .Confidence = 0.9}, true, true, ""},
  };
  p_.SetGate(ai_, 0.6);
  for (const Case& c : cases) {
    // A fresh store for each case, since the long placed by an earlier case would otherwise make
    // the next entry of the same leg fail as already open.
    p_.Twins = std::make_shared<store::TwinStore>();
    venue_->orders.clear();
    ai_->result = c.answer;
    auto r = enter({.OverrideVerdict = c.override_verdict});
    EXPECT_EQ(bool(r), c.placed) << c.name;
    EXPECT_THAT(venue_->orders, SizeIs(c.placed ? 1 : 0)) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // A refusal based on a verdict has its own type, which carries the verdict's alignment and the
    // floor. When the assessor failed there is no verdict to carry, so the refusal is a plain app
    // refusal. That is also why c.answer can be dereferenced in this branch and not in the other.
    if (const auto* blocked = base::As<ManualGateBlockedError>(r.error())) {
      EXPECT_EQ(blocked->Aligned, c.answer->Aligned) << c.name;
      EXPECT_EQ(blocked->MinConfidence, 0.6) << c.name;
    } else {
      EXPECT_NE(base::As<ManualAppRefusedError>(r.error()), nullptr) << c.name;
    }
  }
  // An override leaves a trace in the log. This line comes from the case where the provider
  // failed, so the alignment and confidence shown are those of an empty assessment and the cause
  // follows in err.
  EXPECT_TRUE(
      logged("manual entry: OVERRIDDEN by explicit acknowledgement for BTCUSDT "
             "(aligned=false conf=0.00 err=provider down)"));
}

TEST_F(ManualEntryTest, TheBudgetAtTheStopCanRefuse) {
  // The breach stays scripted for the whole test, so an entry that succeeds further down can only
  // have done so because the budget was not asked.
  checks_->breach = {.breach = true, .reason = "too much", .unreadable = ""};
  auto r = enter();
  ASSERT_FALSE(r);
  const auto* breach = base::As<ManualBreachBlockedError>(r.error());
  ASSERT_NE(breach, nullptr);
  EXPECT_EQ(r.error().Text(), "entry refused: too much");
  // A market order states no price of its own, so the budget is asked with the venue's mark of 100
  // as the entry.
  EXPECT_THAT(checks_->breach_calls,
              ::testing::ElementsAre("BTCUSDT long entry=100 stop=95 qty=1"));

  // Without a reference price there is nothing to check against: an entry without a stop goes
  // without the budget's check, and one with a stop is refused before the budget is asked, its
  // stop being no level that can be checked against the market.
  checks_->breach_calls.clear();
  // A mark of 0 stands for a venue that has no price to give, not for a price of zero.
  venue_->mark = 0.0;
  ASSERT_TRUE(enter({}, "long", 1, std::nullopt));
  EXPECT_THAT(checks_->breach_calls, IsEmpty());
  EXPECT_TRUE(logged("manual entry: no price resolved for BTCUSDT"));
  // The default stop of 95 is what makes this entry differ from the one above: a stated level that
  // cannot be compared with the market blocks the order, while having no level does not.
  auto stopped = enter();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(),
            "no market price is available for BTCUSDT right now, so the stop-loss you gave cannot "
            "be checked against the market and the entry was NOT placed -- try again in a moment");
  EXPECT_THAT(checks_->breach_calls, IsEmpty());
}

// A spot account holds coins: a short there would sell coins the user holds. Refused by the app
// before the AI or the venue is asked; a long goes ahead.
// A take-profit behind the price the entry goes at would close the new position at once (on a
// spot book the app holds it, and its next pass closes the position), and a level beyond the
// market's range is no price a venue lists: refused before any order, as the app's own. A limit
// entry is checked at its own price.
TEST_F(ManualEntryTest, LevelsTheMarketCannotHaveAreRefusedBeforeTheOrder) {
  struct Case {
    std::string name, side;
    std::optional<double> stop, tp;
    ManualEntryOptions opts;
    std::string want;   // empty: placed
    double mark = 100;  // the market price the entry is checked against; 0: none resolves
  };
  // Builds the expected refusal for a take-profit already reached. The price in it is the one the
  // entry is judged at, printed with 8 decimals: the mark for a market order, the limit for a
  // limit order.
  auto reached = [](std::string_view at) {
    return base::Sprintf(
        "that take-profit is already reached at the price of %s -- it would close this position "
        "at once; state a take-profit on the profit side of the market",
        at);
  };
  // The values 1e308 and 5e-324 are positive, so they pass the check for a positive number and
  // only the comparison with the market stops them. The limit rows show which price counts: with a
  // limit of 95 a take-profit of 94 is refused, while 97 is placed although it lies below the
  // market of 100. With no market price, any one stated level or limit is enough to refuse, and
  // the text names which one could not be checked.
  const std::vector<Case> cases = {
      {"a long's take-profit below the market", "long", 95.0, 90.0, {}, reached("100.00000000")},
      {"a short's take-profit above the market",
       "short",
       105.0,
       110.0,
       {},
       reached("100.00000000")},
      {"a take-profit past any price",
       "long",
       95.0,
       1e308,
       {},
       "a take-profit of 1e+308 is no price BTCUSDT trades near (100.00000000) -- state a "
       "take-profit within the market's range"},
      {"a stop below any price",
       "long",
       5e-324,
       std::nullopt,
       {},
       "a stop of 5e-324 is no price BTCUSDT trades near (100.00000000) -- state a stop within "
       "the market's range"},
      {"a limit entry's take-profit behind its own price",
       "long",
       90.0,
       94.0,
       {.OrderType = "limit", .LimitPrice = 95},
       reached("95.00000000")},
      {"a limit entry's take-profit ahead of its own price",
       "long",
       90.0,
       97.0,
       {.OrderType = "limit", .LimitPrice = 95},
       ""},
      {"a limit price past any price",
       "long",
       std::nullopt,
       std::nullopt,
       {.OrderType = "limit", .LimitPrice = 1e308},
       "a limit price of 1e+308 is no price BTCUSDT trades near (100.00000000) -- state a limit "
       "price within the market's range"},
      {"a stop when no market price resolves",
       "long",
       5e-324,
       std::nullopt,
       {},
       "no market price is available for BTCUSDT right now, so the stop-loss you gave cannot be "
       "checked against the market and the entry was NOT placed -- try again in a moment",
       0},
      {"a take-profit when no market price resolves",
       "long",
       std::nullopt,
       1e308,
       {},
       "no market price is available for BTCUSDT right now, so the take-profit you gave cannot "
       "be checked against the market and the entry was NOT placed -- try again in a moment",
       0},
      {"a limit price when no market price resolves",
       "long",
       std::nullopt,
       std::nullopt,
       {.OrderType = "limit", .LimitPrice = 5e-324},
       "no market price is available for BTCUSDT right now, so the limit price you gave cannot "
       "be checked against the market and the entry was NOT placed -- try again in a moment",
       0},
      {"neither level nor limit when no market price resolves",
       "long",
       std::nullopt,
       std::nullopt,
       {},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Orders and twins both start empty in each case, so a row that expects a refusal sees no
    // order left by an earlier row, and a row that expects an order is not refused for an open
    // leg.
    venue_->orders.clear();
    venue_->mark = c.mark;
    p_.Twins = std::make_shared<store::TwinStore>();
    auto r =
        p_.ManualEntry(base::Background(), "abc", "BTCUSDT", c.side, 1, c.stop, c.tp, {}, c.opts);
    if (c.want.empty()) {
      // The streamed text is evaluated only if the expectation fails, so r.error() is not touched
      // on a successful entry.
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_NE(base::As<ManualAppRefusedError>(r.error()), nullptr) << "the app's own refusal";
    EXPECT_THAT(venue_->orders, IsEmpty());
  }
}

// The refusal depends on what the executor says about shorts, not on the broker's name, which is
// unchanged here.
TEST_F(ManualEntryTest, AShortOnAnAccountThatCannotHoldOneIsRefused) {
  venue_->can_short = false;
  p_.SetGate(ai_, 0.5);
  // The stop of 105 is on the correct side for a short at 100, which leaves the missing ability to
  // short as the reason for the refusal.
  auto r = enter({}, "short", 1, 105.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "this connection cannot open a short: it would sell coins you hold");
  EXPECT_NE(base::As<ManualAppRefusedError>(r.error()), nullptr);
  EXPECT_THAT(venue_->orders, IsEmpty());
  EXPECT_EQ(ai_->calls, 0);
  // Nothing goes to the reporter, because the venue was not involved in this refusal.
  EXPECT_THAT(reporter_->failures, IsEmpty());
  // The same connection and the same gate take a long, so only the side is what was refused.
  ASSERT_TRUE(enter({}, "long"));
  EXPECT_THAT(venue_->orders, SizeIs(1));
}

TEST_F(ManualEntryTest, AFillBecomesALocalTwinAReportAndATradeRow) {
  // The fill differs from the request on purpose: it comes at 101 against a reference of 100, and
  // its order id is a single space, which is what the report's ExchangeOrderID below is tested
  // against.
  venue_->execute = [](const base::Context&, const exec::Order& o) -> base::Result<exec::Fill> {
    return exec::Fill{.Venue = "binance", .Price = 101, .Quantity = o.Quantity, .OrderID = " "};
  };
  auto r = enter({.SignalID = 55});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_THAT(venue_->orders, SizeIs(1));
  EXPECT_EQ(venue_->orders[0].Price, 100) << "the reference price caps the market order";
  EXPECT_EQ(venue_->orders[0].ClientOrderID.size(), 32u);
  // A twin is found by connection, symbol and side together, which is also the leg that a second
  // entry is compared with.
  std::optional<store::Twin> twin = p_.Twins->GetLeg("c1", "BTCUSDT", "long");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->Origin, "local");
  // The entry's nonce is built from the signal: SignalID 55 becomes "sig-55". It turns up again in
  // the report's order id.
  EXPECT_EQ(twin->EntryNonce, "sig-55");
  EXPECT_EQ(twin->Stop, 95);
  EXPECT_EQ(twin->RealRecordID, "rec-1");
  ASSERT_THAT(reporter_->opens, SizeIs(1));
  EXPECT_EQ(reporter_->opens[0].Source, "desktop:manual:abc");
  EXPECT_EQ(reporter_->opens[0].Note, "manual entry");
  EXPECT_EQ(reporter_->opens[0].SignalID, 55);
  // With a blank order id from the venue, the report carries one made from the connection and the
  // nonce, so it still has something to identify the order by.
  EXPECT_EQ(reporter_->opens[0].ExchangeOrderID, "desktop-c1-sig-55");
  EXPECT_EQ(reporter_->opens[0].CurrentStop, 95);
  auto trades = p_.TradeLog->Recent(1);
  ASSERT_THAT(trades, SizeIs(1));
  EXPECT_EQ(trades[0].Action, "manual_entry");
  // The same record id as on the twin, so the trade row and the open position can be matched to
  // one report.
  EXPECT_EQ(trades[0].ID, "rec-1");

  // A second long on the same connection is refused where the venue holds one leg per side...
  auto again = enter();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "a long position for BTCUSDT is already open; close or adjust it instead of entering "
            "again");
  // ...and placed where it holds several.
  venue_->caps.SupportsMultiplePositionsPerSide = true;
  EXPECT_TRUE(enter());
}

// The venue accepted the order but has not filled it. The caller gets a success with Resting set,
// while the twin store, the reports and the trade log stay untouched, since there is no position
// to record yet.
TEST_F(ManualEntryTest, ARestingOrderOpensNothing) {
  venue_->execute = [](const base::Context&, const exec::Order& o) -> base::Result<exec::Fill> {
    return exec::Fill{
        .Venue = "binance", .Quantity = o.Quantity, .OrderID = "o-1", .Resting = true};
  };
  auto r = enter({.OrderType = "limit", .LimitPrice = 90});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Resting);
  // A limit order goes out at the user's own price of 90, not at the mark of 100 that a market
  // order would carry.
  EXPECT_EQ(venue_->orders[0].Price, 90);
  EXPECT_EQ(venue_->orders[0].OrderType, "limit");
  EXPECT_EQ(p_.Twins->Count(), 0u);
  EXPECT_THAT(reporter_->opens, IsEmpty());
  EXPECT_THAT(p_.TradeLog->Recent(5), IsEmpty());
}

TEST_F(ManualEntryTest, OnlyTheVenuesRefusalsAreReported) {
  struct Case {
    std::string name;
    base::Error err;
    bool venues;
    std::string reported;  // the report's reason, empty when none is sent
  };
  broker::liquidity::Decision thin;
  thin.Allowed = false;
  thin.Reason = "thin_book";
  // All three errors come back from the same executor call, so the place where they arise cannot
  // tell them apart. A liquidity block and a risk gate are recognised by their kind, the latter
  // even when wrapped in other text, and count as the app's own. An error of no known kind counts
  // as the venue's and is reported.
  const std::vector<Case> cases = {
      {"venue rejection", base::NewError("insufficient margin"), true,
       "manual entry refused by the venue: insufficient margin"},
      {"liquidity block", broker::liquidity::NewBlockedError(thin), false, ""},
      {"risk gate", base::Errorf("notional too big: %w", broker::ErrRiskGateBlocked), false, ""},
  };
  for (const Case& c : cases) {
    reporter_->failures.clear();
    // Captures the loop's case by reference, which holds because the function is replaced at the
    // start of the next round. No fresh twin store is needed, as none of these cases fills.
    venue_->execute = [&](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
      return base::Unexpected(c.err);
    };
    auto r = enter();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(RefusalIsTheVenues(r.error()), c.venues) << c.name;
    if (c.reported.empty()) {
      EXPECT_THAT(reporter_->failures, IsEmpty()) << c.name;
      continue;
    }
    EXPECT_TRUE(r.error().SameAs(c.err)) << "the venue's refusal comes back as it was";
    ASSERT_THAT(reporter_->failures, SizeIs(1)) << c.name;
    EXPECT_EQ(reporter_->failures[0].Reason, c.reported);
    EXPECT_EQ(reporter_->failures[0].Source, "desktop:manual:abc");
  }

  // A paper book without a price, entered without a reference price (and so without a stop,
  // which could not be checked).
  venue_->mark = 0.0;
  // The paper book's error is wrapped, and the entry must still recognise it and answer with a
  // text about the missing price instead of passing it on as a venue's refusal.
  venue_->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
    return base::Unexpected(base::Errorf("paper: %w", store::ErrNoUsablePrice));
  };
  auto r = enter({}, "long", 1, std::nullopt);
  ASSERT_FALSE(r);
  // Only the start is compared, since the underlying cause follows after the colon.
  EXPECT_THAT(r.error().Text(),
              StartsWith("cannot enter BTCUSDT: no market price is available for it right now: "));
  EXPECT_FALSE(RefusalIsTheVenues(r.error()));
}

// A manual entry whose answer was lost is not a refusal: the user is told it may be open and to
// check the venue, nothing is reported yet, and no second entry of the leg is let through while
// the order is looked up at the venue on the passes that follow. Found, it is booked as the
// entry; never found, one report tells the user to check the venue. It is never sent again.
TEST_F(ManualEntryTest, AnEntryWhoseAnswerWasLostIsAnsweredAsMaybeOpenAndReadBack) {
  // Replaces the clock with one that moves only when elapsed_ does, so the passes below can cover
  // minutes without waiting.
  timeutil::SetClockForTest([this] { return base::Time::Unix(1740830400, 0).Add(elapsed_); });
  // The marker around the error is what separates a lost answer from a refusal: the order may have
  // been carried out even though the call failed.
  venue_->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
    return base::Unexpected(net::WithOutcomeUnknown(base::NewError("read timed out")));
  };
  int shown_on = 0;  // the look-up that finds the order; 0: never
  // Three answers are possible here: an error, an empty optional for an order the venue does not
  // show, and a fill. The look-up in progress is already in looked_up, so with shown_on at 3 it is
  // the third look-up itself that finds the order.
  venue_->find = [&](const base::Context&,
                     const exec::Order& o) -> base::Result<std::optional<exec::Fill>> {
    if (shown_on == 0 || static_cast<int>(venue_->looked_up.size()) < shown_on) {
      return std::optional<exec::Fill>();
    }
    return std::optional<exec::Fill>(
        exec::Fill{.Venue = "binance", .Price = 101, .Quantity = o.Quantity, .OrderID = "v-9"});
  };
  // Gives the test access to the settling step alone, so the count of look-ups is not affected by
  // the rest of a poll.
  PollerPeer peer(p_);
  auto pass = [&] {
    // The clock moves before the settling, so each pass sees a later time than the one before.
    // Eight passes cover 120 seconds.
    elapsed_ = elapsed_ + base::Second * 15;
    peer.settleOrderIntents();
  };
  // The reporter's opens carry over from one round to the next, unlike the failures cleared below,
  // so only one round may book an entry as long as exactly one open is expected.
  for (int shown : {3, 0}) {
    SCOPED_TRACE(shown == 0 ? "never shown" : "shown on a later pass");
    shown_on = shown;
    venue_->orders.clear();
    venue_->looked_up.clear();
    reporter_->failures.clear();
    p_.Twins = std::make_shared<store::TwinStore>();

    auto r = enter({.SignalID = 5});
    ASSERT_FALSE(r);
    // The caller gets a type of its own for this state, while the network layer's marker can still
    // be found on the same error, as checked below.
    const auto* unknown = base::As<ManualOutcomeUnknownError>(r.error());
    ASSERT_NE(unknown, nullptr) << r.error().Text();
    EXPECT_EQ(r.error().Text(), unknown->Reason);
    EXPECT_THAT(unknown->Reason,
                HasSubstr("the entry was sent to Binance but no answer came back (read timed out), "
                          "so it may be open there -- check your positions and open orders on "
                          "Binance"));
    EXPECT_TRUE(net::IsOutcomeUnknown(r.error()));
    EXPECT_FALSE(RefusalIsTheVenues(r.error()));
    EXPECT_THAT(reporter_->failures, IsEmpty()) << "not a refusal of the venue";
    ASSERT_THAT(venue_->looked_up, SizeIs(1)) << "looked up at once";
    // The look-up uses the client order id that was sent, the one identifier known to the app when
    // no answer came back.
    EXPECT_EQ(venue_->looked_up[0], venue_->orders[0].ClientOrderID);

    // The leg is blocked although no twin exists yet. What blocks it is the entry that is still
    // unsettled, and a second order here could open the position twice.
    auto again = enter({.SignalID = 5});
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::As<ManualAppRefusedError>(again.error()));
    EXPECT_THAT(again.error().Text(), HasSubstr("got no answer from the venue and may be open"));

    for (int i = 0; i < 8; ++i) pass();
    EXPECT_THAT(venue_->orders, SizeIs(1)) << "never sent again";
    if (shown != 0) {
      // One look-up at once and two from the passes make three. The five passes that remain find
      // nothing left to settle.
      EXPECT_THAT(venue_->looked_up, SizeIs(shown)) << "not looked up once booked";
      ASSERT_EQ(p_.Twins->Count(), 1u);
      const store::Twin t = p_.Twins->All()[0];
      EXPECT_EQ(t.Qty, 1);
      // The price is taken from the fill found at the venue, 101, and not from the reference of
      // 100 the order was sent with.
      EXPECT_EQ(t.EntryPrice, 101);
      EXPECT_EQ(t.EntryNonce, "sig-5");
      EXPECT_EQ(t.Origin, "local");
      ASSERT_THAT(reporter_->opens, SizeIs(1));
      EXPECT_EQ(reporter_->opens[0].Source, "desktop:manual:abc");
      EXPECT_THAT(reporter_->failures, IsEmpty());
    } else {
      EXPECT_THAT(venue_->looked_up, SizeIs(9))
          << "at once, then on every pass, past the window too: it may still be carried out";
      EXPECT_EQ(p_.Twins->Count(), 0u);
      // Eight passes yield a single report, so the user is told once even though the look-ups go
      // on.
      ASSERT_THAT(reporter_->failures, SizeIs(1));
      EXPECT_EQ(reporter_->failures[0].Source, "desktop:manual:abc");
      EXPECT_THAT(reporter_->failures[0].Reason,
                  HasSubstr("check your positions and open orders on Binance"));
    }
  }
  // The installed clock reads a member of this fixture, so it must not stay in place after the
  // test object is gone.
  timeutil::ResetClockForTest();
}

// Pause stops new signals, not the settling of what the user already did: an entry made by hand
// while paused whose answer was lost is still read back and booked by the passes that follow.
TEST_F(ManualEntryTest, AnEntryWhoseAnswerWasLostIsReadBackWhilePaused) {
  venue_->execute = [](const base::Context&, const exec::Order&) -> base::Result<exec::Fill> {
    return base::Unexpected(net::WithOutcomeUnknown(base::NewError("read timed out")));
  };
  // The look-up made right after the lost answer finds nothing, and the second one, made by the
  // poll below, finds the order.
  venue_->find = [&](const base::Context&,
                     const exec::Order& o) -> base::Result<std::optional<exec::Fill>> {
    if (venue_->looked_up.size() < 2) return std::optional<exec::Fill>();
    return std::optional<exec::Fill>(
        exec::Fill{.Venue = "binance", .Price = 101, .Quantity = o.Quantity, .OrderID = "v-9"});
  };
  // Set before the entry, which shows two things: an entry by hand still goes to the venue while
  // paused, and its settling does not wait for the pause to end.
  p_.SetPaused(true);
  ASSERT_FALSE(enter());
  ASSERT_EQ(p_.Twins->Count(), 0u);

  // Runs a whole poll instead of the settling step alone, because the point is that a paused poll
  // still gets as far as settling.
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_THAT(venue_->orders, SizeIs(1)) << "never sent again";
  ASSERT_EQ(p_.Twins->Count(), 1u) << "booked while paused";
  EXPECT_EQ(p_.Twins->All()[0].EntryPrice, 101);
  EXPECT_THAT(reporter_->opens, SizeIs(1));
}

// Each attempt of an entry by hand goes out under a client order id of its own, also for one
// signal: a look-up after a lost answer can never find an earlier attempt's order. The signal
// still names the attempt in the twin and the reports.
TEST_F(ManualEntryTest, EachAttemptCarriesAClientOrderIdOfItsOwn) {
  ASSERT_TRUE(enter({.SignalID = 5}));
  // The first position has to be gone, or the second entry would be refused as already open before
  // it got an order id.
  ASSERT_TRUE(p_.Twins->Close("c1", "BTCUSDT", "long"));
  ASSERT_TRUE(enter({.SignalID = 5}));
  ASSERT_THAT(venue_->orders, SizeIs(2));
  EXPECT_FALSE(venue_->orders[0].ClientOrderID.empty());
  EXPECT_NE(venue_->orders[0].ClientOrderID, venue_->orders[1].ClientOrderID);
  // The id is also not the one derived from connection, agent and signal, which would be the same
  // for both attempts.
  EXPECT_NE(venue_->orders[0].ClientOrderID, broker::EntryClientOrderID("c1", "abc", "sig-5"));
  EXPECT_EQ(p_.Twins->All()[0].EntryNonce, "sig-5");
}

TEST_F(ManualEntryTest, ADeribitConnectionTakesNoPerpetualByHand) {
  // The fixture has already loaded a Binance row, so the change takes effect only with the reload
  // on the next line.
  config_->rows[0].BrokerType = "deribit";
  p_.LoadExecConfig(base::Background());
  auto r = enter();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("this app trades Deribit for options only"));
  EXPECT_THAT(venue_->orders, IsEmpty());

  // Opted in, the perpetual rules judge the entry: a mainnet connection is still refused.
  setenv("ZELVOR_DERIBIT_PERPS_TESTNET", "1", 1);
  auto opted = enter();
  // Cleared right after the call and before an assertion can end the test, since the variable
  // belongs to the process and would change the rules for later tests.
  unsetenv("ZELVOR_DERIBIT_PERPS_TESTNET");
  ASSERT_FALSE(opted);
  EXPECT_THAT(opted.error().Text(), HasSubstr("Deribit perpetuals are testnet only"));
  EXPECT_TRUE(base::As<ManualAppRefusedError>(opted.error()));
  EXPECT_THAT(venue_->orders, IsEmpty());
}

// ---- the shared rules ----

TEST(ManualRules, AnAICallLeavesItsCallerTwelveSeconds) {
  using std::chrono::seconds;
  // Whole seconds left until the deadline. The cast cuts off fractions and a little time has
  // passed since the context was made, so half a second is added: 17.99 becomes 18.49 and reads as
  // 18.
  auto remaining = [](const base::Context& c) {
    return std::chrono::duration_cast<seconds>(*c.Deadline() - std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(500))
        .count();
  };
  auto [thirty, cancel30] = base::WithTimeout(base::Background(), base::Second * 30);
  // The review gets what is left after the reserve: 30 - 12 = 18 seconds. The caller needs the
  // rest to act on the answer.
  auto [gated, cancel_gated] = gateContext(thirty);
  EXPECT_EQ(remaining(gated), 18);
  auto [ten, cancel10] = base::WithTimeout(base::Background(), base::Second * 10);
  // Ten seconds cannot give up twelve, so the deadline stays as it was instead of ending up in the
  // past.
  auto [same, noop] = gateContext(ten);
  EXPECT_EQ(remaining(same), 10);
  // A caller without a deadline gets none added.
  auto [none, noop2] = gateContext(base::Background());
  EXPECT_FALSE(none.Deadline());
  // Each call to gateContext hands back a cancel function that can be called, also where it left
  // the deadline alone, so callers need no special case.
  cancel_gated();
  noop();
  noop2();
  cancel30();
  cancel10();
}

TEST(ManualRules, SuggestedSidesAndFlattenSummaries) {
  // The second argument is only the fallback. A direction that is recognised, after trimming and
  // ignoring case, decides the side even against it, and "sideways" leaves it as it was.
  EXPECT_EQ(suggestedSideFromDirection(" Bearish ", "long"), "short");
  EXPECT_EQ(suggestedSideFromDirection("bullish", "short"), "long");
  EXPECT_EQ(suggestedSideFromDirection("sideways", "long"), "long");
  FlattenResult r{.Closed = {"a"}, .Cleared = {"b"}};
  EXPECT_EQ(Summary(r), "closed 1, skipped 0, failed 0, cleared 1");
  // A cleared item counts as flat just like a closed one, while a skipped one means something may
  // still be open.
  EXPECT_TRUE(AllFlat(r));
  r.Skipped = {"c"};
  EXPECT_FALSE(AllFlat(r));
}

// ---- the verdict ----

class ManualVerdictTest : public ManualEntryTest {};

// The size is 5% of equity divided by the reference price: 10000 * 0.05 = 500, and 500 / 50000 =
// 0.01.
TEST_F(ManualVerdictTest, SuggestsFivePercentOfEquityAtTheReferencePrice) {
  auto equity = std::make_shared<FakeEquity>();
  equity->equity = 10000.0;
  p_.Equity = equity;
  p_.SetGate(ai_, 0.6);
  venue_->mark = 50000.0;
  // The AI's direction is the opposite of the requested long, so the suggested side below can only
  // have come from the market direction.
  ai_->result = Assessment{.Aligned = true, .Confidence = 0.8, .MarketDirection = "bearish"};
  auto v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {},
                            {.Plan = {.EntryPrice = 0.0}});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->Available);
  EXPECT_EQ(v->SuggestedQuantity, 0.01);
  EXPECT_EQ(v->Price, 50000);
  EXPECT_EQ(v->PriceSource, "quote");
  EXPECT_EQ(v->SuggestedSide, "short");
  EXPECT_EQ(v->MinConfidence, 0.6);
  EXPECT_TRUE(v->RiskReadAvailable);
  EXPECT_FALSE(v->HasEvaluation);
  EXPECT_EQ(ai_->references.back(), 50000) << "a plan entry of 0 is ignored";

  // A plan entry replaces the price for the AI; the size still divides by the reference.
  equity->equity = 617.283945;
  v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {},
                       {.Plan = {.EntryPrice = 40000.0}});
  ASSERT_TRUE(v);
  EXPECT_EQ(ai_->references.back(), 40000);
  EXPECT_EQ(v->SuggestedQuantity, 0.00061728) << "rounded to 8 decimals";

  // No equity: no size.
  equity->equity = base::Unexpected(base::NewError("venue down"));
  v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SuggestedQuantity, 0);
}

TEST_F(ManualVerdictTest, OneReviewedVerdictAtATime) {
  p_.SetGate(ai_, 0.6);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Reports that the first review has reached the AI, then keeps it there until release is set.
  // Both flags are guarded by m, and waiting with a predicate means a wake-up without release does
  // not let the call go.
  ai_->hold = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread first(
      [&] { EXPECT_TRUE(p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {})); });
  {
    // Without this wait the second request might run before the first has taken the slot, and the
    // test would pass or fail by chance.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  // Refused at once rather than queued. If it waited for the first request, the test would hang,
  // because the release comes only after this call returns.
  auto second = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a verdict request is already in progress");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The thread uses m, cv and the flags of this function by reference, so it has to finish before
  // hold is changed or the function returns.
  first.join();
  ai_->hold = nullptr;
  EXPECT_TRUE(p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {}));
  EXPECT_EQ(ai_->calls, 2) << "the refused request never reached the AI";

  // A failed review frees the slot too, and says why.
  ai_->result = base::Unexpected(base::NewError("bad key"));
  auto failed = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "assessment failed: bad key");
  ai_->result = Assessment{.Aligned = true};
  EXPECT_TRUE(p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {}));
}

// Without an AI the verdict is still a success, marked as not available, so the user keeps the
// price and the risk read. An unknown agent is likewise an empty success, while an invalid side is
// an error.
TEST_F(ManualVerdictTest, WithoutAnAssessorOnlyThePriceAndTheRiskRead) {
  auto v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Available);
  EXPECT_EQ(v->Price, 100);
  EXPECT_TRUE(v->RiskReadAvailable);
  EXPECT_EQ(v->SuggestedQuantity, 0);
  // Without an executor for the slug there is nothing at all.
  v = p_.ManualVerdict(base::Background(), "nobody", "BTCUSDT", "long", {}, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->RiskReadAvailable);
  auto bad = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "buy", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "side must be long or short");
}

// A prop-firm evaluation whose status is scripted.
class ScriptedRisk final : public RiskBudgetSource {
 public:
  // An empty optional means that no evaluation is running, which is a normal answer and not a
  // failed read.
  base::Result<std::optional<zelvor::PropFirmEvaluation>> ActiveEvaluation(
      const base::Context&) override {
    if (!active) return std::optional<zelvor::PropFirmEvaluation>();
    return std::optional<zelvor::PropFirmEvaluation>(zelvor::PropFirmEvaluation{.ID = "ev-1"});
  }
  // Gives the scripted status whatever evaluation is asked for. Setting status to an error plays a
  // budget that cannot be read.
  base::Result<std::optional<zelvor::PropFirmRiskStatus>> RiskStatus(const base::Context&,
                                                                     std::string_view) override {
    return status;
  }
  bool active = true;
  // By default 100 may still be lost today and the data is complete, which is the budget the
  // figures in the cases below are worked from.
  base::Result<std::optional<zelvor::PropFirmRiskStatus>> status =
      std::optional<zelvor::PropFirmRiskStatus>(zelvor::PropFirmRiskStatus{
          .DailyLoss = {.Enabled = true, .Remaining = 100}, .DataComplete = true});
};

TEST_F(ManualVerdictTest, TheRiskReadAtThePlansStop) {
  struct Case {
    std::string name;
    std::function<void(ScriptedRisk&)> setup;
    ManualPlan plan;
    std::function<void(const ManualVerdictResult&)> check;
  };
  // At a price of 100 and a stop of 95 each unit risks 5, so a quantity of 50 risks 250 against a
  // budget of 100. Without a quantity the suggestion is 10, which risks 50, half of what remains.
  // A long's stop at 105 leaves the budget readable but yields no risk figure. An evaluation whose
  // status fails to load still shows as present, so it is not mistaken for having none.
  const std::vector<Case> cases = {
      {"no evaluation",
       [](ScriptedRisk& r) { r.active = false; },
       {.StopPrice = 95.0},
       [](const ManualVerdictResult& v) {
         EXPECT_TRUE(v.RiskReadAvailable);
         EXPECT_FALSE(v.HasEvaluation);
         EXPECT_FALSE(v.BudgetAvailable);
         EXPECT_EQ(v.RiskAtStop, 0);
       }},
      {"budget unreadable",
       [](ScriptedRisk& r) { r.status = base::Unexpected(base::NewError("cloud down")); },
       {.StopPrice = 95.0},
       [](const ManualVerdictResult& v) {
         EXPECT_TRUE(v.HasEvaluation);
         EXPECT_FALSE(v.BudgetAvailable);
         EXPECT_EQ(v.BudgetUnavailableReason, "read_failed");
       }},
      {"stop on the wrong side",
       [](ScriptedRisk&) {},
       {.StopPrice = 105.0},
       [](const ManualVerdictResult& v) {
         EXPECT_TRUE(v.BudgetAvailable);
         EXPECT_EQ(v.RiskBudget, 100);
         EXPECT_FALSE(v.RiskFigureAvailable);
       }},
      {"a quantity past the budget",
       [](ScriptedRisk&) {},
       {.StopPrice = 95.0, .Quantity = 50.0},
       [](const ManualVerdictResult& v) {
         EXPECT_TRUE(v.WouldBreach);
         EXPECT_TRUE(v.RiskFigureAvailable);
         EXPECT_FALSE(v.RiskAtStopIsSuggestion);
         EXPECT_EQ(v.RiskAtStop, 250);
         EXPECT_EQ(v.BreachReason,
                   "this trade risks 250.00 at your stop against 100.00 of remaining budget");
       }},
      {"no quantity: the budget suggests one",
       [](ScriptedRisk&) {},
       {.StopPrice = 95.0},
       [](const ManualVerdictResult& v) {
         EXPECT_FALSE(v.WouldBreach);
         EXPECT_TRUE(v.RiskAtStopIsSuggestion);
         EXPECT_EQ(v.SuggestedFromBudget, 10);
         EXPECT_TRUE(v.WouldSizeFromRisk());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedRisk>();
    c.setup(*source);
    // Built anew for each case around its own source, so one case's script does not reach the
    // next. No assessor is set in this loop, which shows that the risk read does not depend on the
    // AI.
    p_.RiskCheck = std::make_shared<risk::BudgetCheck>(risk::BudgetSourceOf(source), nullptr);
    auto v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {}, {.Plan = c.plan});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Price, 100);
    c.check(*v);
  }

  // With the AI and an equity, the budget's size is suggested as it is.
  auto equity = std::make_shared<FakeEquity>();
  // Equity alone would suggest 10000 * 0.05 / 100 = 5, so the 10 expected below shows that the
  // budget's size wins over the one from equity.
  equity->equity = 10000.0;
  p_.Equity = equity;
  p_.SetGate(ai_, 0.6);
  p_.RiskCheck = std::make_shared<risk::BudgetCheck>(
      risk::BudgetSourceOf(std::make_shared<ScriptedRisk>()), nullptr);
  auto v = p_.ManualVerdict(base::Background(), "abc", "BTCUSDT", "long", {},
                            {.Plan = {.StopPrice = 95.0}});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SuggestedQuantity, 10);
}

}  // namespace manual_entry_test
}  // namespace zelvor::poller
