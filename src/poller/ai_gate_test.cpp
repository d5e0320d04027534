// The own-strategy AI gate on the entry road, driven through the poll: an approval places the
// order, every refusal and failed review blocks with its outcome, signal-log row, report and
// log line, the key's health follows the review, and followed agents are never reviewed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace ai_gate_test {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The fixture holds timeutil's clock at this instant, so timestamps taken during a poll can be
// compared for equality instead of within a tolerance.
const base::Time kNow = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z
const std::string kSlug = "ownstrategy:7";

// The review: records each input and the deadline it was given, then answers.
class FakeOwnReview final : public OwnSignalAssessor {
 public:
  // The input and deadline are stored before answering, so a review that fails is still counted in
  // inputs. A hook, when set, takes precedence over answer.
  base::Result<Assessment> AssessOwnSignal(const base::Context& ctx,
                                           const OwnSignalInput& input) override {
    inputs.push_back(input);
    deadlines.push_back(ctx.Deadline());
    if (hook) return hook(ctx);
    return answer;
  }
  // Being a Result, this can hold an error as well as a verdict, which is how a test makes the
  // review fail without a hook.
  base::Result<Assessment> answer = Assessment{};
  // Receives the context of the review itself, so a test can look at its deadline or cancel the
  // poll while the review is running.
  std::function<base::Result<Assessment>(const base::Context&)> hook;
  std::vector<OwnSignalInput> inputs;
  // Runs parallel to inputs: the entry at index 0 belongs to the first review. An entry is nullopt
  // when the context carried no deadline.
  std::vector<std::optional<base::SteadyTime>> deadlines;
};

// The manual verdicts are not asked on this road; their presence alone arms the gate.
class UnusedManual final : public Assessor {
 public:
  // An unexpected call gets an error, so it can't pass for an approval.
  base::Result<Assessment> AssessManual(const base::Context&, std::string_view, std::string_view,
                                        const zelvor::SignalSummary&) override {
    return base::Unexpected(base::NewError("not asked"));
  }
  base::Result<Assessment> AssessManualAt(const base::Context&, std::string_view, std::string_view,
                                          const zelvor::SignalSummary&, double) override {
    return base::Unexpected(base::NewError("not asked"));
  }
  base::Result<Assessment> AssessManualPlan(const base::Context&, std::string_view,
                                            std::string_view, const zelvor::SignalSummary&, double,
                                            const ManualPlan&) override {
    return base::Unexpected(base::NewError("not asked"));
  }
};

// Echoes the requested symbol in its answer, which lets a test see that the signal's symbol was
// the one asked for. With fail set it returns an error instead.
class FakeConditions final : public ConditionsSource {
 public:
  base::Result<zelvor::MarketConditions> MarketConditions(const base::Context&,
                                                          std::string_view symbol) override {
    if (fail) return base::Unexpected(base::NewError("conditions down"));
    return zelvor::MarketConditions{.Symbol = std::string(symbol), .PriceChange24h = 2.5};
  }
  bool fail = false;
};

// Both strings have the same type, so the compiler won't notice a swap: the verdict word comes
// before the reason here, although the fields are initialised with Reason first.
Assessment verdict(bool aligned, double confidence, std::string word, std::string reason) {
  return Assessment{.Aligned = aligned,
                    .Confidence = confidence,
                    .Reason = std::move(reason),
                    .Verdict = std::move(word)};
}

// An own strategy with a connection, an armed gate with floor 0.75, and a signal that passes
// every other gate.
struct Rig {
  // The members declared below p already hold their objects when this body runs, because default
  // member initialisers come before it. The two callbacks capture this, so a Rig must stay at the
  // address where it was built.
  Rig() {
    p.Source = source;
    p.Seen = std::make_shared<store::Seen>();
    p.AutoExec = std::make_shared<FakeAutoExec>();
    p.Config = config;
    p.Executors = executors;
    p.LiveAck = ack;
    p.Reporter = reporter;
    p.Twins = std::make_shared<store::TwinStore>();
    p.SignalLog = std::make_shared<store::SignalLog>();
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.Logf = [this](std::string_view m) { lines.emplace_back(m); };
    p.OnKeyHealth = [this](const vault::KeyHealth& h) { health.push_back(h); };
    // The gate fields are set directly and not through SetGate. SetGate fills OwnAssessor by
    // casting the assessor, and UnusedManual does not implement that interface, so the review
    // would end up null. This way the key generation also stays at its initial 0.
    p.Assessor = std::make_shared<UnusedManual>();
    p.OwnAssessor = review;
    // 0.75 has an exact binary representation, so a test may use a confidence equal to the floor
    // without rounding deciding the result.
    p.MinConfidence = 0.75;

    zelvor::ExecAgentConfig c;
    c.AgentSlug = kSlug;
    c.ConnectionID = "c1";
    c.BrokerType = "binance";
    c.QuantityType = "fixed";
    c.QuantityValue = 2;
    config->rows = {c};
    executors->by_connection["c1"] = venue;
    venue->mark = 100.0;
    // The acknowledgement is keyed by slug and connection, here "ownstrategy:7|c1". A test that
    // changes the slug has to replace this entry as well.
    ack->acked = {kSlug + "|c1"};

    signal.ID = 10;
    signal.Symbol = "BTCUSDT";
    signal.Action = "buy";
    // Two minutes before kNow, so the signal's age at the poll is fixed and doesn't depend on when
    // the test runs.
    signal.CreatedAt = "2025-03-01T11:58:00Z";
    signal.Confidence = 0.8;
    signal.EntryPrice = 100;
    // The stop at 95 lies below the entry at 100, as a buy needs. No take-profit is set, and the
    // review is expected to see that as nullopt.
    signal.StopLossPrice = 95;
  }

