#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace twin_questions_test {

using closefakes::FakeExecState;
using closefakes::FakeExecutor;
using closefakes::FixedConfig;
using closefakes::FixedExecutors;

// The executor's optional abilities, switched per case.
enum class Kind { kPlain, kTickets, kBlind, kFixedStops };

class QuestionTicketExecutor : public FakeExecutor, public exec::TicketCloser {
 public:
  using FakeExecutor::FakeExecutor;
  base::Result<exec::CloseFill> CloseTicket(const base::Context&, const std::string&,
                                            const std::string&, const std::string&, double,
                                            double) override {
    return base::Unexpected(base::NewError("not asked"));
  }
};

class QuestionBlindExecutor : public FakeExecutor, public exec::PositionFeedScoped {
 public:
  using FakeExecutor::FakeExecutor;
  bool SeesOpenPosition(const base::Context&, const std::string&) override { return false; }
};

class QuestionFixedStopExecutor : public FakeExecutor, public exec::StopOwnershipReporter {
 public:
  using FakeExecutor::FakeExecutor;
  std::pair<bool, std::string> CanAdjustProtection() override {
    return {false, "this venue holds no stop that can be moved"};
  }
  bool OwnStopOrderScoped() override { return true; }
};

class QuotedQuestionExecutor : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;
  base::Result<double> Quote(const base::Context&, const std::string& symbol) override {
    s_->calls.push_back("Quote " + symbol);
    return 123.0;
  }
};

std::shared_ptr<exec::Executor> makeExecutor(Kind kind, std::shared_ptr<FakeExecState> s) {
  switch (kind) {
    case Kind::kTickets:
      return std::make_shared<QuestionTicketExecutor>(s);
    case Kind::kBlind:
      return std::make_shared<QuestionBlindExecutor>(s);
    case Kind::kFixedStops:
      return std::make_shared<QuestionFixedStopExecutor>(s);
    case Kind::kPlain:
      break;
  }
  return std::make_shared<QuotedQuestionExecutor>(s);
}

// How the twin's agent is configured.
enum class Agent { kNoConfig, kSameConnection, kOtherConnection, kNoExecutor };

struct Case {
  std::string name;
  Kind kind;
  bool multi;  // the venue holds several positions per side
  Agent agent;
  std::string ticket;
  std::string size_unknown;
  bool adjust;
  std::string reason;
  bool close;
  std::string size_source;
  bool quoted;  // TwinQuote asks the executor; else errNoTwinQuote
};

TEST(TwinQuestions, AnswerFromTheTwinsExecutor) {
  const std::string unmovable = "this venue holds no stop that can be moved";
  const Case cases[] = {
      {"plain venue", Kind::kPlain, false, Agent::kSameConnection, "", "", true, "", true, "venue",
       true},
      {"fixed stops", Kind::kFixedStops, false, Agent::kSameConnection, "", "", false, unmovable,
       true, "venue", true},
      {"blind feed", Kind::kBlind, false, Agent::kSameConnection, "", "", true, "", true,
       "app_record", true},
      {"size unknown", Kind::kPlain, false, Agent::kSameConnection, "", "sold more than opened",
       true, "", false, "venue", true},
      {"ticket, one position per side", Kind::kPlain, false, Agent::kSameConnection, "P1", "", true,
       "", true, "venue", true},
      {"ticket, several, no ticket closer", Kind::kPlain, true, Agent::kSameConnection, "P1", "",
       true, "", false, "venue", true},
      {"ticket, several, ticket closer", Kind::kTickets, true, Agent::kSameConnection, "P1", "",
       true, "", true, "venue", true},
      {"no ticket on several per side", Kind::kPlain, true, Agent::kSameConnection, "", "", true,
       "", true, "venue", true},
      // The agent now points at another account: nothing is asked of any executor.
      {"other connection", Kind::kFixedStops, true, Agent::kOtherConnection, "P1", "", true, "",
       true, "venue", false},
      {"factory fails", Kind::kBlind, true, Agent::kNoExecutor, "P1", "", true, "", true, "venue",
       false},
      // No configuration: the default executor answers, but a twin with a connection is not
      // quoted from the default account.
      {"no configuration", Kind::kFixedStops, false, Agent::kNoConfig, "", "", false, unmovable,
       true, "venue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeExecState>();
    state->caps.SupportsMultiplePositionsPerSide = c.multi;
    std::vector<std::string> lines;
    Poller p;
    p.Logf = [&](std::string_view m) { lines.emplace_back(m); };
    auto executors = std::make_shared<FixedExecutors>();
    executors->executor = makeExecutor(c.kind, state);
    if (c.agent == Agent::kNoExecutor) executors->fail = base::NewError("no keys");
    p.Executors = executors;
    p.Executor = c.agent == Agent::kNoConfig ? executors->executor : nullptr;
    auto config = std::make_shared<FixedConfig>();
    if (c.agent != Agent::kNoConfig) {
      config->rows.push_back(
          {.AgentSlug = "abc", .ConnectionID = c.agent == Agent::kOtherConnection ? "c2" : "c1"});
    }
    p.Config = config;
    p.LoadExecConfig(base::Background());
    lines.clear();

    store::Twin t{.Slug = "abc", .Symbol = "BTCUSDT", .Side = "long", .Qty = 1};
    t.ConnectionID = "c1";
    t.ExchangePositionID = c.ticket;
    t.SizeUnknownReason = c.size_unknown;

    EXPECT_EQ(p.CanAdjustTwin(t), std::make_pair(c.adjust, c.reason));
    EXPECT_EQ(p.CanCloseTwin(t), c.close);
    EXPECT_EQ(p.TwinSizeSource(base::Background(), t), c.size_source);
    base::Result<double> quote = p.TwinQuote(base::Background(), t);
    if (c.quoted) {
      ASSERT_TRUE(quote) << quote.error().Text();
    } else {
      ASSERT_FALSE(quote);
      EXPECT_TRUE(base::Is(quote.error(), errNoTwinQuote));
      EXPECT_EQ(quote.error().Text(), "no executor for this position's connection");
    }
    EXPECT_THAT(lines, ::testing::IsEmpty());  // the rows ask often: never a word
    for (const std::string& call : state->calls)
      EXPECT_EQ(call.rfind("Close", 0), std::string::npos);
  }
}

// Market conditions for the exit reviews.
class ScriptedConditions : public ConditionsSource {
 public:
  base::Result<zelvor::MarketConditions> MarketConditions(const base::Context&,
                                                          std::string_view symbol) override {
    asked.emplace_back(symbol);
    return answer;
  }
  base::Result<zelvor::MarketConditions> answer = zelvor::MarketConditions{};
  std::vector<std::string> asked;
};

TEST(TwinQuestions, ExitGrounding) {
  Poller p;
  std::vector<std::string> lines;
  p.Logf = [&](std::string_view m) { lines.emplace_back(m); };
  EXPECT_FALSE(p.exitGrounding(base::Background(), "BTCUSDT"));  // no source

  auto source = std::make_shared<ScriptedConditions>();
  p.Conditions = source;
  EXPECT_TRUE(p.exitGrounding(base::Background(), "BTCUSDT"));
  EXPECT_THAT(source->asked, ::testing::ElementsAre("BTCUSDT"));
  EXPECT_THAT(lines, ::testing::IsEmpty());

  source->answer = base::Unexpected(base::NewError("market data down"));
  EXPECT_FALSE(p.exitGrounding(base::Background(), "ETHUSDT"));
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "local protection: no market grounding for ETHUSDT (market data down); "
                         "the exit read runs on position data alone"));
}

}  // namespace twin_questions_test
}  // namespace zelvor::poller
