#include "llm/anthropic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "testing/fake_ai.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {
namespace anthropic_test {

using testing::Answer;
using testing::FakeAI;

// A connection per request, so that a dropped one is not quietly retried on a fresh one.
net::Client freshConnectionsA() {
  return net::Client(
      net::Client::Options{.transport = std::make_shared<net::CurlTransport>(
                               net::CurlTransportOptions{.reuse_connections = false}),
                           .timeout = 60 * base::Second});
}

class AnthropicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ai = FakeAI::Start();
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  AnthropicProvider provider(std::vector<AnthropicOption> extra = {}) {
    std::vector<AnthropicOption> opts = {WithAnthropicBaseURL(ai_->URL())};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewAnthropicProvider(ai_->APIKey(), std::move(opts));
  }
  static Request userRequest(std::string text) {
    return Request{.Messages = {{"user", std::move(text)}},
                   .UseCase = std::string(UseCaseAnalysis)};
  }

  std::unique_ptr<FakeAI> ai_;
};

TEST_F(AnthropicTest, SendsTheMessagesBodyAndHeaders) {
  Request req{
      .Messages = {{"system", "first rules"},
                   {"user", "is BTC <up>?"},
                   {"system", "second rules"},
                   {"assistant", "earlier"}},
      .Temperature = 0.7,
      .Tools = {{.Name = "verdict",
                 .Description = "give a verdict",
                 .InputSchema = json::RawMessage(R"({"type": "object"})")}},
      .UseCase = std::string(UseCaseAnalysis),
      .UserID = "u1",
  };
  ASSERT_TRUE(provider().Complete(base::Background(), req));

  auto reqs = ai_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("x-api-key"), ai_->APIKey());
  EXPECT_EQ(reqs[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"claude-sonnet-4-20250514","max_tokens":1024,"temperature":0.7,)"
      R"("system":"second rules","messages":[{"role":"user","content":"is BTC \u003cup\u003e?"},)"
      R"({"role":"assistant","content":"earlier"}],"tools":[{"name":"verdict",)"
      R"("description":"give a verdict","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"any"}})");
}

TEST_F(AnthropicTest, LeavesOutWhatARequestDoesNotUse) {
  Request req = userRequest("hello");
  req.Model = "claude-haiku-4-5-20251001";
  req.MaxTokens = 8;
  ASSERT_TRUE(provider().Complete(base::Background(), req));
  EXPECT_EQ(ai_->Requests().at(0).body, R"({"model":"claude-haiku-4-5-20251001","max_tokens":8,)"
                                        R"("messages":[{"role":"user","content":"hello"}]})");
}