  // The signal is put into the source at the time of the call, under the current slug, so a test
  // can edit slug and signal after building the Rig. A failed poll marks the test as failed and
  // returns an empty vector; callers then stop at their size assertion or at the throw from at(0).
  std::vector<Outcome> poll(const base::Context& ctx = base::Background()) {
    source->signals[slug] = {signal};
    auto r = p.PollOnce(ctx);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Outcome>{};
  }
  // True once the signal's ID is no longer new for this slug, meaning the poller has finished with
  // it.
  bool settled() { return !p.Seen->IsNew(slug, signal.ID); }

  Poller p;
  std::shared_ptr<MemorySignals> source = std::make_shared<MemorySignals>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeExecutors> executors = std::make_shared<FakeExecutors>();
  std::shared_ptr<FakeExecutor> venue = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeLiveAck> ack = std::make_shared<FakeLiveAck>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::shared_ptr<FakeOwnReview> review = std::make_shared<FakeOwnReview>();
  std::vector<std::string> lines;
  std::vector<vault::KeyHealth> health;
  std::string slug = kSlug;
  zelvor::Signal signal;
};

class OwnStrategyGate : public ::testing::Test {
 protected:
  // The clock is replaced before the test body builds its Rig, and the destructor restores it even
  // after a failed assertion, so the frozen time does not leak into other tests.
  OwnStrategyGate() {
    timeutil::SetClockForTest([] { return kNow; });
  }
  ~OwnStrategyGate() override { timeutil::ResetClockForTest(); }
  base::LogCapture quiet_;
};

TEST_F(OwnStrategyGate, AConfidentApprovalPlacesTheOrderWithTheSignalsFacts) {
  Rig r;
  auto conditions = std::make_shared<FakeConditions>();
  r.p.Conditions = conditions;
  r.review->answer = verdict(true, 0.80, "aligned", "trend agrees");
  auto outcomes = r.poll();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].Executed) << outcomes[0].Skipped;
  EXPECT_EQ(r.venue->orders.size(), 1u);
  EXPECT_TRUE(r.settled());

  ASSERT_EQ(r.review->inputs.size(), 1u);
  const OwnSignalInput& in = r.review->inputs[0];
  EXPECT_EQ(in.Symbol, "BTCUSDT");
  EXPECT_EQ(in.Action, "buy");
  EXPECT_EQ(in.Side, "long");
  EXPECT_EQ(in.EntryPrice, 100);
  EXPECT_EQ(in.StopLoss, 95);
  EXPECT_EQ(in.TakeProfit, std::nullopt);
  ASSERT_TRUE(in.Conditions);
  EXPECT_EQ(in.Conditions->Symbol, "BTCUSDT");
  EXPECT_EQ(in.Conditions->PriceChange24h, 2.5);

  // The review is bounded by 25 s.
  ASSERT_TRUE(r.review->deadlines[0]);
  // Deadlines run on the real steady clock, which the frozen test clock doesn't touch. Some time
  // has passed since the deadline was set, so at most 25 s remain; the lower bound of 20 s leaves
  // a slow machine almost 5 s of slack.
  const auto left = *r.review->deadlines[0] - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(20));
  EXPECT_LE(left, std::chrono::seconds(25));

  EXPECT_THAT(r.lines, Contains("own strategy ownstrategy:7 signal 10 (buy BTCUSDT): AI gate "
                                "aligned (confidence 0.80): trend agrees"));
  ASSERT_EQ(r.health.size(), 1u);
  // RecordKeyHealth stamps the outcome with timeutil::Now(), which the fixture holds at kNow, so
  // exact equality is expected.
  EXPECT_EQ(r.health[0].LastOKAt, kNow);
  EXPECT_EQ(r.health[0].LastError, "");
  const std::vector<store::SignalEntry> rows = r.p.SignalLog->Recent(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Outcome, "executed");
}

