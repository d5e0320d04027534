#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "poller/close_test_util.h"
#include "poller/cloud_source.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace helmward_test {

using closefakes::FakeExecState;
using closefakes::FakeExecutor;
using closefakes::FakeReporter;
using closefakes::SizedFakeExecutor;
using ::testing::HasSubstr;

const base::Time kHwT0 = base::Time::Date(2026, 3, 2, 9, 0, 0);

class MarkedExecutor : public SizedFakeExecutor {
 public:
  MarkedExecutor(std::shared_ptr<FakeExecState> s, std::shared_ptr<double> mark)
      : SizedFakeExecutor(std::move(s)), mark_(std::move(mark)) {}
  base::Result<double> Quote(const base::Context&, const std::string&) override { return *mark_; }

 private:
  std::shared_ptr<double> mark_;
};

// The user's AI as the poller sees it: answers queued by the test, inputs recorded.
class ScriptedReviewer : public poller::Assessor, public ExitAssessor, public OptionsExitAssessor {
 public:
  ExitReview AssessOptionsExit(const base::Context&, const OptionsExitInput& in) override {
    optionInputs.push_back(in);
    if (answers.empty()) return {.Decision = {.Assessment = "hold", .Reason = "steady"}};
    ExitReview r = answers.front();
    answers.pop_front();
    return r;
  }
  std::vector<OptionsExitInput> optionInputs;

  base::Result<poller::Assessment> AssessManual(const base::Context&, std::string_view,
                                                std::string_view,
                                                const zelvor::SignalSummary&) override {
    return poller::Assessment{};
  }
  base::Result<poller::Assessment> AssessManualAt(const base::Context&, std::string_view,
                                                  std::string_view, const zelvor::SignalSummary&,
                                                  double) override {
    return poller::Assessment{};
  }
  base::Result<poller::Assessment> AssessManualPlan(const base::Context&, std::string_view,
                                                    std::string_view, const zelvor::SignalSummary&,
                                                    double, const ManualPlan&) override {
    return poller::Assessment{};
  }
  ExitReview AssessExit(const base::Context& ctx, const ExitEvaluationInput& in) override {
    inputs.push_back(in);
    if (during) during();
    if (answer) return answer(ctx);
    if (answers.empty()) return {.Decision = {.Assessment = "hold", .Reason = "steady"}};
    ExitReview r = answers.front();
    answers.pop_front();
    return r;
  }

  std::deque<ExitReview> answers;
  std::vector<ExitEvaluationInput> inputs;
  std::function<void()> during;
  std::function<ExitReview(const base::Context&)> answer;  // in place of the queued answers
};

class HelmwardPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([this] { return now_; });
    p_.Executor = std::make_shared<MarkedExecutor>(state_, mark_);
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Reporter = std::make_shared<FakeReporter>();
    p_.Now = [this] { return now_; };
    p_.Logf = [this](std::string_view m) { lines_.emplace_back(m); };
    p_.SetLocalProtection(true, protect::Config{}, "moderate");
    settings_.Proactive.Mode = "automated";
    settings_.Proactive.AutoApproveThreshold = 0.7;
    settings_.Proactive.ProactiveDrawdownTrigger = 30;
    p_.SetProtectionMode("helmward", settings_);
    p_.SetGate(reviewer_, 0.5);
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // A long at 100 that peaked at 110: at 104 it gave back 60 % and every gate clears.
  store::Twin open() {
    store::Twin t{.Slug = "own",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 2,
                  .Stop = 90,
                  .OpenedAt = kHwT0,
                  .PeakPrice = 110,
                  .PeakRecordedAt = kHwT0};
    t.Origin = "local";
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    return t;
  }
  void pass(double mark) {
    *mark_ = mark;
    p_.RunLocalProtection(base::Background());
  }
  std::vector<std::string> rowTypes() {
    std::vector<std::string> out;
    for (const store::ProtectionEntry& r : p_.ProtectionLog->Recent(0)) out.push_back(r.EventType);
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  std::vector<std::string> closes() {
    std::vector<std::string> out;
    for (const std::string& c : state_->calls)
      if (c.starts_with("Close")) out.push_back(c);
    return out;
  }
  int logged(std::string_view part) {
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::optional<store::Twin> twin() { return p_.Twins->GetLeg("", "BTCUSDT", "long"); }

  Poller p_;
  base::Time now_ = kHwT0.Add(base::Hour);
  std::shared_ptr<FakeExecState> state_ = std::make_shared<FakeExecState>();
  std::shared_ptr<double> mark_ = std::make_shared<double>(100);
  std::shared_ptr<ScriptedReviewer> reviewer_ = std::make_shared<ScriptedReviewer>();
  protect::HelmwardSettings settings_;
  std::vector<std::string> lines_;
};

TEST_F(HelmwardPassTest, VerdictsActByOperatingMode) {
  struct Case {
    std::string mode;
    std::string assessment;
    double confidence;
    std::string row;
    bool closes;
    std::string reason_part;
  };
  const std::vector<Case> cases = {
      {"automated", "take_profit", 0.9, "helmward_exit", true, "Helmward: momentum faded"},
      {"automated", "partial_tp", 0.9, "helmward_partial", true, "Helmward: momentum faded"},
      {"alerts_only", "take_profit", 0.9, "helmward_alert", false,
       "Alerts Only: Helmward recommended closing the position (confidence 0.90)"},
      {"automated", "take_profit", 0.6, "helmward_refused", false,
       "at confidence 0.60, below your auto-approve threshold 0.70"},
      {"automated", "hold", 0.9, "helmward_hold", false, "Helmward: hold -- momentum faded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.assessment);
    SetUp();
    settings_.Proactive.Mode = c.mode;
    p_.SetProtectionMode("helmward", settings_);
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    state_->calls.clear();
    open();
    reviewer_->answers = {{.Decision = {.Assessment = c.assessment,
                                        .ClosePercentage = 0.5,
                                        .Confidence = c.confidence,
                                        .Reason = "momentum faded"}}};
    pass(104);
    EXPECT_EQ(rowTypes(), std::vector<std::string>{c.row});
    EXPECT_EQ(closes().size(), c.closes ? 1u : 0u);
    EXPECT_THAT(p_.ProtectionLog->Recent(0).at(0).TriggerReason, HasSubstr(c.reason_part));
    ASSERT_TRUE(twin() || c.closes);
    if (twin()) {
      EXPECT_EQ(twin()->LastLLMEvaluatedAt, now_);
    }
    p_.Twins = std::make_shared<store::TwinStore>();
    TearDown();
  }
  ASSERT_FALSE(reviewer_->inputs.empty());
  const ExitEvaluationInput& in = reviewer_->inputs.back();
  EXPECT_EQ(in.PeakPrice, 110);
  EXPECT_EQ(in.MarkPrice, 104);
  EXPECT_EQ(in.HoldDuration, base::Hour);
  EXPECT_EQ(in.RiskTolerance, "moderate");
}

// An AI provider that hangs: each review is cut short at its deadline (25 s) and holds, the pass
// spends at most its AI time on reviews, and a twin it had no time left for is reviewed on the
// next pass. The hang is simulated: the provider moves the program clock to its deadline and
// fails as a client cut off there does.
TEST_F(HelmwardPassTest, AHangingProviderIsCutShortAndThePassKeepsToItsAITime) {
  store::Twin t = open();
  for (const char* symbol : {"ETHUSDT", "SOLUSDT", "XRPUSDT"}) {
    t.Symbol = symbol;
    ASSERT_TRUE(p_.Twins->Open(symbol, t));
  }
  std::vector<base::Duration> deadlines;  // each review's time to its deadline
  reviewer_->answer = [&](const base::Context& ctx) -> ExitReview {
    const std::optional<base::SteadyTime> deadline = ctx.Deadline();
    if (!deadline) {
      deadlines.push_back(base::Duration());
      return {.Failure = base::NewError("no deadline: the provider would hang for good")};
    }
    const base::Duration left(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  *deadline - std::chrono::steady_clock::now())
                                  .count());
    deadlines.push_back(left);
    now_ = now_.Add(left.Round(base::Second));
    return {.Failure = base::Errorf("POST /v1/messages: %w", base::ErrDeadlineExceeded)};
  };
  pass(104);

  ASSERT_EQ(deadlines.size(), 3u) << "25 s + 25 s + the 10 s left of the pass's minute";
  EXPECT_GT(deadlines[0], base::Second * 24);
  EXPECT_LE(deadlines[0], base::Second * 25);
  EXPECT_LE(deadlines[2], base::Second * 10);
  EXPECT_TRUE(closes().empty());
  EXPECT_EQ(rowTypes(), std::vector<std::string>(3, "helmward_paused"));
  EXPECT_THAT(p_.ProtectionLog->Recent(0).at(0).TriggerReason, HasSubstr("no answer within"));
  EXPECT_EQ(logged("this pass has spent its 1m0s of AI time, so XRPUSDT is reviewed on a later "
                   "pass"),
            1);
  EXPECT_FALSE(p_.Twins->GetLeg("", "XRPUSDT", "long")->LastLLMEvaluatedAt);

  reviewer_->answer = nullptr;
  pass(104);
  ASSERT_EQ(reviewer_->inputs.size(), 4u);
  EXPECT_EQ(reviewer_->inputs.back().Symbol, "XRPUSDT");
}

TEST_F(HelmwardPassTest, DecisionIsDroppedWhenThePositionChangedMeanwhile) {
  const store::Twin t = open();
  reviewer_->answers = {{.Decision = {.Assessment = "take_profit", .Confidence = 0.9}}};
  reviewer_->during = [&] {
    // Closed by hand and re-opened while the AI was thinking.
    ASSERT_TRUE(p_.Twins->RetireTwin(t));
    store::Twin again = t;
    again.OpenedAt = kHwT0.Add(base::Minute * 30);
    ASSERT_TRUE(p_.Twins->Open(again.Symbol, again));
  };
  pass(104);
  EXPECT_TRUE(closes().empty());
  EXPECT_TRUE(rowTypes().empty());
  EXPECT_EQ(logged("helmward protection: long BTCUSDT changed while the decision was in flight, "
                   "doing nothing"),
            1);
}

TEST_F(HelmwardPassTest, GateAndPauseRowsAreWrittenOncePerChange) {
  open();
  settings_.Proactive.ProactiveMinProfitPct = 20;  // the 10 % peak never clears it
  p_.SetProtectionMode("helmward", settings_);
  for (int i = 0; i < 10; ++i) pass(104);
  EXPECT_EQ(rowTypes(), std::vector<std::string>{"helmward_gate"});
  EXPECT_EQ(p_.ProtectionLog->Recent(0).at(0).TriggerReason,
            "Helmward waiting (min profit): peak profit never reached minimum threshold -- 10.00 "
            "vs 20.00");

  settings_.Proactive.ProactiveMinProfitPct = 0;
  settings_.Proactive.ProactiveMomentumThreshold = 0.9;  // neutral momentum 0.5 stops
  p_.SetProtectionMode("helmward", settings_);
  pass(104);
  pass(104);
  EXPECT_EQ(rowTypes(), (std::vector<std::string>{"helmward_gate", "helmward_gate"}));

  // Every gate clears but the key is gone: one pause row however many passes.
  settings_.Proactive.ProactiveMomentumThreshold = 0;
  settings_.Proactive.ProactiveLLMCooldownMinutes = 1;
  p_.SetProtectionMode("helmward", settings_);
  p_.SetGate(nullptr, 0);
  for (int i = 0; i < 3; ++i) {
    now_ = now_.Add(base::Minute * 2);
    pass(104);
  }
  EXPECT_EQ(rowTypes(),
            (std::vector<std::string>{"helmward_gate", "helmward_gate", "helmward_paused"}));
  EXPECT_EQ(p_.ProtectionLog->Recent(0).at(0).TriggerReason,
            "Helmward paused: your AI key is not connected -- the candle trail and break-even "
            "keep running");
  EXPECT_EQ(logged("AI exit reviews cannot run (no AI key is connected)"), 1);
}

TEST_F(HelmwardPassTest, HeldStopsAreEnforcedAfterTheKeyIsRemovedMidRun) {
  open();
  ASSERT_TRUE(p_.Twins->MutateTwin(*twin(), [](store::Twin& t) { t.SyntheticStop = 95; }));
  pass(104);  // reviewed while the key is there
  ASSERT_EQ(reviewer_->inputs.size(), 1u);

  p_.SetGate(nullptr, 0);
  pass(94.5);  // the desktop-held level of 95 is crossed
  EXPECT_EQ(closes().size(), 1u);
  EXPECT_FALSE(twin());
  const std::vector<store::ProtectionEntry> rows = p_.ProtectionLog->Recent(0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.at(0).EventType, "local_exit");
  EXPECT_EQ(rows.at(0).TriggerReason,
            "price 94.50000000 reached your protective level 95.00000000");
  EXPECT_EQ(reviewer_->inputs.size(), 1u) << "no AI is asked for a crossed level";
}

TEST_F(HelmwardPassTest, OptionWithoutAnOptionsBookWaitsOnce) {
  p_.Executor = std::make_shared<FakeExecutor>(state_);
  store::Twin o{.Slug = "own",
                .Symbol = "BTC-27MAR26-70000-C",
                .Side = "long",
                .EntryPrice = 0.05,
                .Qty = 1,
                .OpenedAt = kHwT0};
  o.Origin = "local";
  o.PriceUnit = store::kPriceUnitCoin;
  ASSERT_TRUE(p_.Twins->Open(o.Symbol, o));
  for (int i = 0; i < 4; ++i) pass(100);
  EXPECT_EQ(rowTypes(), std::vector<std::string>{"helmward_gate"});
  EXPECT_EQ(p_.ProtectionLog->Recent(0).at(0).TriggerReason,
            "Helmward waiting: this connection cannot read the options book, so the contract's "
            "mark is not measured");

  // In the basic mode the option is noted once as not managed.
  p_.SetProtectionMode("basic", settings_);
  pass(100);
  pass(100);
  EXPECT_EQ(rowTypes(), (std::vector<std::string>{"helmward_gate", "option_not_managed"}));
}

// The candle trail reads the cloud service's candles through the poller's candle source and
// moves the venue stop.
TEST_F(HelmwardPassTest, CandleTrailMovesTheStopFromTheServersCandles) {
  auto fc = ::zelvor::testing::FakeCloud::Start();
  ASSERT_TRUE(fc) << fc.error().Text();
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud = std::move(*fc);
  auto client = zelvor::NewClient(cloud->URL());
  const auto tokens = cloud->IssueTokens();
  client->SetTokens(tokens.access, tokens.refresh);
  p_.Candles = std::make_shared<CloudSource>(client);
  constexpr std::string_view kCandlesPath = "/api/v1/helmward/market/candles";
  auto answer = base::json::Parse(R"({"candles":[
      {"open_time":"2026-03-02T09:58:00Z","open":101.5,"high":104,"low":101,"close":103,"volume":1},
      {"open_time":"2026-03-02T09:59:00Z","open":103,"high":104,"low":102.5,"close":104,"volume":1}]})");
  ASSERT_TRUE(answer);
  cloud->SetMarketData(std::string(kCandlesPath), *answer);

  state_->caps.SupportsTPSL = true;
  settings_.Trailing = {.Enabled = true, .LookbackCandles = 2, .CandleInterval = "1m"};
  settings_.Proactive.ProactiveMinProfitPct = 50;
  p_.SetProtectionMode("helmward", settings_);
  open();
  pass(104);

  const auto reqs = cloud->RequestsTo(kCandlesPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=BTCUSDT&lookback_minutes=3");
  ASSERT_TRUE(twin());
  EXPECT_EQ(twin()->Stop, 101.0);
  const std::vector<std::string> want = {"local_stop", "helmward_gate"};
  EXPECT_EQ(rowTypes(), want);
  EXPECT_EQ(p_.ProtectionLog->Recent(0).at(1).TriggerReason,
            "candle trail: 2 x 1m candles moved your stop to 101.00000000");

  // A trail level the price already fell through is dropped, never sent to the venue.
  answer = base::json::Parse(R"({"candles":[
      {"open_time":"2026-03-02T09:58:00Z","open":103.6,"high":105,"low":103.5,"close":104.5,"volume":1},
      {"open_time":"2026-03-02T09:59:00Z","open":104.5,"high":105,"low":104,"close":104.2,"volume":1}]})");
  ASSERT_TRUE(answer);
  cloud->SetMarketData(std::string(kCandlesPath), *answer);
  const size_t before = state_->calls.size();
  pass(103);
  EXPECT_EQ(twin()->Stop, 101.0);
  EXPECT_EQ(state_->calls.size(), before);
  EXPECT_EQ(logged("dropped a stop level 103.50000000 on the wrong side of the price"), 1);
}

