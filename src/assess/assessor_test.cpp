/*
 * Checks the assessor from construction to decoded verdict against a fake AI server, without
 * reaching a real provider. The AssessorNew cases look at what New accepts and which provider it
 * builds. The fixture cases script an answer, run a review or key test, and then inspect both the
 * result and the JSON body the server received. Because the passthrough counter belongs to the
 * process and not to a test, cases that use it first reset it or note its value. Many expected
 * texts and numbers are exact, so they pin the user-facing messages and request limits.
 */
#include "assess/assessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "assess/assessor_internal.h"
#include "base/context.h"
#include "base/json.h"
#include "llm/provider.h"
#include "testing/fake_ai.h"

namespace zelvor::assess {
namespace {

using testing::Answer;
using testing::FakeAI;

// A complete answer shared by many cases. The reasoning and the market direction carry stray
// spaces on purpose, to show that the assessor trims them. The levels 95 and 110 fit a long at
// 100: stop below, take-profit above.
const char* kValidAnalysis =
    R"({"assessment":"aligned","confidence":0.72,"reasoning":"  Momentum is up and the )"
    R"(confluence is high across intervals, supporting the long.  ","market_direction":)"
    R"(" bullish ","key_factors":["trend up","volume rising"],"risks":["macro news"],)"
    R"("time_sensitivity":"hours","stop_loss_price":95,"take_profit_price":110})";

// Every test gets its own fake server, so scripted answers and recorded requests do not leak from
// one test to the next.
class AssessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ai = FakeAI::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // ai_.
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }

  // Uses the real New with the fake server's key and address, so that address must itself pass the
  // base URL check. EXPECT is used because the ASSERT macros work only in functions that return
  // void.
  std::shared_ptr<Assessor> make(std::string provider, std::string model = "") {
    auto a = New({.Provider = std::move(provider),
                  .Model = std::move(model),
                  .APIKey = ai_->APIKey(),
                  .BaseURL = ai_->URL()});
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : nullptr;
  }
  // Takes the tool arguments as raw JSON text, so a test can also send values of the wrong type.
  void answerTool(std::string input) {
    ai_->AnswerMessages(Answer::JSON(
        200, testing::AnthropicMessageBody(
                 {testing::FakeAIToolUseBlock("tu_1", "record_analysis", std::move(input))},
                 "claude-sonnet-4-20250514", "tool_use")));
  }
  void answerText(std::string text) {
    ai_->AnswerMessages(
        Answer::JSON(200, testing::AnthropicMessageBody({testing::FakeAITextBlock(text)})));
  }
  // Looks at the newest request only, so it must be called right after the review it is meant to
  // check and before the next one.
  base::json::Value lastBody() {
    auto reqs = ai_->Requests();
    EXPECT_FALSE(reqs.empty());
    auto v = base::json::Parse(reqs.back().body);
    EXPECT_TRUE(v);
    return v ? *v : base::json::Value();
  }

  std::unique_ptr<FakeAI> ai_;
  // The same summary goes into the review and into the prompt the test expects, so the two can be
  // compared as whole strings.
  zelvor::SignalSummary summary_{.BiasScore = 0.5, .OverallBias = "bullish"};
};

