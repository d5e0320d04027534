/*
 * Runs the exit reviews against a fake AI server and checks both what is sent and what comes back.
 * Each test scripts an answer first, then calls the assessor, which sends a real request to the
 * fake, and finally reads the decision or the recorded request. The failure cases check that a
 * broken answer ends as a hold with its own reason. The last test puts the assessor behind a
 * PollerGate in a Poller and follows a verdict through to the position and the protection log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assess/assessor.h"
#include "assess/poller_gate.h"
#include "base/format.h"
#include "base/json.h"
#include "llm/exit_tools.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "testing/fake_ai.h"
#include "timeutil/timeutil.h"

namespace zelvor::assess {
namespace {

using testing::Answer;
using testing::FakeAI;

// Must stay above the validator's minimum length, since a reasoning of 49 bytes is refused as too
// short. It has no outer blanks, so it equals the trimmed Reason in the decision.
constexpr std::string_view kExitReasoning =
    "Price gave back most of the session gain while momentum rolled over on rising volume.";

// Writes the tool arguments as JSON text. An empty fraction leaves the close_percentage key out
// altogether, which is a different case from sending 0. The two options-only keys are included
// each time, so the same text serves both reviews.
std::string exitArgs(std::string_view assessment, std::optional<double> fraction,
                     std::string_view reasoning = kExitReasoning) {
  std::string s = base::Sprintf(R"({"assessment":%q,)", assessment);
  if (fraction) s += base::Sprintf(R"("close_percentage":%v,)", *fraction);
  return s + base::Sprintf(R"("confidence":0.8,"reasoning":%q,"market_direction":"bearish",)"
                           R"("key_factors":["momentum down","volume up"],"risks":["news risk"],)"
                           R"("time_sensitivity":"hours","pnl_attribution":"direction",)"
                           R"("thesis_intact":false})",
                           reasoning);
}

// Holds the fake server and an assessor pointed at its URL. The assessor is declared last and so
// is released before the server it talks to.
class ExitReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With strict_tools the fake turns down a request whose tool schema isn't strict, so a
    // successful review also proves the shape of the request.
    auto ai = FakeAI::Start({.strict_tools = true});
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
    auto a = New({.Provider = "anthropic", .APIKey = ai_->APIKey(), .BaseURL = ai_->URL()});
    ASSERT_TRUE(a) << a.error().Text();
    assessor_ = *a;
  }
  void answerBlocks(std::vector<testing::FakeAIBlock> blocks) {
    ai_->AnswerMessages(Answer::JSON(
        200, testing::AnthropicMessageBody(blocks, "claude-sonnet-4-20250514", "tool_use")));
  }
  // Scripts a single tool call. Passing another tool name lets the options test reuse it.
  void answerExit(std::string args, std::string tool = "record_exit_evaluation") {
    answerBlocks({testing::FakeAIToolUseBlock("tu_1", std::move(tool), std::move(args))});
  }
  // The position is a long up 4 percent with a peak of 110 above the mark of 104. The peak matters
  // to the request test, which looks for it in the prompt.
  poller::ExitReview review() {
    return assessor_->AssessExit(base::Background(), {.Symbol = "BTCUSDT",
                                                      .Side = "long",
                                                      .EntryPrice = 100,
                                                      .MarkPrice = 104,
                                                      .Quantity = 2,
                                                      .PeakPrice = 110,
                                                      .HoldDuration = base::Hour});
  }

  std::unique_ptr<FakeAI> ai_;
  std::shared_ptr<Assessor> assessor_;
};

// Checks the request as it went over the wire: one request, one tool, the token cap, the system
// text and the session high formatted to eight decimals.
TEST_F(ExitReviewTest, RequestIsOneForcedStrictToolAndPassesTheProvidersShape) {
  answerExit(exitArgs("take_profit", 1.0));
  const poller::ExitReview r = review();
  ASSERT_FALSE(r.Failure) << r.Failure.Text();  // the fake refuses a tool that is not strict
  const auto reqs = ai_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_NE(reqs[0].body.find(R"("max_tokens":1024)"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("evaluating whether an open position"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("Session High Since Entry"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("110.00000000"), std::string::npos);
  ASSERT_EQ(body->Get("tools")->Items().size(), 1u);
  EXPECT_EQ(body->Get("tools")->Items()[0].Get("name")->AsString().value_or(""),
            "record_exit_evaluation");

  // The same check turns away a schema that leaves a property optional or allows others.
  for (const char* bad :
       {R"({"tools":[{"name":"t","input_schema":{"type":"object","properties":{"a":{}},)"
        R"("required":[],"additionalProperties":false}}]})",
        R"({"tools":[{"name":"t","input_schema":{"type":"object","properties":{"a":{}},)"
        R"("required":["a"]}}]})"}) {
    EXPECT_NE(testing::StrictToolFault(bad), "") << bad;
  }
  // The real schemas are wrapped in a minimal request body because StrictToolFault expects a whole
  // request. An empty result means no fault was found.
  for (const llm::Tool* tool : {&llm::ProactiveExitTool(), &llm::OptionsExitTool()}) {
    EXPECT_EQ(testing::StrictToolFault(R"({"tools":[{"name":"x","input_schema":)" +
                                       tool->InputSchema.Text() + "}]}"),
              "")
        << tool->Name;
  }
}

// Covers each branch of the clamp through a full review: forced 0, forced 1, raised to 0.1, cut to
// 1, missing and unchanged. The missing fraction decodes as 0 and so is raised to 0.1. None of
// these may count as a failure.
TEST_F(ExitReviewTest, CloseFractionFollowsTheAssessment) {
  struct Case {
    std::string assessment;
    std::optional<double> sent;
    double want;
  };
  const std::vector<Case> cases = {
      {"hold", 0.5, 0},       {"take_profit", 0.3, 1},           {"partial_tp", 0.05, 0.1},
      {"partial_tp", 1.7, 1}, {"partial_tp", std::nullopt, 0.1}, {"partial_tp", 0.4, 0.4}};
  for (const Case& c : cases) {
    answerExit(exitArgs(c.assessment, c.sent));
    const poller::ExitReview r = review();
    ASSERT_FALSE(r.Failure) << c.assessment << ": " << r.Failure.Text();
    EXPECT_EQ(r.Decision.Assessment, c.assessment);
    EXPECT_DOUBLE_EQ(r.Decision.ClosePercentage, c.want) << c.assessment;
    EXPECT_EQ(r.Decision.Reason, kExitReasoning);
    EXPECT_EQ(r.Decision.MarketDirection, "bearish");
  }
}

// Walks through the stages of a review and breaks each in turn. The user's reason and the
// technical error are checked separately, because several causes share one reason and only the
// error tells them apart.
TEST_F(ExitReviewTest, EveryFailureIsAHoldWithAReason) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string reason;
    std::string failure_part;
  };
  // The first case puts valid arguments in plain text, where they must not count as a verdict. The
  // 49-byte case has a valid assessment, so only the length can refuse it. The number 7 in place
  // of a string fails in decoding, before the validator is asked.
  const std::vector<Case> cases = {
      {"json only in text",
       [&] { answerBlocks({testing::FakeAITextBlock(exitArgs("take_profit", 1.0))}); },
       "your local model's answer could not be read",
       "assess exit: the model returned no record_exit_evaluation tool call"},
      {"an assessment outside the vocabulary", [&] { answerExit(exitArgs("close", 1.0)); },
       "your local model's answer did not pass validation", "assess exit: validate: "},
      {"reasoning of 49 bytes", [&] { answerExit(exitArgs("hold", 0, std::string(49, 'x'))); },
       "your local model's answer did not pass validation", "reasoning too short: 49"},
      {"undecodable arguments", [&] { answerExit(R"({"assessment":7})"); },
       "your local model's answer could not be read", "assess exit: decode tool arguments: "},
      {"provider failure",
       [&] {
         ai_->AnswerMessages(
             Answer::JSON(500, testing::AnthropicErrorBody("api_error", "overloaded")));
       },
       "your local model could not be reached", "assess exit: llm complete: "},
  };
  for (const Case& c : cases) {
    // Scripts the answer just before the review that is to receive it.
    c.script();
    const poller::ExitReview r = review();
    ASSERT_TRUE(r.Failure) << c.name;
    EXPECT_EQ(r.Decision.Assessment, "hold") << c.name;
    EXPECT_EQ(r.Decision.Reason, c.reason) << c.name;
    EXPECT_NE(r.Failure.Text().find(c.failure_part), std::string::npos)
        << c.name << ": " << r.Failure.Text();
  }

  // A call of another tool before the expected one is skipped.
  answerBlocks({testing::FakeAIToolUseBlock("tu_0", "record_analysis", "{}"),
                testing::FakeAIToolUseBlock("tu_1", "record_exit_evaluation",
                                            exitArgs("take_profit", 1.0))});
  EXPECT_FALSE(review().Failure);
}

// The options review must offer its own tool and system text, and must accept a call under that
// tool's name. A fraction of 0.3 lies inside the clamp's range and comes back unchanged.
TEST_F(ExitReviewTest, OptionReviewUsesItsOwnTool) {
  answerExit(exitArgs("partial_tp", 0.3), "record_options_exit_evaluation");
  const poller::ExitReview r =
      assessor_->AssessOptionsExit(base::Background(), {.Contract = "BTC-27MAR26-70000-C",
                                                        .OptionType = "call",
                                                        .Strike = 70000,
                                                        .DaysToExpiry = 20,
                                                        .EntryPremium = 0.05,
                                                        .Mark = 0.06,
                                                        .Quantity = 1,
                                                        .Forward = 65000,
                                                        .MomentumScore = 0.25,
                                                        .MomentumMeasured = true});
  ASSERT_FALSE(r.Failure) << r.Failure.Text();
  EXPECT_DOUBLE_EQ(r.Decision.ClosePercentage, 0.3);
  // Takes the last recorded request, the one this review has just sent.
  const std::string body = ai_->Requests().back().body;
  EXPECT_NE(body.find("open LONG OPTION position"), std::string::npos);
  EXPECT_NE(body.find(R"("name":"record_options_exit_evaluation")"), std::string::npos);
}

// The whole road: the protection pass in the Helmward mode asks the fake AI over loopback and
// acts on its verdict.
TEST_F(ExitReviewTest, HelmwardPassActsOnTheFakeAIsVerdict) {
  struct Case {
    std::string mode;
    std::string row;
    bool closes;
  };
  // The same verdict runs under both modes: automated closes the position, while alerts_only
  // leaves it open and logs an alert.
  for (const Case& c : std::vector<Case>{{"automated", "helmward_exit", true},
                                         {"alerts_only", "helmward_alert", false}}) {
    SCOPED_TRACE(c.mode);
    const base::Time opened = base::Time::Date(2026, 3, 2, 9, 0, 0);
    // Fixes the clock one hour after the opening, so the time held doesn't depend on when the test
    // runs. The lambda refers to the loop's own variable, hence the reset at the end of each
    // round.
    timeutil::SetClockForTest([&] { return opened.Add(base::Hour); });
    auto state = std::make_shared<poller::closefakes::FakeExecState>();
    poller::Poller p;
    p.Executor = std::make_shared<poller::closefakes::SizedFakeExecutor>(state);  // quotes 100
    p.Twins = std::make_shared<store::TwinStore>();
    p.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.Reporter = std::make_shared<poller::closefakes::FakeReporter>();
    p.SetLocalProtection(true, protect::Config{}, "");
    protect::HelmwardSettings hw;
    hw.Proactive.Mode = c.mode;
    // The scripted confidence of 0.8 lies above this threshold, so in automated mode the close
    // goes ahead without further approval.
    hw.Proactive.AutoApproveThreshold = 0.7;
    p.SetProtectionMode("helmward", hw);
    p.SetGate(std::make_shared<PollerGate>(assessor_), 0.5);
    // At a quote of 100 this long is in profit and well above its stop of 80, so the expected rows
    // come from the AI's verdict and not from a stop.
    store::Twin t{.Slug = "own",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 90,
                  .Qty = 1,
                  .Stop = 80,
                  .OpenedAt = opened,
                  .PeakPrice = 110,
                  .PeakRecordedAt = opened};
    t.Origin = "local";
    ASSERT_TRUE(p.Twins->Open(t.Symbol, t));
    answerExit(exitArgs("take_profit", 1.0));

    p.RunLocalProtection(base::Background());
    const std::vector<store::ProtectionEntry> rows = p.ProtectionLog->Recent(0);
    // Exactly one row: a pass must not log both a close and an alert.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EventType, c.row);
    if (!c.closes) {
      EXPECT_NE(rows[0].TriggerReason.find("recommended closing the position (confidence 0.80)"),
                std::string::npos)
          << rows[0].TriggerReason;
    }
    // The leg is gone from the store after a close and still there after an alert.
    EXPECT_EQ(p.Twins->GetLeg("", "BTCUSDT", "long").has_value(), !c.closes);
    EXPECT_TRUE(p.KeyHealth().Working());
    timeutil::ResetClockForTest();
  }
}

}  // namespace
}  // namespace zelvor::assess
