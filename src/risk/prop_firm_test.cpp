/*
 * Checks the budget memo, the trade check and the plan against a scripted source whose answers a
 * test swaps between calls. A fake clock is stepped by hand, so expiry is tested to the second
 * without waiting. The source counts its reads, and those counts show whether a call was answered
 * from the memo or read again. Captured log lines and full user sentences pin the wording as well
 * as the verdict. The last test swaps the script for the cloud client talking to a fake server.
 */
#include "risk/prop_firm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "exec/executor.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "zelvor/client.h"

namespace zelvor::risk {
namespace prop_firm_test {

using EvalResult = base::Result<std::optional<zelvor::PropFirmEvaluation>>;
using StatusResult = base::Result<std::optional<zelvor::PropFirmRiskStatus>>;

// A scripted source: every call takes the next scripted answer, or repeats the standing one.
class ScriptedSource final : public BudgetSource {
 public:
  // Both standing answers start as successful reads that hold nothing, so an untouched source
  // means a user without an evaluation. Neither field is guarded by the mutex: assign them only
  // while no read is in flight.
  EvalResult evaluation = std::optional<zelvor::PropFirmEvaluation>();
  StatusResult status = std::optional<zelvor::PropFirmRiskStatus>();
  // Called inside ActiveEvaluation, before it answers (to hold a read in flight).
  std::function<void()> onEvaluation;

  EvalResult ActiveEvaluation(const base::Context&) override {
    // Runs before the mutex is taken and before the count goes up, so a hook that blocks here
    // leaves the counters readable and its own read uncounted until it returns.
    if (onEvaluation) onEvaluation();
    std::lock_guard lock(mu_);
    ++evaluations_;
    return evaluation;
  }
  StatusResult RiskStatus(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    ++statuses_;
    // The id arrives as a view, so it is copied into a string that outlives the call.
    ids_.emplace_back(id);
    return status;
  }
  int evaluations() const {
    std::lock_guard lock(mu_);
    return evaluations_;
  }
  int statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  int evaluations_ = 0;
  int statuses_ = 0;
  std::vector<std::string> ids_;
};

zelvor::PropFirmEvaluation evaluation(std::string id) {
  return zelvor::PropFirmEvaluation{.ID = std::move(id), .FirmName = "FTMO", .Status = "active"};
}

// A status whose daily-loss limit has `remaining` left and whose drawdown is off.
zelvor::PropFirmRiskStatus status(double remaining) {
  zelvor::PropFirmRiskStatus s;
  s.EvaluationID = "ev-1";
  s.DailyLoss.Enabled = true;
  s.DailyLoss.Remaining = remaining;
  // Far above the other amounts used here, so the drawdown figure can't be the tighter limit by
  // accident.
  s.Drawdown.Remaining = 1e9;
  return s;
}

class PropFirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::ParseRFC3339("2025-03-01T12:00:00Z");
    ASSERT_TRUE(t);
    now_ = *t;
    // Installed before the check is built, so its reads are stamped with the fake time. The lock
    // is needed because the check may ask for the time on a thread other than the one that
    // advances it.
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    source_ = std::make_shared<ScriptedSource>();
    // The message is a view and may come from another thread, hence the copy under a mutex of its
    // own.
    check_ = std::make_unique<BudgetCheck>(source_, [this](std::string_view m) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(m);
    });
  }
  // The installed clock captures this fixture; left in place, it would read a destroyed object the
  // next time something asked for the time.
  void TearDown() override { timeutil::ResetClockForTest(); }

  void advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }
  // Empties the list as it returns it, so each assertion sees just the lines logged since the
  // previous take.
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(log_mu_);
    return std::exchange(logs_, {});
  }
  // Takes the numbers first and the side and executor last, unlike BreachRefusal, so that most
  // cases need only entry, stop and quantity.
  Breach breach(double entry, double stop, double quantity, std::string_view side = "long",
                exec::Executor* executor = nullptr) {
    return check_->BreachRefusal(ctx_, "BTCUSDT", side, executor, entry, stop, quantity);
  }

  std::mutex clock_mu_;
  base::Time now_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::shared_ptr<ScriptedSource> source_;
  // Declared after the log members its callback uses, so it is destroyed before them.
  std::unique_ptr<BudgetCheck> check_;
  base::Context ctx_ = base::Background();
};