TEST(AssessorNew, RefusesWithTheUsersTexts) {
  // Each row isolates one refusal. The second has both an unsupported provider and an empty key
  // and expects the key message, which pins the order of the checks. The blank URL of "novita"
  // passes the address check and is refused later by the openai-compat branch. The last row shows
  // that the name is quoted with its spaces, as the user typed it.
  struct Case {
    vault::LLMCredentials creds;
    const char* want;
  } cases[] = {
      {{.Provider = "anthropic", .APIKey = "   "}, "assess: empty LLM API key"},
      {{.Provider = "custom", .APIKey = ""}, "assess: empty LLM API key"},
      {{.Provider = "OpenAI_Compat", .APIKey = "k"},
       "assess: openai-compat provider requires a base_url"},
      {{.Provider = "novita", .APIKey = "k", .BaseURL = "  "},
       "assess: openai-compat provider requires a base_url"},
      {{.Provider = " custom ", .APIKey = "k"}, "assess: unsupported LLM provider \" custom \""},
  };
  for (const auto& c : cases) {
    auto a = New(c.creds);
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

// The key travels in a header of every request: only https, or http to this computer, carries
// it.
TEST(AssessorNew, APlainHTTPBaseURLMustStayOnThisComputer) {
  const struct {
    const char* provider;
    const char* url;
    bool taken;
  } cases[] = {
      {"compat", "http://ai.example.com/v1", false},
      {"openai", "http://10.0.0.5:8080/v1", false},
      {"anthropic", "http://127.0.0.1.evil.example/", false},
      {"compat", "HTTP://ai.example.com/v1", false},
      {"compat", "ftp://127.0.0.1/v1", false},
      {"compat", "http:///v1", false},
      {"compat", "https://ai.example.com/v1", true},
      {"compat", "http://127.0.0.1:11434/v1", true},
      {"compat", "http://localhost:8080", true},
      {"anthropic", "http://[::1]:9000/", true},
  };
  for (const auto& c : cases) {
    auto a = New({.Provider = c.provider, .APIKey = "k", .BaseURL = c.url});
    // Only construction is tested; no request is sent to these addresses.
    EXPECT_EQ(a.has_value(), c.taken) << c.url;
    if (!a) {
      EXPECT_EQ(a.error().Text(),
                "assess: the AI base URL must begin with https:// (plain http:// only reaches this "
                "computer: localhost, 127.0.0.1 or ::1), so that your AI key never travels "
                "unencrypted")
          << c.url;
    }
  }
}

TEST(AssessorNew, PicksTheProviderAndKeepsTheModel) {
  // Spaces, capitals and the alias "Claude" all lead to the Anthropic provider.
  auto a = New({.Provider = "  Claude ", .APIKey = "k"});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->provider().Name(), "anthropic");
  // The assessor reports the model as stored, here empty, and not the default the provider will
  // use.
  EXPECT_EQ((*a)->model(), "");
  auto o = New({.Provider = "openai", .Model = "gpt-4.1", .APIKey = "k"});
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->provider().Name(), "openai");
  EXPECT_EQ((*o)->provider().DefaultModel(), "gpt-4.1");
  auto c = New({.Provider = "compat", .Model = "llama", .APIKey = "k", .BaseURL = "https://x"});
  ASSERT_TRUE(c);
  // A compatible endpoint reports "byok", which tells it apart from "openai" although both use the
  // same class.
  EXPECT_EQ((*c)->provider().Name(), "byok");
  EXPECT_EQ((*c)->provider().DefaultModel(), "llama");
}

TEST_F(AssessorTest, AnOptionSuppliesTheHTTPClient) {
  bool applied = false;
  auto a = New({.Provider = "anthropic", .APIKey = ai_->APIKey(), .BaseURL = ai_->URL()},
               {[&](Config& cfg) {
                 applied = true;
                 // A plain client replaces the whole default client, and with it the counting
                 // transport, which is what the unchanged counter below proves.
                 cfg.httpClient = net::Client();
               }});
  ASSERT_TRUE(a);
  EXPECT_TRUE(applied);
  // Compared with a starting value because earlier tests in the same process may have counted
  // requests.
  const auto before = Passthroughs();
  ASSERT_TRUE((*a)->Probe(base::Background()));
  EXPECT_EQ(Passthroughs(), before);  // not through the counting transport
}

TEST_F(AssessorTest, ProbeSendsOneTinyRequestAndCountsIt) {
  auto a = make("anthropic");
  // Clears whatever earlier tests left, so that the next take must return exactly 1.
  TakePassthroughs();
  ASSERT_TRUE(a->Probe(base::Background()));
  EXPECT_EQ(TakePassthroughs(), 1);
  // The take above also reset the counter, so a plain read now gives 0.
  EXPECT_EQ(Passthroughs(), 0);
  auto body = lastBody();
  // Matches kProbeMaxTokens; the key test also sends no system prompt, tool or temperature.
  EXPECT_EQ(*body.Get("max_tokens")->AsInt64(), 8);
  EXPECT_EQ(body.Get("system"), nullptr);
  EXPECT_EQ(body.Get("tools"), nullptr);
  EXPECT_EQ(body.Get("temperature"), nullptr);
  // An empty stored model leaves the provider on its default.
  EXPECT_EQ(*body.Get("model")->AsString(), a->provider().DefaultModel());
  ASSERT_EQ(body.Get("messages")->Size(), 1u);
  EXPECT_EQ(*body.Get("messages")->At(0)->Get("content")->AsString(),
            "Reply with the single word OK.");

  // The wording of the reply does not matter: anything but whitespace shows that the key works.
  answerText("sure thing");
  EXPECT_TRUE(a->Probe(base::Background()));
  // The request succeeds here, yet content made only of whitespace counts as no answer.
  answerText(" \n\t ");
  auto blank = a->Probe(base::Background());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "assess: the provider answered with no content");
}

