/*
 * Runs the provider against a fake AI server over real HTTP and checks both sides of the exchange.
 * A test usually queues an answer or a fault on the server, makes one blocking call, then compares
 * the response or the error text; what the provider sent is read back from the server's request
 * list. Queuing has to come before the call, and the request list is indexed in sending order, so
 * inserting a call shifts later indexes. The tests of addresses, defaults and stream detection
 * need no server and work on constructed values alone.
 */
#include "llm/openai.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "llm/anthropic.h"
#include "net/curl_transport.h"
#include "testing/fake_ai.h"

namespace zelvor::llm {
namespace openai_test {

using testing::Answer;
using testing::FakeAI;
using testing::FakeAIChatAnswer;
using testing::FakeAIChunk;

// A connection per request, so that a dropped one is not quietly retried on a fresh one.
net::Client freshConnectionsO() {
  return net::Client(
      net::Client::Options{.transport = std::make_shared<net::CurlTransport>(
                               net::CurlTransportOptions{.reuse_connections = false}),
                           .timeout = 60 * base::Second});
}

// GoogleTest builds a new fixture object for each test, so queued answers and recorded requests
// don't leak between tests and request indexes start at 0 in each.
class OpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ai = FakeAI::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null ai_.
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }
  // Pairs the key the fake accepts with the fake's address. The model is left at the default,
  // which is why the tests expect "gpt-4o".
  OpenAIProvider openai() {
    return NewOpenAIProvider(ai_->APIKey(), {WithOpenAIBaseURL(ai_->URL())});
  }
  // With no argument the default model is empty and there are no price rows, the barest setup a
  // compatible endpoint can have.
  OpenAIProvider byok(std::string model = "") {
    return NewOpenAICompatProvider("byok", ai_->APIKey(), ai_->URL(), std::move(model), {});
  }
  // Leaves the token limit, temperature and tools unset, so a test that uses it as is also
  // exercises the provider's handling of unset fields.
  static Request askFor(std::string text) {
    return Request{.Messages = {{"system", "rules"}, {"user", std::move(text)}},
                   .UseCase = std::string(UseCaseAnalysis)};
  }
  // Queues the answer first because Complete blocks until it has been answered. The queued answer
  // serves one request; a later request gets the fake's own reply again.
  base::Result<Response> completeWith(const Answer& answer) {
    ai_->Server().Once("POST", testing::kFakeAIChatPath, answer);
    return openai().Complete(base::Background(), askFor("q"));
  }

  std::unique_ptr<FakeAI> ai_;
};

TEST_F(OpenAITest, SendsTheChatBodyAndHeaders) {
  Request req = askFor("go & see");
  req.MaxTokens = 512;
  req.Temperature = 0.25;
  // The schema is raw JSON and must turn up unaltered under "parameters".
  req.Tools = {{.Name = "verdict",
                .Description = "d",
                .InputSchema = json::RawMessage(R"({"type":"object","required":["a"]})")}};
  ASSERT_TRUE(openai().Complete(base::Background(), req));
  auto r = ai_->Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + ai_->APIKey());
  EXPECT_FALSE(r.headers.Has("x-api-key"));
  EXPECT_EQ(r.body,
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"rules"},)"
            R"({"role":"user","content":"go \u0026 see"}],"max_tokens":512,"temperature":0.25,)"
            R"("tools":[{"type":"function","function":{"name":"verdict","description":"d",)"
            R"("parameters":{"type":"object","required":["a"]}}}],"tool_choice":"required"})");

  // A compatible endpoint without a default model sends an empty one, and no tool keys.
  ASSERT_TRUE(byok().Complete(base::Background(), askFor("q")));
  // Index 1, as the openai() request above was the first. The request set no token limit and no
  // temperature: the limit goes out as 1024, while the temperature key is left out altogether.
  EXPECT_EQ(ai_->Requests().at(1).body,
            R"({"model":"","messages":[{"role":"system","content":"rules"},)"
            R"({"role":"user","content":"q"}],"max_tokens":1024})");
}