TEST_F(PropFirmTest, WithoutASourceNothingIsChecked) {
  BudgetCheck none(nullptr, nullptr);
  const Budget b = none.RiskBudget(ctx_);
  EXPECT_FALSE(b.HasEvaluation);
  EXPECT_FALSE(b.Usable);
  none.PrimeRiskBudget(ctx_);
  // The stop is 5 away, so this quantity would risk 5e9; passing with an empty reason shows that
  // no check took place.
  const Breach v = none.BreachRefusal(ctx_, "BTCUSDT", "long", nullptr, 100, 95, 1e9);
  EXPECT_FALSE(v.breach);
  EXPECT_EQ(v.reason, "");
}

// Walks one check through three memo lifetimes. Each is probed one second before its end and, for
// the first two, again exactly at the end: a read aged exactly 300 s or 30 s has already expired.
TEST_F(PropFirmTest, StoredReadsLiveThirtySecondsWithAnEvaluationAndFiveMinutesWithout) {
  // No evaluation: the zero budget is kept for 300 s.
  check_->PrimeRiskBudget(ctx_);
  EXPECT_EQ(source_->evaluations(), 1);
  advance(299 * base::Second);
  EXPECT_FALSE(check_->RiskBudget(ctx_).HasEvaluation);
  EXPECT_EQ(source_->evaluations(), 1);
  advance(1 * base::Second);

  // An evaluation appears: read with its status, kept for 30 s.
  source_->evaluation = std::optional(evaluation("ev-1"));
  // Only the source changes here. The clock already stands at 300 s, so the next call must read
  // and pick up both new answers.
  source_->status = std::optional(status(300));
  Budget b = check_->RiskBudget(ctx_);
  EXPECT_EQ(source_->evaluations(), 2);
  EXPECT_EQ(source_->statuses(), 1);
  EXPECT_EQ(source_->ids(), std::vector<std::string>{"ev-1"});
  EXPECT_TRUE(b.HasEvaluation);
  EXPECT_TRUE(b.Usable);
  EXPECT_TRUE(b.DailyLossEnabled);
  EXPECT_EQ(b.DailyLossRemaining, 300);
  EXPECT_FALSE(b.DrawdownEnabled);
  advance(29 * base::Second);
  check_->RiskBudget(ctx_);
  EXPECT_EQ(source_->evaluations(), 2);
  advance(1 * base::Second);
  check_->RiskBudget(ctx_);
  EXPECT_EQ(source_->evaluations(), 3);
  EXPECT_EQ(source_->statuses(), 2);

  // A blank id counts as no evaluation, and is kept for 300 s again.
  advance(30 * base::Second);
  source_->evaluation = std::optional(evaluation("  "));
  b = check_->RiskBudget(ctx_);
  EXPECT_FALSE(b.HasEvaluation);
  // Still 2, because a blank id ends the refresh before a status is asked for.
  EXPECT_EQ(source_->statuses(), 2);
  advance(299 * base::Second);
  check_->RiskBudget(ctx_);
  // Had the blank id been kept as an evaluation, its memo would have ended after 30 s and this
  // would be a fifth read.
  EXPECT_EQ(source_->evaluations(), 4);
  EXPECT_TRUE(takeLogs().empty());
}