TEST_F(AnthropicTest, ReadsTheAnswer) {
  using testing::FakeAITextBlock;
  using testing::FakeAIToolUseBlock;
  struct Case {
    std::string name;
    std::vector<testing::FakeAIBlock> blocks;
    std::string content;
    std::vector<std::string> tool_ids;
  };
  const std::string input = R"({"assessment": "hold", "confidence":0.6})";
  const Case cases[] = {
      {"forced tool", {FakeAIToolUseBlock("toolu_1", "verdict", input)}, input, {"toolu_1"}},
      {"text then tool",
       {FakeAITextBlock("thinking aloud"), FakeAIToolUseBlock("toolu_2", "verdict", input)},
       "thinking aloud",
       {"toolu_2"}},
      {"empty text skipped", {FakeAITextBlock(""), FakeAITextBlock("second")}, "second", {}},
      {"two tools",
       {FakeAIToolUseBlock("a", "f", "{}"), FakeAIToolUseBlock("b", "g", "[]")},
       "{}",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai_->AnswerMessages(Answer::JSON(
        200,
        testing::AnthropicMessageBody(c.blocks, "claude-opus-4-20250514", "tool_use", 31, 17)));
    auto resp = provider().Complete(base::Background(), userRequest("q"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Content, c.content);
    EXPECT_EQ(resp->Model, "claude-opus-4-20250514");
    EXPECT_EQ(resp->Provider, "anthropic");
    EXPECT_EQ(resp->InputTokens, 31);
    EXPECT_EQ(resp->OutputTokens, 17);
    EXPECT_EQ(resp->CachedTokens, 0);
    EXPECT_EQ(resp->CostUSD, 0);
    EXPECT_EQ(resp->FinishReason, "tool_use");
    ASSERT_EQ(resp->ToolCalls.size(), c.tool_ids.size());
    for (std::size_t i = 0; i < c.tool_ids.size(); ++i) {
      EXPECT_EQ(resp->ToolCalls[i].ID, c.tool_ids[i]);
    }
  }
  // The forced tool's input is kept byte for byte.
  ai_->AnswerMessages(Answer::JSON(
      200, testing::AnthropicMessageBody({FakeAIToolUseBlock("toolu_1", "verdict", input)})));
  auto resp = provider().Complete(base::Background(), userRequest("q"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ToolCalls.at(0).Name, "verdict");
  EXPECT_EQ(resp->ToolCalls.at(0).Arguments.Text(), input);
}

TEST_F(AnthropicTest, TimesTheCallOnTheProgramClock) {
  // Each reading of the clock is 1.234567 s after the one before.
  auto readings = std::make_shared<std::atomic<int>>(0);
  timeutil::SetClockForTest([readings] {
    return base::Time::Unix(1765700000).Add(readings->fetch_add(1) * 1234567 * base::Microsecond);
  });
  auto resp = provider().Complete(base::Background(), userRequest("q"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->DurationMs, 1234);
}

TEST_F(AnthropicTest, ClassifiesFailures) {
  const std::string rate = testing::AnthropicErrorBody("rate_limit_error", "slow down");
  const std::string over = testing::AnthropicErrorBody("overloaded_error", "Overloaded");
  const std::string bad = testing::AnthropicErrorBody("invalid_request_error", "bad");
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
    int retryable;  // 0: not retryable
  };
  const Case cases[] = {
      {"rate limited", Answer::JSON(429, rate),
       "retryable error (status 429): anthropic API error: 429 Too Many Requests - " + rate, 429},
      {"overloaded (the reason phrase as the peer sent it)", Answer::JSON(529, over),
       "retryable error (status 529): anthropic API error: 529 status code 529 - " + over, 529},
      {"unavailable", Answer::Text(503, "down"),
       "retryable error (status 503): anthropic API error: 503 Service Unavailable - down", 503},
      {"bad request", Answer::JSON(400, bad), "anthropic API error: 400 Bad Request - " + bad, 0},
      {"only an empty text",
       Answer::JSON(200, testing::AnthropicMessageBody({testing::FakeAITextBlock("")})),
       "empty response from anthropic", 0},
      {"no blocks", Answer::JSON(200, testing::AnthropicMessageBody({})),
       "empty response from anthropic", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai_->Server().Once("POST", testing::kFakeAIMessagesPath, c.answer);
    auto resp = provider().Complete(base::Background(), userRequest("q"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.text);
    const RetryableError* r = base::As<RetryableError>(resp.error());
    if (c.retryable == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->StatusCode, c.retryable);
      // The API error itself stays reachable through the chain.
      EXPECT_TRUE(base::Is(resp.error(), r->Err));
      EXPECT_EQ(r->Err.Text(), c.text.substr(c.text.find("anthropic API error")));
    }
  }
}

TEST_F(AnthropicTest, WrongKeyAndMalformedAnswers) {
  auto wrong =
      NewAnthropicProvider("sk-ant-wrong-key-0123456789", {WithAnthropicBaseURL(ai_->URL())});
  auto resp = wrong.Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            "anthropic API error: 401 Unauthorized - " +
                testing::AnthropicErrorBody("authentication_error", "invalid x-api-key"));
  EXPECT_EQ(base::As<RetryableError>(resp.error()), nullptr);

  for (std::string body : {"not json", R"({"content":"a text, not blocks"})", ""}) {
    SCOPED_TRACE(body);
    ai_->Server().Once("POST", testing::kFakeAIMessagesPath, Answer::JSON(200, body));
    resp = provider().Complete(base::Background(), userRequest("q"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Text().starts_with("failed to parse response: "))
        << resp.error().Text();
  }

  ai_->Server().DropNext("POST", testing::kFakeAIMessagesPath);
  resp = provider({WithAnthropicHTTPClient(freshConnectionsA())})
             .Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("HTTP request failed: ")) << resp.error().Text();
}

TEST_F(AnthropicTest, NeverQuotesTheKeyInAFailure) {
  const std::string key = "sk-ant-api03-secretsecretsecret";
  ai_->Server().Once("POST", testing::kFakeAIMessagesPath,
                     Answer::JSON(400, R"({"error":"key )" + key + R"( is not allowed"})"));
  auto p = NewAnthropicProvider(key, {WithAnthropicBaseURL(ai_->URL())});
  auto resp = p.Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text().find(key), std::string::npos);
  EXPECT_EQ(resp.error().Text(),
            R"(anthropic API error: 400 Bad Request - {"error":"key [REDACTED] is not allowed"})");
}

// A base URL that redirects must not carry the key, or on 307 the prompt, to another host:
// neither with the provider's own client nor with an injected one that would follow.
TEST_F(AnthropicTest, RefusesRedirectsAlsoWithAnInjectedClient) {
  auto other = testing::ScriptedServer::Start();
  ASSERT_TRUE(other) << other.error().Text();
  (*other)->Fallback(Answer::JSON(200, "{}"));
  for (int status : {302, 307}) {
    for (bool injected : {false, true}) {
      SCOPED_TRACE(base::Sprintf("status %d, injected %t", status, injected));
      Answer moved = Answer::Text(status, "");
      moved.headers.Set("Location", (*other)->URL() + "/v1/messages");
      ai_->Server().Once("POST", testing::kFakeAIMessagesPath, moved);
      std::vector<AnthropicOption> extra;
      if (injected) extra.push_back(WithAnthropicHTTPClient(net::Client()));
      auto resp =
          provider(std::move(extra)).Complete(base::Background(), userRequest("secret plan"));
      ASSERT_FALSE(resp);
      EXPECT_TRUE(base::Contains(resp.error().Text(), "refusing to follow a redirect"))
          << resp.error().Text();
      EXPECT_EQ((*other)->RequestCount(), 0u);
    }
  }
}

// An error page is quoted cut at 512 bytes and with labelled secrets redacted: it reaches the
// log ring and the saved key health.
TEST_F(AnthropicTest, QuotesAnErrorBodyCutAndRedacted) {
  const std::string page = R"({"error":"token=abcdef0123456789 refused"})" + std::string(2000, 'x');
  ai_->Server().Once("POST", testing::kFakeAIMessagesPath, Answer::JSON(400, page));
  auto resp = provider().Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  const std::string& text = resp.error().Text();
  EXPECT_TRUE(text.ends_with("... (truncated)")) << text;
  EXPECT_EQ(text.find("abcdef0123456789"), std::string::npos) << text;
  EXPECT_LT(text.size(), 600u);
}

TEST_F(AnthropicTest, TimeOutAndCancelEndTheCall) {
  // The client's own time-out: short here so the test does not wait a minute.
  ai_->Server().HoldNext("POST", testing::kFakeAIMessagesPath);
  auto slow = provider({WithAnthropicHTTPClient(
      net::Client(net::Client::Options{.timeout = 100 * base::Millisecond}))});
  auto resp = slow.Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("HTTP request failed: ")) << resp.error().Text();

  auto held = ai_->Server().HoldNext("POST", testing::kFakeAIMessagesPath);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, held] {
    if (held->WaitArrived(5 * base::Second)) cancel();
  });
  resp = provider().Complete(ctx, userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("HTTP request failed: ")) << resp.error().Text();
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Text();
}