// Covers where the content of an ordinary answer comes from: the text, the reasoning when that is
// the only thing given, or the first tool call's arguments.
TEST_F(OpenAITest, ReadsThePlainAnswer) {
  struct Case {
    std::string name;
    FakeAIChatAnswer answer;
    std::string content;
    // Expected call ids in answer order; empty means the response must hold no tool calls.
    std::vector<std::string> tool_ids;
    int cached;
  };
  const std::string args = R"({"assessment":"aligned"})";
  // In the last row the text "ignored" loses to the arguments of call_1. The second call, x with
  // "{}", does not affect the content but must still be listed in ToolCalls.
  const Case cases[] = {
      {"text", {.content = "fine", .cached_tokens = 4}, "fine", {}, 4},
      {"reasoning only", {.reasoning_content = "thought"}, "thought", {}, 0},
      {"text and tool call",
       {.content = "ignored", .tool_calls = {{"call_1", "verdict", args}, {"call_2", "x", "{}"}}},
       args,
       {"call_1", "call_2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = completeWith(Answer::JSON(200, testing::OpenAIChatBody(c.answer)));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Content, c.content);
    // The rows set neither model, token counts (other than cached ones) nor finish reason, so one
    // set of expected values fits every row.
    EXPECT_EQ(resp->Model, "gpt-4o");
    EXPECT_EQ(resp->Provider, "openai");
    EXPECT_EQ(resp->InputTokens, 20);
    EXPECT_EQ(resp->OutputTokens, 9);
    EXPECT_EQ(resp->CachedTokens, c.cached);
    EXPECT_EQ(resp->FinishReason, "stop");
    // Fatal on purpose: the loop below indexes ToolCalls by the expected count and would read past
    // the end of a shorter list.
    ASSERT_EQ(resp->ToolCalls.size(), c.tool_ids.size());
    for (std::size_t i = 0; i < c.tool_ids.size(); ++i) {
      EXPECT_EQ(resp->ToolCalls[i].ID, c.tool_ids[i]);
    }
    if (!c.tool_ids.empty()) {
      EXPECT_EQ(resp->ToolCalls[0].Name, "verdict");
      EXPECT_EQ(resp->ToolCalls[0].Arguments.Text(), args);
    }
  }
}

// Sends event streams to a plain Complete call and expects an ordinary response, as if the
// endpoint had answered with one JSON body.
TEST_F(OpenAITest, FoldsAnEventStreamAnswer) {
  using testing::FakeAIToolFragment;
  struct Case {
    std::string name;
    std::string body;
    std::string content;
    std::string tool_id;  // empty: no tool call
    std::string tool_args;
  };
  // Tool fragments are folded into a single call, even across indexes: "{}" at index 0 and "[]" at
  // index 1 give "{}[]" under the first id, c1. When no fragment brings an id, as where {"a": and
  // 1} join to {"a":1}, the call gets the id "sse_tool_call". In the junk row the broken JSON, the
  // keep-alive comment, the event line and the "[]" chunk are skipped, and "data:" is accepted
  // without a space after it.
  const Case cases[] = {
      {"text after blank lines",
       "\r\n\n" + testing::OpenAIStreamBody({{.model = "m1", .content = "hel"},
                                             {.content = "lo", .finish_reason = "stop"}}),
       "hello", "", ""},
      {"tool name once, arguments spread, no id",
       testing::OpenAIStreamBody(
           {{.tool_calls = {{.name = "verdict", .arguments = R"({"a":)"}}},
            {.tool_calls = {{.arguments = "1}"}}, .finish_reason = "tool_calls"}}),
       R"({"a":1})", "sse_tool_call", R"({"a":1})"},
      {"two indexes joined",
       testing::OpenAIStreamBody(
           {{.tool_calls = {{.index = 0, .id = "c1", .name = "f", .arguments = "{}"}}},
            {.tool_calls = {{.index = 1, .id = "c2", .name = "g", .arguments = "[]"}}}}),
       "{}[]", "c1", "{}[]"},
      {"reasoning only",
       testing::OpenAIStreamBody({{.reasoning_content = "mull"}, {.reasoning_content = "ed"}}),
       "mulled", "", ""},
      {"junk lines and chunks ignored",
       "data: {not json\n: keep-alive\nevent: "
       "x\ndata:[]\ndata:{\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n",
       "ok", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = completeWith(testing::EventStream(c.body));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Content, c.content);
    if (c.tool_id.empty()) {
      EXPECT_TRUE(resp->ToolCalls.empty());
    } else {
      ASSERT_EQ(resp->ToolCalls.size(), 1u);
      EXPECT_EQ(resp->ToolCalls[0].ID, c.tool_id);
      EXPECT_EQ(resp->ToolCalls[0].Arguments.Text(), c.tool_args);
    }
  }

  // The values are spread over the chunks: the model of the second replaces that of the first, the
  // finish reason comes with the second and the token counts with the third. The fold must
  // therefore carry what it has gathered from chunk to chunk.
  auto resp = completeWith(testing::EventStream(testing::OpenAIStreamBody(
      {{.model = "m1", .content = "a"},
       {.id = "", .model = "m2", .content = "b", .finish_reason = "length"},
       {.prompt_tokens = 11, .completion_tokens = 3, .cached_tokens = 2}})));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Model, "m2");
  EXPECT_EQ(resp->FinishReason, "length");
  EXPECT_EQ(resp->InputTokens, 11);
  EXPECT_EQ(resp->OutputTokens, 3);
  EXPECT_EQ(resp->CachedTokens, 2);

  // One line past the 1 MiB limit.
  resp = completeWith(testing::EventStream("data: " + std::string(1 << 20, 'x') + "\n"));
  // The line is 6 + 1,048,576 bytes long. Unlike a junk line, which is skipped, an overlong one
  // fails the whole call.
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(),
            "failed to parse SSE response: SSE scan: bufio.Scanner: token too long");
}