// Follows one review the whole way: first the decoded fields, then the body that was sent.
TEST_F(AssessorTest, ManualReviewWithPriceForcesTheToolAndKeepsLevels) {
  auto a = make("anthropic", "claude-x");
  answerTool(kValidAnalysis);
  auto r = a->AssessManualAt(base::Background(), "BTCUSDT", "long", summary_, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Aligned);
  EXPECT_EQ(r->Verdict, "aligned");
  EXPECT_DOUBLE_EQ(r->Confidence, 0.72);
  EXPECT_EQ(r->Reason,
            "Momentum is up and the confluence is high across intervals, supporting the long.");
  EXPECT_EQ(r->MarketDirection, "bullish");
  EXPECT_EQ(r->SuggestedStop, 95);
  EXPECT_EQ(r->SuggestedTP, 110);
  // completeWithLevels does not set these two fields, so they keep their defaults.
  EXPECT_FALSE(r->WouldBreach);
  EXPECT_EQ(r->RiskAtStop, 0);

  auto body = lastBody();
  EXPECT_EQ(*body.Get("model")->AsString(), "claude-x");
  EXPECT_EQ(*body.Get("max_tokens")->AsInt64(), 512);
  // The review sets Temperature to 0, yet the Anthropic body carries no such field.
  EXPECT_EQ(body.Get("temperature"), nullptr);
  EXPECT_EQ(*body.Get("system")->AsString(), detail::kManualSystemPrompt);
  // Anthropic takes the system prompt as a top-level field, so the user prompt is the first
  // message. In the OpenAI shape it is the second.
  EXPECT_EQ(*body.Get("messages")->At(0)->Get("content")->AsString(),
            detail::manualUserPrompt("BTCUSDT", "long", summary_, 100, {}));
  ASSERT_EQ(body.Get("tools")->Size(), 1u);
  const auto* tool = body.Get("tools")->At(0);
  EXPECT_EQ(*tool->Get("name")->AsString(), "record_analysis");
  // Both schemas are parsed and dumped again, so differences in whitespace do not count.
  EXPECT_EQ(*tool->Get("input_schema")->Dump(),
            *base::json::Parse(detail::kAnalysisTool.InputSchema.Text())->Dump());
  // This is how Anthropic is told that it must call a tool; the OpenAI case below expects
  // "required" instead.
  EXPECT_EQ(*body.Get("tool_choice")->Get("type")->AsString(), "any");
}

TEST_F(AssessorTest, LevelsOnTheWrongSideAreDroppedTogether) {
  auto a = make("anthropic");
  std::string input = kValidAnalysis;
  // Swaps the 20 characters of the stop entry, moving it from 95 to 105. That is above the
  // reference price of 100, the wrong side for a long.
  input.replace(input.find("\"stop_loss_price\":95"), 20, "\"stop_loss_price\":105");
  answerTool(input);
  auto r = a->AssessManualAt(base::Background(), "BTCUSDT", "long", summary_, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->SuggestedStop);
  // The take-profit of 110 was valid alone but goes with the bad stop, while the verdict survives.
  EXPECT_FALSE(r->SuggestedTP);
  EXPECT_TRUE(r->Aligned);
}

TEST_F(AssessorTest, WithoutPriceNoToolAndNoLevelsEvenFromText) {
  auto a = make("anthropic");
  // Prose and a code fence surround the JSON, so this also covers extraction. The text contains
  // both levels, yet neither may reach the result.
  answerText(std::string("Here you go:\n```json\n") + kValidAnalysis + "\n```");
  auto r = a->AssessManual(base::Background(), "BTCUSDT", "long", summary_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lastBody().Get("tools"), nullptr);
  EXPECT_TRUE(r->Aligned);
  EXPECT_FALSE(r->SuggestedStop);
  EXPECT_FALSE(r->SuggestedTP);
  // A price without a side asks for no levels either.
  ASSERT_TRUE(a->AssessManualPlan(base::Background(), "BTCUSDT", "", summary_, 100, {}));
  EXPECT_EQ(lastBody().Get("tools"), nullptr);
}