TEST_F(AnthropicTest, UnusableBaseURLFailsBeforeSending) {
  auto p = NewAnthropicProvider("k", {WithAnthropicBaseURL("http://[::1")});
  auto resp = p.Complete(base::Background(), userRequest("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("failed to create request: ")) << resp.error().Text();
}

TEST_F(AnthropicTest, UnencodableRequestFailsBeforeSending) {
  Request req = userRequest("q");
  req.Temperature = std::nan("");
  auto resp = provider().Complete(base::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("failed to marshal request: "))
      << resp.error().Text();
  req = userRequest("q");
  req.Tools = {{.Name = "t", .InputSchema = json::RawMessage("{not json")}};
  resp = provider().Complete(base::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("failed to marshal request: "))
      << resp.error().Text();
  EXPECT_EQ(ai_->Requests().size(), 0u);
}

// A base written with a trailing "/", or with the version the SDKs put in it, reaches the API.
TEST_F(AnthropicTest, TrailingSlashAndVersionOfTheBaseAreNormalised) {
  for (const std::string suffix : {"/", "/v1", "/v1/"}) {
    SCOPED_TRACE(suffix);
    auto p = NewAnthropicProvider(ai_->APIKey(), {WithAnthropicBaseURL(ai_->URL() + suffix)});
    EXPECT_TRUE(p.Complete(base::Background(), userRequest("q")));
    EXPECT_EQ(ai_->Requests().back().path, "/v1/messages");
  }
}

TEST_F(AnthropicTest, HealthChecksTheKey) {
  auto empty = NewAnthropicProvider("", {WithAnthropicBaseURL(ai_->URL())});
  auto h = empty.Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "anthropic API key not configured");
  EXPECT_EQ(ai_->Requests().size(), 0u);

  EXPECT_TRUE(provider().Health(base::Background()));  // the fake answers GET with 405
  auto req = ai_->Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.headers.Get("anthropic-version"), "2023-06-01");

  ai_->Server().Once("GET", testing::kFakeAIMessagesPath, Answer::JSON(200, "{}"));
  EXPECT_TRUE(provider().Health(base::Background()));

  auto wrong = NewAnthropicProvider("wrong", {WithAnthropicBaseURL(ai_->URL())});
  h = wrong.Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "anthropic health check returned 401");

  ai_->Server().DropNext("GET", testing::kFakeAIMessagesPath);
  h = provider({WithAnthropicHTTPClient(freshConnectionsA())}).Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Text().starts_with("anthropic health check failed: ")) << h.error().Text();
}