TEST_F(PropFirmTest, AnUnreadableEvaluationPassesUntilOneWasSeenAndRefusesAfterwards) {
  source_->evaluation = base::Unexpected(base::NewError("GET /api/v1/prop-firm: boom"));
  Budget b = check_->RiskBudget(ctx_);
  // The same failure gives a different HasEvaluation depending on history: false here, as no
  // evaluation has been seen yet, and true further down once one has.
  EXPECT_FALSE(b.HasEvaluation);
  EXPECT_EQ(b.UnusableReason, "read_failed");
  EXPECT_EQ(takeLogs(),
            std::vector<std::string>{"prop-firm budget: could not read the active evaluation: "
                                     "GET /api/v1/prop-firm: boom"});
  // Not stored: the next call reads again, and trades pass unchecked.
  Breach v = breach(100, 95, 1e9);
  EXPECT_FALSE(v.breach);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(source_->evaluations(), 2);

  source_->evaluation = std::optional(evaluation("ev-1"));
  source_->status = std::optional(status(300));
  // Risks 5 x 10 = 50 of 300 and passes. Its real purpose is to make the check remember that an
  // evaluation exists.
  EXPECT_FALSE(breach(100, 95, 10).breach);
  advance(31 * base::Second);

  // The memo is 31 s old by now, so the failure is met rather than hidden behind the stored good
  // read.
  source_->evaluation = base::Unexpected(base::NewError("boom"));
  b = check_->RiskBudget(ctx_);
  EXPECT_TRUE(b.HasEvaluation);
  EXPECT_EQ(b.UnusableReason, "read_failed");
  v = breach(100, 95, 1);
  EXPECT_TRUE(v.breach);
  EXPECT_EQ(v.unreadable, "read_failed");
  EXPECT_EQ(v.reason,
            "your prop-firm risk budget could not be read, so this trade cannot be checked against "
            "your limits");
  // Two failed reads at the start, one good read, then two more failed ones: had a failure been
  // stored, the total would be lower.
  EXPECT_EQ(source_->evaluations(), 5);
}

TEST_F(PropFirmTest, AFailedStatusReadIsARefusalAndIsNotStored) {
  struct Case {
    std::string name;
    StatusResult status;
    std::string log;
  };
  const Case cases[] = {
      {"failure", base::Unexpected(base::NewError("status 500: down")),
       "prop-firm budget: could not read headroom for evaluation ev-1: status 500: down"},
      {"no status", std::optional<zelvor::PropFirmRiskStatus>(),
       "prop-firm budget: could not read headroom for evaluation ev-1: the service answered "
       "without a risk status"},
  };
  for (const Case& c : cases) {
    // A new source and check for each case, so that neither a memo nor the memory of a seen
    // evaluation carries over from the case before.
    source_ = std::make_shared<ScriptedSource>();
    check_ = std::make_unique<BudgetCheck>(source_, [this](std::string_view m) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(m);
    });
    source_->evaluation = std::optional(evaluation("ev-1"));
    // The second case is a read that succeeds but holds no status; it must be handled just like an
    // error.
    source_->status = c.status;
    const Budget b = check_->RiskBudget(ctx_);
    EXPECT_TRUE(b.HasEvaluation) << c.name;
    EXPECT_FALSE(b.Usable) << c.name;
    EXPECT_EQ(b.UnusableReason, "read_failed") << c.name;
    EXPECT_EQ(takeLogs(), std::vector<std::string>{c.log}) << c.name;
    const Breach v = breach(100, 95, 1);
    EXPECT_TRUE(v.breach) << c.name;
    EXPECT_EQ(v.unreadable, "read_failed") << c.name;
    EXPECT_EQ(source_->statuses(), 2) << c.name << ": a failed read is read again";
    // The refusal read again and logged the same line a second time. Dropping it keeps the next
    // case's expected log to a single entry.
    takeLogs();
  }
}