// The verdict is normalized but the Aligned flag is not: only the exact text "aligned" sets it, so
// "Aligned" and " aligned" give the same verdict with the flag off. Confidence is held between
// 0.05 and 0.95: 1.2 becomes 0.95, 0.01 becomes 0.05, and a missing value also ends at 0.05.
TEST_F(AssessorTest, VerdictConfidenceAndAlignmentMapping) {
  auto a = make("anthropic");
  struct Case {
    const char* assessment;
    const char* confidence;  // JSON text, or empty to leave it out
    bool aligned;
    const char* verdict;
    double want_conf;
  } cases[] = {
      {"aligned", "0.8", true, "aligned", 0.8},
      {"Aligned", "1.2", false, "aligned", 0.95},
      {" aligned", "0.01", false, "aligned", 0.05},
      {"CONFLICTING ", "", false, "conflicting", 0.05},
      {"neutral", "0.5", false, "neutral", 0.5},
  };
  for (const auto& c : cases) {
    std::string input = std::string(R"({"assessment":")") + c.assessment + "\"";
    if (*c.confidence) input += std::string(",\"confidence\":") + c.confidence;
    input += R"(,"reasoning":"r","market_direction":"sideways"})";
    answerTool(input);
    auto r = a->AssessManualAt(base::Background(), "ETH", "short", summary_, 10);
    ASSERT_TRUE(r) << c.assessment << ": " << r.error().Text();
    EXPECT_EQ(r->Aligned, c.aligned) << c.assessment;
    EXPECT_EQ(r->Verdict, c.verdict) << c.assessment;
    EXPECT_DOUBLE_EQ(r->Confidence, c.want_conf) << c.assessment;
  }
}

// Each of the three decoding steps has its own prefix, so a message shows whether the tool
// arguments, the search for JSON or the JSON's types failed.
TEST_F(AssessorTest, UndecodableAnswersFailWithTheirTexts) {
  auto a = make("anthropic");
  // The call has the right name but a string for confidence, which must fail outright and not fall
  // back to the text.
  answerTool(R"({"assessment":"aligned","confidence":"high"})");
  auto bad_tool = a->AssessManualAt(base::Background(), "BTC", "long", summary_, 100);
  ASSERT_FALSE(bad_tool);
  EXPECT_TRUE(bad_tool.error().Text().starts_with("assess: decode tool arguments: "))
      << bad_tool.error().Text();

  answerText("I think the market is going up.");
  auto no_json = a->AssessManual(base::Background(), "BTC", "long", summary_);
  ASSERT_FALSE(no_json);
  EXPECT_EQ(no_json.error().Text(), "assess: extract json: no valid JSON found in response");

  // Valid JSON this time, so extraction succeeds and the number in place of a string fails in the
  // decode.
  answerText(R"({"assessment": 5})");
  auto bad_json = a->AssessManual(base::Background(), "BTC", "long", summary_);
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().Text().starts_with("assess: decode analysis: "))
      << bad_json.error().Text();
}

// Both parts of the answer hold a full analysis with opposite verdicts, so "conflicting" proves
// that the text was read and the foreign tool call passed over.
TEST_F(AssessorTest, AToolCallWithAnotherNameFallsBackToText) {
  auto a = make("anthropic");
  ai_->AnswerMessages(Answer::JSON(
      200, testing::AnthropicMessageBody(
               {testing::FakeAITextBlock(R"({"assessment":"conflicting","confidence":0.6,)"
                                         R"("reasoning":"r","market_direction":"bearish"})"),
                testing::FakeAIToolUseBlock("tu_1", "other_tool", kValidAnalysis)})));
  auto r = a->AssessManualAt(base::Background(), "BTC", "long", summary_, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Verdict, "conflicting");
  EXPECT_FALSE(r->SuggestedStop);  // never from text
}

TEST_F(AssessorTest, OpenAIShapeCarriesTheForcedTool) {
  auto a = make("openai", "gpt-4o-mini");
  ai_->AnswerChat(Answer::JSON(
      200, testing::OpenAIChatBody({.tool_calls = {{"call_1", "record_analysis", kValidAnalysis}},
                                    .finish_reason = "tool_calls"})));
  // The side is sent with spaces and a capital, and the levels are still accepted.
  auto r = a->AssessManualAt(base::Background(), "BTC", " Long ", summary_, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SuggestedStop, 95);
  auto reqs = ai_->Requests();
  // One review makes exactly one request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, testing::kFakeAIChatPath);
  auto body = *base::json::Parse(reqs[0].body);
  EXPECT_EQ(*body.Get("model")->AsString(), "gpt-4o-mini");
  EXPECT_EQ(*body.Get("tool_choice")->AsString(), "required");
  EXPECT_EQ(*body.Get("messages")->At(0)->Get("role")->AsString(), "system");
  EXPECT_EQ(*body.Get("messages")->At(1)->Get("role")->AsString(), "user");
  EXPECT_NE(reqs[0].body.find("record_analysis"), std::string::npos);
}