// The floor is inclusive: 0.75 against 0.75 passes. Failing to read market conditions is no
// refusal either; the review still runs, with Conditions empty, and a log line says so.
TEST_F(OwnStrategyGate, ApprovalExactlyAtTheFloorPlacesAndUnreadableConditionsAreLogged) {
  Rig r;
  auto conditions = std::make_shared<FakeConditions>();
  conditions->fail = true;
  r.p.Conditions = conditions;
  r.review->answer = verdict(true, 0.75, "aligned", "ok");
  EXPECT_TRUE(r.poll().at(0).Executed);
  ASSERT_EQ(r.review->inputs.size(), 1u);
  EXPECT_FALSE(r.review->inputs[0].Conditions);
  EXPECT_THAT(r.lines, Contains("own strategy ownstrategy:7 signal 10: no market grounding for "
                                "BTCUSDT (conditions down); the AI reads the signal's own levels "
                                "alone"));
}

// One row of the refusal table. setup changes a freshly built Rig before its poll; reason is
// expected both in the signal-log row and in the failure report, while log is the complete line.
struct Case {
  std::string name;
  std::function<void(Rig&)> setup;
  std::string skipped;
  std::string reason;
  bool overridable;
  std::string log;
  // An empty string still expects one health record, a success: the key worked even though its
  // answer refused the signal.
  std::string health_error;  // the failure recorded, or "-" when no health is recorded
};

TEST_F(OwnStrategyGate, EveryRefusalBlocksWithItsRowReportAndLine) {
  // The wording for the user leaves out the provider's error, which is expected in the log line
  // and the key health instead.
  const std::string failed =
      "your AI could not review this signal, so nothing was placed -- take it by hand if you "
      "still want it";
  const std::string unavailable =
      "your AI key is connected but cannot review a strategy signal, so nothing was placed";
  const std::string head = "own strategy ownstrategy:7 signal 10 (buy BTCUSDT): ";
  // The first case is aligned but 0.70 is under 0.75, so it blocks while its outcome keeps the
  // word "aligned". An empty verdict word falls back to "not aligned". Refusals and failed reviews
  // can be overridden by the user; an assessor that cannot review a signal cannot, and it records
  // no health because the key was never used.
  const std::vector<Case> cases = {
      {"aligned below the floor",
       [](Rig& r) { r.review->answer = verdict(true, 0.70, "aligned", "thin volume"); },
       "ai gate: aligned", "your AI gate's confidence 0.70 is below your floor 0.75: thin volume",
       true, head + "your AI gate's confidence 0.70 is below your floor 0.75: thin volume", ""},
      {"not aligned",
       [](Rig& r) { r.review->answer = verdict(false, 0.90, "conflicting", "RSI overbought"); },
       "ai gate: conflicting",
       "your AI gate refused this signal (conflicting, confidence 0.90): RSI overbought", true,
       head + "your AI gate refused this signal (conflicting, confidence 0.90): RSI overbought",
       ""},
      {"not aligned without a verdict",
       [](Rig& r) { r.review->answer = verdict(false, 0.40, "", "unclear"); },
       "ai gate: not aligned",
       "your AI gate refused this signal (not aligned, confidence 0.40): unclear", true,
       head + "your AI gate refused this signal (not aligned, confidence 0.40): unclear", ""},
      {"the review fails",
       [](Rig& r) { r.review->answer = base::Unexpected(base::NewError("provider down")); },
       "ai gate: review failed", failed, true,
       head + "AI review failed, blocking (fail closed): provider down", "provider down"},
      {"the review runs past its time",
       [](Rig& r) {
         // The provider answers no sooner than the review's own deadline.
         r.review->hook = [](const base::Context& ctx) -> base::Result<Assessment> {
           // The hook returns the deadline error at once instead of waiting out the 25 s. The
           // poll's own context is still live, so this counts as a failed review and settles the
           // signal, unlike a cancelled poll.
           EXPECT_TRUE(ctx.Deadline());
           return base::Unexpected(base::ErrDeadlineExceeded);
         };
       },
       "ai gate: review failed", failed, true,
       head + "AI review failed, blocking (fail closed): context deadline exceeded",
       "context deadline exceeded"},
      {"an assessor that cannot review a signal", [](Rig& r) { r.p.OwnAssessor = nullptr; },
       "own-strategy AI gate unavailable", unavailable, false, head + unavailable, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case is needed because signal 10 would already be settled after the first
    // one, and the logs, reports and health would pile up.
    Rig r;
    c.setup(r);
    auto outcomes = r.poll();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].Executed);
    EXPECT_EQ(outcomes[0].Skipped, c.skipped);
    EXPECT_TRUE(r.settled()) << "a refusal is final";
    EXPECT_THAT(r.venue->orders, IsEmpty());

    const std::vector<store::SignalEntry> rows = r.p.SignalLog->Recent(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Outcome, "blocked");
    EXPECT_EQ(rows[0].Reason, c.reason);
    EXPECT_FALSE(rows[0].Retriable);
    EXPECT_EQ(rows[0].Overridable, c.overridable);

    ASSERT_EQ(r.reporter->failures.size(), 1u);
    EXPECT_EQ(r.reporter->failures[0].Reason, c.reason);
    EXPECT_EQ(r.reporter->failures[0].Symbol, "BTCUSDT");
    EXPECT_EQ(r.reporter->failures[0].Side, "long");
    EXPECT_EQ(r.reporter->failures[0].Source, "desktop:auto:" + kSlug);
    EXPECT_THAT(r.lines, Contains(c.log));

    if (c.health_error == "-") {
      EXPECT_THAT(r.health, IsEmpty());
    } else {
      ASSERT_EQ(r.health.size(), 1u);
      EXPECT_EQ(r.health[0].LastError, c.health_error);
      // A fresh record carries exactly one of the two times. For "provider down" LastErrorAt is
      // set and LastOKAt stays zero; for an empty error it is the other way round.
      EXPECT_EQ(r.health[0].LastErrorAt.IsZero(), c.health_error.empty());
      EXPECT_EQ(r.health[0].LastOKAt.IsZero(), !c.health_error.empty());
    }
  }
}