// Market conditions with a bullish trend only: a put scores 1 against it.
class BullishConditions : public ConditionsSource {
 public:
  base::Result<zelvor::MarketConditions> MarketConditions(const base::Context&,
                                                          std::string_view symbol) override {
    asked.emplace_back(symbol);
    zelvor::OHLCVTechnicals t;
    t.Trend = "bullish";
    t.CurrentPrice = 65000;
    return zelvor::MarketConditions{.Symbol = std::string(symbol), .Technicals = t};
  }
  std::vector<std::string> asked;
};

TEST_F(HelmwardPassTest, OptionWaitsForItsMinimumHoldThenClosesWholeOnAPartialVerdict) {
  p_.Executor = std::make_shared<closefakes::OptionsFakeExecutor>(state_);
  exec::OptionsQuote q;
  q.Ticker.MarkPrice = 0.06;
  q.Forward = 65000;
  state_->quote = q;
  auto conditions = std::make_shared<BullishConditions>();
  p_.Conditions = conditions;
  settings_.Proactive.ProactiveMinHoldMinutes = 30;
  p_.SetProtectionMode("helmward", settings_);
  store::Twin o{.Slug = "own",
                .Symbol = "BTC-27MAR26-70000-P",
                .Side = "long",
                .EntryPrice = 0.05,
                .Qty = 1,
                .OpenedAt = now_.Add(-base::Minute * 12),
                .EntryIV = 48};
  o.Origin = "local";
  o.PriceUnit = store::kPriceUnitCoin;
  ASSERT_TRUE(p_.Twins->Open(o.Symbol, o));
  pass(0);
  EXPECT_EQ(conditions->asked, std::vector<std::string>{"BTCUSDT"});
  ASSERT_EQ(rowTypes(), std::vector<std::string>{"helmward_gate"});
  EXPECT_EQ(p_.ProtectionLog->Recent(0).at(0).TriggerReason,
            "Helmward waiting (min hold): held 12m0s of the 30-minute minimum");
  EXPECT_TRUE(reviewer_->optionInputs.empty());

  now_ = now_.Add(base::Minute * 20);
  reviewer_->answers = {{.Decision = {.Assessment = "partial_tp",
                                      .ClosePercentage = 0.3,
                                      .Confidence = 0.9,
                                      .Reason = "theta is eating the premium"}}};
  pass(0);
  ASSERT_EQ(reviewer_->optionInputs.size(), 1u);
  const OptionsExitInput& in = reviewer_->optionInputs[0];
  EXPECT_EQ(in.OptionType, "put");
  EXPECT_EQ(in.MomentumScore, 1.0);
  EXPECT_TRUE(in.DailyThetaPct.has_value()) << "the entry volatility stands in for a mark of 0";
  EXPECT_EQ(rowTypes(), (std::vector<std::string>{"helmward_gate", "helmward_exit"}));
  const std::vector<std::string> closed = closes();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_THAT(closed[0], HasSubstr(" 100"));
}

TEST(HelmwardLLMCounter, RestartsWithTheClockHour) {
  helmwardLLMCounter c;
  const base::Time late = base::Time::Date(2026, 3, 2, 10, 59, 59);
  for (int i = 0; i < 50; ++i) c.add(late);
  EXPECT_EQ(c.count(late), 50);
  EXPECT_EQ(c.count(base::Time::Date(2026, 3, 2, 11, 0, 0)), 0);
  c.add(base::Time::Date(2026, 3, 2, 11, 0, 0));
  EXPECT_EQ(c.count(base::Time::Date(2026, 3, 2, 11, 30, 0)), 1);
}

}  // namespace helmward_test
}  // namespace zelvor::poller
