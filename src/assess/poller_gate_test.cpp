/*
 * Checks the gate from the poller's side, with a fake AI server answering the assessor behind it.
 * One test calls the gate through the poller's interfaces and reads the verdicts. The other
 * installs it in a Poller and follows two signals through PollOnce, one placed and one blocked. An
 * answer has to be scripted before the call that will use it.
 */
#include "assess/poller_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/fake_ai.h"

namespace zelvor::assess {
namespace {

using testing::Answer;
using ::testing::Contains;
using testing::FakeAI;
using ::testing::HasSubstr;

// Keeps only the gate, which shares ownership of the assessor made in SetUp, so the assessor lives
// as long as the gate does.
class PollerGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ai = FakeAI::Start();
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
    auto a = New({.Provider = "anthropic", .APIKey = ai_->APIKey(), .BaseURL = ai_->URL()});
    ASSERT_TRUE(a) << a.error().Text();
    gate_ = std::make_shared<PollerGate>(*a);
  }
  // These verdicts are read from the answer's text, unlike the exit reviews, which need a tool
  // call.
  void answerText(std::string text) {
    ai_->AnswerMessages(
        Answer::JSON(200, testing::AnthropicMessageBody({testing::FakeAITextBlock(text)})));
  }

  std::unique_ptr<FakeAI> ai_;
  std::shared_ptr<PollerGate> gate_;
};

TEST_F(PollerGateTest, AnswersThePollersReviewsThroughTheAssessor) {
  answerText(R"({"assessment":"aligned","confidence":0.72,"reasoning":"Momentum is up."})");
  // Calling through the interface reference shows that the gate can stand in wherever the poller
  // expects this type.
  poller::OwnSignalAssessor& own = *gate_;
  auto r = own.AssessOwnSignal(base::Background(), {.Symbol = "BTCUSDT", .Side = "long"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Aligned);
  EXPECT_DOUBLE_EQ(r->Confidence, 0.72);
  EXPECT_EQ(r->Reason, "Momentum is up.");

  answerText(R"({"assessment":"conflicting","confidence":0.9,"reasoning":"Overbought."})");
  poller::Assessor& manual = *gate_;
  auto m = manual.AssessManual(base::Background(), "BTCUSDT", "long", {.Symbol = "BTCUSDT"});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->Aligned);
  EXPECT_EQ(m->Verdict, "conflicting");
  // One request for each of the two reviews, so neither was answered without asking the provider.
  EXPECT_EQ(ai_->Requests().size(), 2u);
}

// The poll of an own strategy, with the gate installed as the poller's AI gate, asks the AI
// provider over loopback and places or blocks on its answer.
TEST_F(PollerGateTest, ArmsTheOwnStrategyGateOfThePoll) {
  base::LogCapture quiet;
  poller::Poller p;
  auto source = std::make_shared<poller::MemorySignals>();
  auto config = std::make_shared<poller::FakeConfig>();
  auto executors = std::make_shared<poller::FakeExecutors>();
  auto venue = std::make_shared<poller::FakeExecutor>();
  auto ack = std::make_shared<poller::FakeLiveAck>();
  auto reporter = std::make_shared<poller::FakeReporter>();
  std::vector<std::string> lines;
  p.Source = source;
  p.Seen = std::make_shared<store::Seen>();
  p.AutoExec = std::make_shared<poller::FakeAutoExec>();
  p.Config = config;
  p.Executors = executors;
  p.LiveAck = ack;
  p.Reporter = reporter;
  p.Twins = std::make_shared<store::TwinStore>();
  p.SignalLog = std::make_shared<store::SignalLog>();
  p.TradeLog = std::make_shared<store::TradeLog>();
  p.Logf = [&lines](std::string_view m) { lines.emplace_back(m); };
  // Both roles get the same gate, so the manual and own-strategy reviews share one assessor.
  p.Assessor = gate_;
  p.OwnAssessor = gate_;
  // Both scripted confidences, 0.72 and 0.9, lie above this minimum, so only the verdict decides
  // between placing and blocking.
  p.MinConfidence = 0.6;

  const std::string slug = "ownstrategy:7";
  zelvor::ExecAgentConfig row;
  row.AgentSlug = slug;
  row.ConnectionID = "c1";
  row.BrokerType = "binance";
  row.QuantityType = "fixed";
  row.QuantityValue = 1;
  config->rows = {row};
  executors->by_connection["c1"] = venue;
  venue->mark = 100.0;
  // The acknowledgement is keyed by slug and connection together, here "ownstrategy:7|c1", and
  // must match the row above.
  ack->acked = {slug + "|c1"};

  zelvor::Signal signal;
  signal.ID = 10;
  signal.Symbol = "BTCUSDT";
  signal.Action = "buy";
  signal.CreatedAt = "2099-01-01T00:00:00Z";
  signal.EntryPrice = 100;
  signal.StopLossPrice = 95;

  answerText(R"({"assessment":"aligned","confidence":0.72,"reasoning":"Momentum is up."})");
  source->signals[slug] = {signal};
  auto first = p.PollOnce(base::Background());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].Executed) << (*first)[0].Skipped;
  EXPECT_EQ(venue->orders.size(), 1u);
  ASSERT_EQ(ai_->Requests().size(), 1u);
  EXPECT_THAT(ai_->Requests()[0].body, HasSubstr("BTCUSDT"));

  answerText(R"({"assessment":"conflicting","confidence":0.9,"reasoning":"Overbought."})");
  // A new ID keeps this apart from signal 10, which the first poll has already handled.
  signal.ID = 11;
  signal.Symbol = "ETHUSDT";  // BTCUSDT is held now
  source->signals[slug] = {signal};
  auto second = p.PollOnce(base::Background());
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_FALSE((*second)[0].Executed);
  EXPECT_EQ((*second)[0].Skipped, "ai gate: conflicting");
  // Still the single order of the first poll: the refused signal never reached the venue.
  EXPECT_EQ(venue->orders.size(), 1u);
  // The log line has to give the user the verdict, its confidence and the AI's own reasoning,
  // beyond the short text in Skipped.
  EXPECT_THAT(lines, Contains("own strategy ownstrategy:7 signal 11 (buy ETHUSDT): your AI gate "
                              "refused this signal (conflicting, confidence 0.90): Overbought."));
}

}  // namespace
}  // namespace zelvor::assess