TEST_F(PropFirmTest, AnUntrustedStatusIsStoredAndRefusesWithItsReason) {
  struct Case {
    std::string name;
    bool stale, daily_gap, drawdown_gap;
    std::string why;
    std::string log;
    std::string sentence;
  };
  // The rows fix the order of precedence: stale equity, then the daily gap, then the drawdown gap.
  // Each row clears the flag that won before and leaves the weaker ones set.
  const Case cases[] = {
      {"stale equity wins over gaps", true, true, true, "equity_stale",
       "prop-firm budget: the equity reading behind your limits is stale (source \"venue\"), so "
       "no trade can be sized against them",
       "the equity reading behind your limits is stale, so this trade cannot be checked against "
       "them -- the venue has not reported a balance recently"},
      {"daily anchor gap", false, true, true, "daily_anchor_gap",
       "prop-firm budget: this trading day has no equity anchor yet, so the daily-loss rule "
       "cannot be evaluated and no trade can be sized against your limits",
       "this trading day has no equity anchor yet, so your daily-loss limit cannot be measured "
       "-- leave this app running through your firm's daily reset and it will anchor itself"},
      {"drawdown gap", false, false, true, "drawdown_gap",
       "prop-firm budget: no broker balance has been recorded yet, so the trailing-drawdown rule "
       "cannot be evaluated and no trade can be sized against your limits",
       "no broker balance has been recorded for this account yet, so your trailing drawdown "
       "cannot be measured -- check the connection on the Exchange Keys screen"},
  };
  for (const Case& c : cases) {
    source_ = std::make_shared<ScriptedSource>();
    check_ = std::make_unique<BudgetCheck>(source_, [this](std::string_view m) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(m);
    });
    zelvor::PropFirmRiskStatus s = status(1000);
    s.EquityStale = c.stale;
    s.EquitySource = "venue";
    s.DailyLoss.DataGap = c.daily_gap;
    s.Drawdown.DataGap = c.drawdown_gap;
    source_->evaluation = std::optional(evaluation("ev-1"));
    source_->status = std::optional(s);
    const Budget b = check_->RiskBudget(ctx_);
    EXPECT_FALSE(b.Usable) << c.name;
    EXPECT_EQ(b.UnusableReason, c.why) << c.name;
    // The limits are carried over even though the budget is unusable, so callers must look at
    // Usable before relying on the amounts.
    EXPECT_EQ(b.DailyLossRemaining, 1000) << c.name;
    EXPECT_EQ(takeLogs(), std::vector<std::string>{c.log}) << c.name;
    // This trade risks 5 against 1000 remaining, so only the unusable budget can be what refuses
    // it.
    const Breach v = breach(100, 95, 1);
    EXPECT_TRUE(v.breach) << c.name;
    EXPECT_EQ(v.unreadable, c.why) << c.name;
    EXPECT_EQ(v.reason, c.sentence) << c.name;
    // One status read serves both calls, unlike a failed read, which would have been repeated.
    EXPECT_EQ(source_->statuses(), 1) << c.name << ": stored like a usable read";
  }
}

TEST_F(PropFirmTest, BreachRefusalOfOnePlannedTrade) {
  source_->evaluation = std::optional(evaluation("ev-1"));
  source_->status = std::optional(status(100));
  struct Case {
    std::string name;
    std::string side;
    double entry, stop, quantity;
    Breach want;
  };
  // Risk is the distance to the stop times the quantity: 5 x 10 = 50 fits into 100, 5 x 30 = 150
  // does not, and 0.5 x 200.02 = 100.01 is just over. The "Long" row has the same numbers as the
  // first, so the capital letter alone makes the stop count as being on the wrong side; that gives
  // a reason but no breach. A zero quantity passes without a reason.
  const Case cases[] = {
      {"fits", "long", 100, 95, 10, {}},
      {"breaches",
       "long",
       100,
       95,
       30,
       {.breach = true,
        .reason = "this trade risks 150.00 at your stop against 100.00 of remaining budget"}},
      {"short breaches by a cent",
       "short",
       100,
       100.5,
       200.02,
       {.breach = true,
        .reason = "this trade risks 100.01 at your stop against 100.00 of remaining budget"}},
      {"a stop on the wrong side is only reported",
       "Long",
       100,
       95,
       10,
       {.reason = "the stop is on the wrong side of the entry for this direction"}},
      {"no quantity is sized by the suggestion", "long", 100, 95, 0, {}},
  };
  for (const Case& c : cases) {
    const Breach v = breach(c.entry, c.stop, c.quantity, c.side);
    EXPECT_EQ(v.breach, c.want.breach) << c.name;
    EXPECT_EQ(v.reason, c.want.reason) << c.name;
    EXPECT_EQ(v.unreadable, "") << c.name;
  }
  // The clock stood still through the loop, so all the cases were judged against one stored read.
  EXPECT_EQ(source_->statuses(), 1);

  // An evaluation without any enabled limit cannot be measured: every trade with a stop is
  // refused as unreadable.
  advance(30 * base::Second);
  zelvor::PropFirmRiskStatus off = status(100);
  off.DailyLoss.Enabled = false;
  source_->status = std::optional(off);
  // Risks only 0.005, so the size of the trade can't be the cause of the refusal.
  const Breach v = breach(100, 95, 0.001);
  EXPECT_TRUE(v.breach);
  // Unlike a failed read, this refusal carries no code; only the breach flag and the sentence
  // report it.
  EXPECT_EQ(v.unreadable, "");
  EXPECT_EQ(v.reason,
            "your prop-firm risk budget could not be read, so this trade cannot be checked against "
            "your limits");
}