TEST(AnthropicDefaults, DescribeTheProvider) {
  auto p = NewAnthropicProvider("k");
  EXPECT_EQ(p.Name(), "anthropic");
  EXPECT_EQ(p.DefaultModel(), "claude-sonnet-4-20250514");
  EXPECT_EQ(p.Models(),
            (std::vector<std::string>{"claude-sonnet-4-20250514", "claude-opus-4-20250514",
                                      "claude-haiku-4-5-20251001"}));
  EXPECT_EQ(p.Pricing(), (std::vector<Pricing>{{"claude-sonnet-4-20250514", 3.0, 0, 15.0},
                                               {"claude-opus-4-20250514", 15.0, 0, 75.0},
                                               {"claude-haiku-4-5-20251001", 0.8, 0, 4.0}}));
  EXPECT_EQ(NewAnthropicProvider("k", {WithAnthropicModel("m2")}).DefaultModel(), "m2");
  EXPECT_EQ(DefaultHTTPClient().timeout(), 60 * base::Second);
}

TEST(ProviderRecords, MarshalWithTheirKeys) {
  Response r{.Content = "c",
             .Model = "m",
             .Provider = "p",
             .InputTokens = 1,
             .OutputTokens = 2,
             .DurationMs = 5,
             .FinishReason = "stop"};
  EXPECT_EQ(*json::Marshal(r),
            R"({"content":"c","model":"m","provider":"p","input_tokens":1,"output_tokens":2,)"
            R"("cost_usd":0,"duration_ms":5,"finish_reason":"stop"})");
  Request q{.Messages = {{"user", "x"}}, .UseCase = "analysis"};
  EXPECT_EQ(*json::Marshal(q),
            R"({"messages":[{"role":"user","content":"x"}],"max_tokens":0,"use_case":"analysis"})");
  base::Error e = NewRetryableError(429, base::NewError("boom"));
  EXPECT_EQ(e.Text(), "retryable error (status 429): boom");
}

}  // namespace anthropic_test
}  // namespace zelvor::llm