// Pins which failures callers can recognise as retryable by type, along with their exact text.
// Answers with status 200 that hold nothing usable must fail too, and not as retryable.
TEST_F(OpenAITest, ClassifiesFailures) {
  const std::string err = testing::OpenAIErrorBody("nope", "server_error");
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
    // The status expected inside the RetryableError; 0 stands for an error that holds none.
    int retryable;
  };
  // 429 and 500 are wrapped as retryable and 400 is not. In the last row the first tool call
  // decides the content, so its empty arguments make the answer empty although the text "text" is
  // there to fall back on.
  const Case cases[] = {
      {"rate limited", Answer::JSON(429, err),
       "retryable error (status 429): openai API error: 429 Too Many Requests - " + err, 429},
      {"server error", Answer::JSON(500, err),
       "retryable error (status 500): openai API error: 500 Internal Server Error - " + err, 500},
      {"bad request", Answer::JSON(400, err), "openai API error: 400 Bad Request - " + err, 0},
      {"no choice", Answer::JSON(200, testing::OpenAIChatBody({.no_choices = true})),
       "empty response from openai", 0},
      {"empty content", Answer::JSON(200, testing::OpenAIChatBody({})), "empty content from openai",
       0},
      {"tool call with empty arguments",
       Answer::JSON(
           200, testing::OpenAIChatBody({.content = "text", .tool_calls = {{"c", "verdict", ""}}})),
       "empty content from openai", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = completeWith(c.answer);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.text);
    const RetryableError* r = base::As<RetryableError>(resp.error());
    EXPECT_EQ(r == nullptr ? 0 : r->StatusCode, c.retryable);
  }

  // The first body is not JSON at all; the second is valid JSON whose "choices" has the wrong
  // type. Both must be reported as parse failures, not as an empty response.
  for (std::string body : {"<html>oops</html>", R"({"choices":"none"})"}) {
    SCOPED_TRACE(body);
    auto resp = completeWith(Answer::JSON(200, body));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Text().starts_with("failed to parse response: "))
        << resp.error().Text();
  }

  // Here the connection is dropped instead of answered, so there is no status to report. The
  // provider is built by hand because openai() sets no HTTP client.
  ai_->Server().DropNext("POST", testing::kFakeAIChatPath);
  auto resp = NewOpenAIProvider(ai_->APIKey(), {WithOpenAIBaseURL(ai_->URL()),
                                                WithOpenAIHTTPClient(freshConnectionsO())})
                  .Complete(base::Background(), askFor("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("HTTP request failed: ")) << resp.error().Text();
}

TEST_F(OpenAITest, ByokNamesItselfAndHidesTheKey) {
  const std::string key = "sk-proj-abcdefghijklmnopqrstuvwxyz";
  // The key used here is not the one the fake accepts. The queued 500 is delivered regardless,
  // which lets the first call see an upstream message that echoes the key.
  ai_->Server().Once("POST", testing::kFakeAIChatPath,
                     Answer::Text(500, "upstream refused key " + key));
  auto p = NewOpenAICompatProvider("byok", key, ai_->URL(), "llama", {});
  auto resp = p.Complete(base::Background(), askFor("q"));
  ASSERT_FALSE(resp);
  const RetryableError* r = base::As<RetryableError>(resp.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 500);
  // Err is the wrapped error, so its text lacks the "retryable error (status 500): " prefix that
  // the outer error puts in front.
  EXPECT_EQ(r->Err.Text(),
            "byok API error: 500 Internal Server Error - upstream refused key [REDACTED]");
  // Looks at the outer text as well, since that is what a caller would log.
  EXPECT_EQ(resp.error().Text().find(key), std::string::npos);

  // A wrong key is refused by the endpoint, not retryable.
  resp = p.Complete(base::Background(), askFor("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("byok API error: 401 Unauthorized - "));
  EXPECT_EQ(base::As<RetryableError>(resp.error()), nullptr);
}

// Cancels while the request is in flight and expects Complete to return with the cancellation as
// its cause.
TEST_F(OpenAITest, CancelEndsTheCall) {
  auto held = ai_->Server().HoldNext("POST", testing::kFakeAIChatPath);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits until the request has reached the server, so the cancel hits a running call and not one
  // yet to start. The jthread joins when it leaves scope; declared after ctx and cancel, it does
  // so before they are destroyed, also when an ASSERT returns early.
  std::jthread canceller([&, held] {
    if (held->WaitArrived(5 * base::Second)) cancel();
  });
  auto resp = openai().Complete(ctx, askFor("q"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("HTTP request failed: ")) << resp.error().Text();
  // The cancellation must stay findable beneath the "HTTP request failed: " text, so callers can
  // tell it from a network fault.
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
}

// Health needs a key and an answer of exactly 200 from the models path; the failures here keep
// their own texts, naming the provider.
TEST_F(OpenAITest, HealthTakesOnly200) {
  auto h = NewOpenAICompatProvider("byok", "", ai_->URL(), "m", {}).Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "byok API key not configured");
  // An empty key is refused before anything is sent, so the healthy call below is the first
  // recorded request.
  EXPECT_EQ(ai_->Requests().size(), 0u);

  EXPECT_TRUE(openai().Health(base::Background()));
  auto r = ai_->Requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/models");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + ai_->APIKey());

  // A 405 shows that the host is up, yet it still counts as unhealthy.
  ai_->Server().Once("GET", testing::kFakeAIModelsPath, Answer::JSON(405, "{}"));
  h = openai().Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "openai health check returned 405");

  // No answer is queued here: the 401 is the fake's own reply to a wrong key.
  h = NewOpenAIProvider("wrong", {WithOpenAIBaseURL(ai_->URL())}).Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "openai health check returned 401");

  ai_->Server().DropNext("GET", testing::kFakeAIModelsPath);
  h = NewOpenAICompatProvider("byok", ai_->APIKey(), ai_->URL(), "m", {},
                              {WithOpenAIHTTPClient(freshConnectionsO())})
          .Health(base::Background());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Text().starts_with("byok health check failed: ")) << h.error().Text();
}