// An executor of a venue that trades contracts.
class SizedExecutor final : public exec::Executor, public InstrumentSizer {
 public:
  // The trading operations exist to satisfy the interface. What matters is the second base,
  // InstrumentSizer: the plan is handed a plain exec::Executor pointer and has to find the sizing
  // on the object behind it.
  broker::ConnectorCapabilities Capabilities() override { return {}; }
  base::Result<exec::CloseFill> Close(const base::Context&, const std::string&, const std::string&,
                                      double) override {
    return base::Unexpected(base::NewError("unused"));
  }
  base::Result<exec::Fill> Execute(const base::Context&, const exec::Order&) override {
    return base::Unexpected(base::NewError("unused"));
  }
  base::Result<double> MarkPrice(const base::Context&, const std::string&) override { return 0; }
  base::Result<void> Protect(const base::Context&, const std::string&, std::optional<double>,
                             std::optional<double>) override {
    return {};
  }
  base::Result<double> Quote(const base::Context&, const std::string&) override { return 0; }
  std::string Venue() const override { return "hydra"; }
  InstrumentSize InstrumentSizing(const std::string& symbol) override {
    // Recorded so the test can show that the symbol is passed on unchanged and asked for once per
    // plan.
    asked.push_back(symbol);
    return {.Step = 0.01, .Multiplier = 100};
  }
  std::vector<std::string> asked;
};

TEST_F(PropFirmTest, ThePlanTakesTheExecutorsInstrumentSizing) {
  SizedExecutor sized;
  const Plan p = riskPlanFor("US30", "short", 40000, 40100, 0.5, &sized);
  EXPECT_EQ(p.Side, "short");
  EXPECT_EQ(p.Entry, 40000);
  EXPECT_EQ(p.Stop, 40100);
  EXPECT_EQ(p.Quantity, 0.5);
  EXPECT_EQ(p.QuantityIncrement, 0.01);
  EXPECT_EQ(p.Multiplier, 100);
  EXPECT_EQ(sized.asked, std::vector<std::string>{"US30"});

  const Plan bare = riskPlanFor("US30", "short", 40000, 40100, 0.5, nullptr);
  // Zero means that no sizing is known. It does not zero the risk: the cases without an executor
  // still come to 150.00 for 5 x 30, as with a multiplier of one.
  EXPECT_EQ(bare.QuantityIncrement, 0);
  EXPECT_EQ(bare.Multiplier, 0);

  // 0.01 contracts of 100 over a 100-point stop risk 100: it breaches a budget of 99.
  source_->evaluation = std::optional(evaluation("ev-1"));
  source_->status = std::optional(status(99));
  // The helper passes BTCUSDT rather than US30, which makes no difference because this executor
  // sizes all symbols alike.
  const Breach v = breach(40000, 40100, 0.01, "short", &sized);
  EXPECT_TRUE(v.breach);
  EXPECT_EQ(v.reason, "this trade risks 100.00 at your stop against 99.00 of remaining budget");
}