TEST_F(OwnStrategyGate, AStopOfTheAppDuringTheReviewKeepsTheSignalQuietly) {
  Rig r;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The poll's context is cancelled from inside the review, and the review's own context reports
  // that error back. The hook runs within r.poll, while the captured cancel is still in scope.
  r.review->hook = [&cancel](const base::Context& review) -> base::Result<Assessment> {
    cancel();
    return base::Unexpected(review.Err());
  };
  auto outcomes = r.poll(ctx);
  EXPECT_EQ(r.review->inputs.size(), 1u);
  // Left unsettled, the signal is still new to a later poll. No row, report or health is written,
  // since a stopped app says nothing about the signal or the key.
  EXPECT_FALSE(r.settled());
  EXPECT_THAT(r.venue->orders, IsEmpty());
  EXPECT_THAT(r.p.SignalLog->Recent(0), IsEmpty());
  EXPECT_THAT(r.reporter->failures, IsEmpty());
  EXPECT_THAT(r.health, IsEmpty());
  EXPECT_THAT(r.lines, Not(Contains(HasSubstr("AI review failed"))));
}

TEST_F(OwnStrategyGate, WithoutAGateAndForFollowedAgentsNothingIsReviewed) {
  {
    SCOPED_TRACE("no AI gate installed");
    Rig r;
    // The review object stays installed in OwnAssessor. Clearing Assessor alone disarms the gate,
    // so the order goes through without a review.
    r.p.Assessor = nullptr;
    EXPECT_TRUE(r.poll().at(0).Executed);
    EXPECT_THAT(r.review->inputs, IsEmpty());
    ASSERT_EQ(r.p.SignalLog->Recent(0).size(), 1u);
    EXPECT_EQ(r.p.SignalLog->Recent(0)[0].Outcome, "executed");
  }
  {
    SCOPED_TRACE("a followed agent with the gate armed");
    Rig r;
    // The slug, the config row and the acknowledgement key have to change together, or the signal
    // would no longer match its agent and connection.
    r.slug = "alpha";
    r.config->rows[0].AgentSlug = "alpha";
    r.ack->acked = {"alpha|c1"};
    r.signal.Assessment = "aligned";
    // The review would refuse at 0.9 if it were asked, so an executed order shows that it was
    // bypassed.
    r.review->answer = verdict(false, 0.9, "conflicting", "no");
    EXPECT_TRUE(r.poll().at(0).Executed);
    EXPECT_THAT(r.review->inputs, IsEmpty());
    EXPECT_THAT(r.health, IsEmpty());
  }
}