// A base URL written the way the providers' own libraries write it ("/v1" at its end) works as
// well as one without it, with or without a trailing "/"; no form doubles the version.
TEST(AIBaseURL, EveryFormGivesTheDocumentedAddress) {
  struct Case {
    std::string base;
    std::string chat;      // where an OpenAI-compatible provider posts
    std::string messages;  // where the Anthropic provider posts
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.openai.com", "https://api.openai.com/v1/chat/completions",
            "https://api.openai.com/v1/messages"},
           {"https://api.openai.com/", "https://api.openai.com/v1/chat/completions",
            "https://api.openai.com/v1/messages"},
           {"https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions",
            "https://api.openai.com/v1/messages"},
           {"https://api.openai.com/v1/", "https://api.openai.com/v1/chat/completions",
            "https://api.openai.com/v1/messages"},
           {"https://api.novita.ai/openai", "https://api.novita.ai/openai/v1/chat/completions",
            "https://api.novita.ai/openai/v1/messages"},
           {"https://api.novita.ai/openai/v1", "https://api.novita.ai/openai/v1/chat/completions",
            "https://api.novita.ai/openai/v1/messages"},
           // The version is recognised in any case.
           {"https://api.openai.com/V1", "https://api.openai.com/v1/chat/completions",
            "https://api.openai.com/v1/messages"},
           {"http://127.0.0.1:11434/V1/", "http://127.0.0.1:11434/v1/chat/completions",
            "http://127.0.0.1:11434/v1/messages"},
           // The base an earlier Novita preset stored, where the API is no longer served.
           {"https://api.novita.ai/v3/openai", "https://api.novita.ai/openai/v1/chat/completions",
            "https://api.novita.ai/v3/openai/v1/messages"},
           // Only the version itself is dropped.
           {"http://127.0.0.1:8080/v10", "http://127.0.0.1:8080/v10/v1/chat/completions",
            "http://127.0.0.1:8080/v10/v1/messages"},
       }) {
    SCOPED_TRACE(c.base);
    // Both constructors have to give the same address; nothing is sent, so the hosts need not be
    // reachable.
    EXPECT_EQ(NewOpenAIProvider("k", {WithOpenAIBaseURL(c.base)}).ChatURL(), c.chat);
    EXPECT_EQ(NewOpenAICompatProvider("byok", "k", c.base, "m", {}).ChatURL(), c.chat);
    EXPECT_EQ(NewAnthropicProvider("k", {WithAnthropicBaseURL(c.base)}).MessagesURL(), c.messages);
  }
  EXPECT_EQ(NewOpenAIProvider("k").ChatURL(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(NewAnthropicProvider("k").MessagesURL(), "https://api.anthropic.com/v1/messages");
}

// The address is the one the requests go to.
TEST_F(OpenAITest, ABaseEndingInTheVersionReachesTheAPI) {
  auto p = NewOpenAICompatProvider("byok", ai_->APIKey(), ai_->URL() + "/v1/", "m", {});
  ASSERT_TRUE(p.Complete(base::Background(), askFor("q")));
  ASSERT_TRUE(p.Health(base::Background()));
  // Fatal, because the two lookups below rely on both requests having been recorded: the
  // completion first, the health check second.
  ASSERT_EQ(ai_->Requests().size(), 2u);
  EXPECT_EQ(ai_->Requests().at(0).path, testing::kFakeAIChatPath);
  EXPECT_EQ(ai_->Requests().at(1).path, testing::kFakeAIModelsPath);
}

// Checks what the providers report about themselves; no server is involved.
TEST(OpenAIDefaults, DescribeTheProviders) {
  auto p = NewOpenAIProvider("k", {WithOpenAIModel("gpt-4o-mini")});
  EXPECT_EQ(p.Name(), "openai");
  EXPECT_EQ(p.DefaultModel(), "gpt-4o-mini");
  // Choosing gpt-4o-mini as the default does not move it to the front, as it is already among the
  // price rows.
  EXPECT_EQ(p.Models(), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(p.Pricing(),
            (std::vector<Pricing>{{"gpt-4o", 2.5, 0, 10.0}, {"gpt-4o-mini", 0.15, 0, 0.6}}));

  // With rows a and b, the default "c" is missing and goes first, giving c, a, b. The default "b"
  // is already there, so it is neither repeated nor moved.
  std::vector<Pricing> prices = {{"a", 1, 0, 2}, {"b", 1, 0, 2}};
  EXPECT_EQ(NewOpenAICompatProvider("x", "k", "u", "c", prices).Models(),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(NewOpenAICompatProvider("x", "k", "u", "b", prices).Models(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(NewOpenAICompatProvider("byok", "k", "u", "m", {}).Models(),
            (std::vector<std::string>{"m"}));
  // An empty default model must not become an entry of its own: the list is empty, not one empty
  // string.
  auto none = NewOpenAICompatProvider("byok", "k", "u", "", {});
  EXPECT_TRUE(none.Models().empty());
  EXPECT_EQ(none.Name(), "byok");
  EXPECT_EQ(none.DefaultModel(), "");
}

TEST(OpenAISSE, DetectsAnEventStreamBody) {
  // "data:" alone is exactly the five bytes required, and "data" is one short. The JSON body
  // contains "data:" but starts with a brace, and a stream that opens with an "event:" line is not
  // recognised, because only the start of the body counts.
  const std::pair<std::string, bool> cases[] = {
      {"data: {}", true}, {"\n\r\t data:x", true},       {"data:", true},
      {"data", false},    {"{\"data:\":1}", false},      {"", false},
      {"  \n", false},    {"event: x\ndata: {}", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(IsSSEBody(body), want) << body;
}

}  // namespace openai_test
}  // namespace zelvor::llm