TEST_F(PropFirmTest, ConcurrentCallersShareOneRead) {
  source_->evaluation = std::optional(evaluation("ev-1"));
  source_->status = std::optional(status(300));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Parks the first read inside the source until the test releases it. One condition variable
  // serves both flags, so waits use a predicate and wake-ups go to all waiters.
  source_->onEvaluation = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Budget first, second;
  std::thread a([&] { first = check_->RiskBudget(ctx_); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second thread could start first, and the first would not be known to
    // hold the read.
    cv.wait(lock, [&] { return entered; });
  }
  // The first read is in flight, holding the memo: the second caller waits for it.
  std::thread b([&] { second = check_->RiskBudget(ctx_); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  // Holds however the threads are scheduled: the second caller either waits on the mutex or
  // arrives after the read was stored, and the clock has not moved, so the memo is still fresh.
  EXPECT_EQ(source_->evaluations(), 1);
  EXPECT_EQ(source_->statuses(), 1);
  EXPECT_TRUE(first.Usable);
  EXPECT_TRUE(second.Usable);
  EXPECT_EQ(second.DailyLossRemaining, 300);
}

// The whole read over loopback: the cloud client's endpoints behind BudgetSourceOf.
struct CloudEndpoints {
  // Not derived from BudgetSource, so BudgetSourceOf has to wrap it in its adapter, a path the
  // scripted source does not take.
  std::shared_ptr<zelvor::Client> client;
  EvalResult ActiveEvaluation(const base::Context& ctx) {
    // The qualification is needed: a bare name here would find this member function instead of the
    // free function.
    return zelvor::ActiveEvaluation(*client, ctx);
  }
  StatusResult RiskStatus(const base::Context& ctx, std::string_view id) {
    return zelvor::RiskStatus(*client, ctx, id);
  }
};

TEST_F(PropFirmTest, OverTheCloudClient) {
  auto fc = ::zelvor::testing::FakeCloud::Start();
  ASSERT_TRUE(fc) << fc.error().Text();
  auto& cloud = *fc;
  auto client = zelvor::NewClient(cloud->URL());
  const auto tokens = cloud->IssueTokens();
  client->SetTokens(tokens.access, tokens.refresh);
  using ::zelvor::testing::Answer;
  cloud->SetAnswer("GET", "/api/v1/prop-firm/evaluations/active",
                   Answer::JSON(200, R"({"id":"ev-7","firm_name":"FTMO","status":"active"})"));
  cloud->SetAnswer("GET", "/api/v1/prop-firm/evaluations/ev-7/risk",
                   Answer::JSON(200, R"({"evaluation_id":"ev-7",
                       "daily_loss":{"enabled":true,"remaining":300},
                       "drawdown":{"enabled":true,"remaining":120.5}})"));
  // With a null log callback, messages are dropped, so this test looks at verdicts only.
  BudgetCheck check(BudgetSourceOf(std::make_shared<CloudEndpoints>(CloudEndpoints{client})),
                    nullptr);
  // Risks 10 x 13 = 130, which fits the daily limit of 300 but not the drawdown's 120.50: the
  // tighter enabled limit decides. With a quantity of 12 the risk is 120 and the trade passes.
  const Breach v = check.BreachRefusal(ctx_, "BTCUSDT", "long", nullptr, 100, 90, 13);
  EXPECT_TRUE(v.breach);
  EXPECT_EQ(v.reason, "this trade risks 130.00 at your stop against 120.50 of remaining budget");
  EXPECT_FALSE(check.BreachRefusal(ctx_, "BTCUSDT", "long", nullptr, 100, 90, 12).breach);
  EXPECT_EQ(cloud->CountOf("GET", "/api/v1/prop-firm/evaluations/active"), 1u);

  // The service fails after the memo expired: the evaluation is known, so trades are refused.
  advance(30 * base::Second);
  // The earlier checks made this BudgetCheck remember the evaluation, so one failed answer is
  // enough to refuse a trade that risks only 10.
  cloud->AnswerOnce("GET", "/api/v1/prop-firm/evaluations/active", Answer::JSON(500, "down"));
  const Breach down = check.BreachRefusal(ctx_, "BTCUSDT", "long", nullptr, 100, 90, 1);
  EXPECT_TRUE(down.breach);
  EXPECT_EQ(down.unreadable, "read_failed");
}

}  // namespace prop_firm_test
}  // namespace zelvor::risk