// Offers the manual verdicts and the own-strategy review, as the app's assessor does.
class ManualAndOwnReview final : public Assessor, public OwnSignalAssessor {
 public:
  base::Result<Assessment> AssessManual(const base::Context&, std::string_view, std::string_view,
                                        const zelvor::SignalSummary&) override {
    return Assessment{};
  }
  base::Result<Assessment> AssessManualAt(const base::Context&, std::string_view, std::string_view,
                                          const zelvor::SignalSummary&, double) override {
    return Assessment{};
  }
  base::Result<Assessment> AssessManualPlan(const base::Context&, std::string_view,
                                            std::string_view, const zelvor::SignalSummary&, double,
                                            const ManualPlan&) override {
    return Assessment{};
  }
  base::Result<Assessment> AssessOwnSignal(const base::Context&, const OwnSignalInput&) override {
    return Assessment{};
  }
};

TEST(AIGateState, EachKeyHasItsGenerationAndOnlyItsOwnOutcomesCount) {
  Poller p;
  std::vector<vault::KeyHealth> persisted;
  p.OnKeyHealth = [&](const vault::KeyHealth& h) { persisted.push_back(h); };
  EXPECT_FALSE(p.ManualGateEnabled());
  EXPECT_EQ(p.KeyGeneration(), 0u);

  // One object implements both interfaces, so SetGate's cast to OwnSignalAssessor succeeds. It
  // does not derive from ExitAssessor, so that cast yields null.
  auto review = std::make_shared<ManualAndOwnReview>();
  p.SetGate(review, 0.7);
  EXPECT_TRUE(p.ManualGateEnabled());
  EXPECT_EQ(p.gate().second, 0.7);
  EXPECT_EQ(p.OwnAssessor, review) << "the review it offers is installed with it";
  EXPECT_EQ(p.ExitAssessor, nullptr) << "it offers no exit review";
  const std::uint64_t first = p.KeyGeneration();
  EXPECT_EQ(first, 1u);

  // SetKeyHealth replaces the health in memory without calling OnKeyHealth, which is why persisted
  // holds one entry after both calls, the one from RecordKeyHealth.
  p.SetKeyHealth({.LastError = "stored"});
  p.RecordKeyHealth(first, base::NewError("provider refused the key"));
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].LastError, "provider refused the key");
  EXPECT_EQ(p.KeyHealth().LastError, "provider refused the key");

  // A new key: a fresh generation with an empty health; the old key's late outcome is dropped.
  p.SetGate(review, 0.6);
  EXPECT_EQ(p.KeyGeneration(), first + 1);
  EXPECT_EQ(p.KeyHealth().LastError, "");
  // An empty Error stands for a success. It carries generation 1 while the current one is 2, so
  // RecordKeyHealth returns before changing the health or calling OnKeyHealth, and LastOKAt stays
  // zero.
  p.RecordKeyHealth(first, base::Error());
  EXPECT_EQ(persisted.size(), 1u);
  EXPECT_TRUE(p.KeyHealth().LastOKAt.IsZero());

  // Removing the key switches the gate and its reviews off.
  p.SetGate(nullptr, 0.6);
  EXPECT_FALSE(p.ManualGateEnabled());
  EXPECT_EQ(p.OwnAssessor, nullptr);
  // Installing a null assessor raises the generation too, from 2 to 3, so late outcomes of the
  // removed key are dropped as well.
  EXPECT_EQ(p.KeyGeneration(), first + 2);
}

TEST(AIGateState, ExitReviewOnlyInHelmwardMode) {
  // The exit review itself arrives with the Helmward mode; the generation is read with it.
  Poller p;
  p.SetGate(std::make_shared<ManualAndOwnReview>(), 0.7);
  p.SetProtectionMode("basic", {});
  // Outside helmward mode the assessor is withheld, but the generation is still the real one: 1
  // after a single SetGate.
  auto [none, gen] = p.exitGateWithGen();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(gen, 1u);
  p.SetProtectionMode("helmward", {});
  // The mode check passes now, so the null comes from the failed cast in SetGate and not from the
  // mode.
  EXPECT_EQ(p.exitGateWithGen().first, nullptr) << "this key offers no exit review";
  p.SetGate(nullptr, 0.7);
  // The second SetGate raised the generation to 2, and it is returned alongside the null assessor.
  EXPECT_EQ(p.exitGateWithGen(),
            (std::pair<std::shared_ptr<ExitAssessor>, std::uint64_t>{nullptr, 2u}));
}

}  // namespace ai_gate_test
}  // namespace zelvor::poller