// Separates a refused key, which must not look retryable, from busy or failing servers, which
// must. Callers depend on this difference when they record the key's health.
TEST_F(AssessorTest, ProviderFailuresAreWrappedAndKeepTheirKind) {
  auto wrong =
      New({.Provider = "anthropic", .APIKey = "sk-wrong-secret-key", .BaseURL = ai_->URL()});
  ASSERT_TRUE(wrong);
  auto denied = (*wrong)->AssessManual(base::Background(), "BTC", "long", summary_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Text().starts_with("assess: llm complete: ")) << denied.error().Text();
  // The key must not leak into a message that may be shown or logged.
  EXPECT_EQ(denied.error().Text().find("sk-wrong-secret-key"), std::string::npos);
  EXPECT_EQ(base::As<llm::RetryableError>(denied.error()), nullptr);
  // The key test hands the provider's refusal back unchanged.
  auto probe = (*wrong)->Probe(base::Background());
  ASSERT_FALSE(probe);
  EXPECT_FALSE(probe.error().Text().starts_with("assess:"));

  auto a = make("anthropic");
  for (int status : {429, 500, 503}) {
    // Scripts one failing reply per status, so each pass of the loop meets its own error.
    ai_->Server().Once(
        "POST", testing::kFakeAIMessagesPath,
        Answer::JSON(status, testing::AnthropicErrorBody("overloaded_error", "busy")));
    auto r = a->AssessManual(base::Background(), "BTC", "long", summary_);
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().Text().starts_with("assess: llm complete: "));
    // Finds the typed error beneath the "llm complete" prefix; the wrapping has to keep the chain
    // intact for the status code to be readable.
    const auto* retry = base::As<llm::RetryableError>(r.error());
    ASSERT_NE(retry, nullptr) << status;
    EXPECT_EQ(retry->StatusCode, status);
  }
}

TEST_F(AssessorTest, OwnSignalReviewSendsNoToolAndReturnsNoLevels) {
  auto a = make("anthropic");
  // The JSON stands between two sentences without a code fence, and its levels must be ignored
  // even though the input has an entry price.
  answerText(std::string("Reading the data: ") + kValidAnalysis + " That is all.");
  OwnSignalInput in{.Symbol = "BTCUSDT",
                    .Action = "buy",
                    .Side = "long",
                    .EntryPrice = 100,
                    .StopLoss = 95,
                    .TakeProfit = 110};
  auto r = a->AssessOwnSignal(base::Background(), in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Aligned);
  EXPECT_EQ(r->Verdict, "aligned");
  EXPECT_DOUBLE_EQ(r->Confidence, 0.72);
  EXPECT_FALSE(r->SuggestedStop);
  EXPECT_FALSE(r->SuggestedTP);
  auto body = lastBody();
  EXPECT_EQ(body.Get("tools"), nullptr);
  EXPECT_EQ(*body.Get("max_tokens")->AsInt64(), 512);
  EXPECT_EQ(*body.Get("system")->AsString(), detail::kOwnSignalSystemPrompt);
  EXPECT_EQ(*body.Get("messages")->At(0)->Get("content")->AsString(),
            detail::ownSignalUserPrompt(in));

  answerText(R"({"assessment":"conflicting","confidence":0.9,"reasoning":"RSI is overbought.",)"
             R"("market_direction":"bearish"})");
  auto no = a->AssessOwnSignal(base::Background(), in);
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->Aligned);
  EXPECT_EQ(no->Verdict, "conflicting");
  EXPECT_EQ(no->Reason, "RSI is overbought.");

  // An answer with no JSON is an error and never a neutral verdict.
  answerText("The market looks fine to me.");
  auto none = a->AssessOwnSignal(base::Background(), in);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("assess: extract json: "));
}

// The reply contains a tool call although none was offered. Its verdict is taken, but with no side
// or reference price passed on, its levels are not.
TEST_F(AssessorTest, OwnSignalIgnoresAToolCallsLevels) {
  auto a = make("openai");
  ai_->AnswerChat(Answer::JSON(
      200, testing::OpenAIChatBody({.tool_calls = {{"c", "record_analysis", kValidAnalysis}}})));
  auto r = a->AssessOwnSignal(base::Background(), {.Symbol = "BTC", .Side = "long"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Aligned);
  EXPECT_FALSE(r->SuggestedStop);
  EXPECT_FALSE(r->SuggestedTP);
}

}  // namespace
}  // namespace zelvor::assess
