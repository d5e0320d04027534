#include "testing/fake_ai.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/client.h"

namespace zelvor::testing {
namespace fake_ai_test {

namespace json = base::json;

class FakeAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ai = FakeAI::Start();
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }
  net::Response call(std::string method, std::string_view path, net::Headers headers) {
    net::Request req;
    req.method = std::move(method);
    req.url = ai_->URL() + std::string(path);
    req.headers = std::move(headers);
    if (req.method == "POST") req.body = "{}";
    auto resp = http_.Do(base::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : net::Response{};
  }
  net::Headers anthropicKey(std::string key) {
    net::Headers h;
    h.Set("x-api-key", key);
    return h;
  }
  net::Headers bearer(std::string key) {
    net::Headers h;
    h.Set("Authorization", "Bearer " + key);
    return h;
  }

  std::unique_ptr<FakeAI> ai_;
  net::Client http_;
};

TEST_F(FakeAITest, ChecksTheKeyOfEachAPI) {
  const std::string key = ai_->APIKey();
  struct Case {
    std::string method;
    std::string_view path;
    net::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"POST", kFakeAIMessagesPath, anthropicKey(key), 200},
      {"POST", kFakeAIMessagesPath, anthropicKey("wrong"), 401},
      {"POST", kFakeAIMessagesPath, bearer(key), 401},
      {"GET", kFakeAIMessagesPath, anthropicKey(key), 405},
      {"GET", kFakeAIMessagesPath, anthropicKey("wrong"), 401},
      {"POST", kFakeAIChatPath, bearer(key), 200},
      {"POST", kFakeAIChatPath, bearer("wrong"), 401},
      {"GET", kFakeAIModelsPath, bearer(key), 200},
      {"GET", kFakeAIModelsPath, anthropicKey(key), 401},
  };
  for (const Case& c : cases) {
    net::Response r = call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_TRUE(json::Valid(r.body)) << r.body;
  }
  EXPECT_EQ(ai_->Requests().size(), std::size(cases));
}

TEST_F(FakeAITest, StandingAnswersReplaceTheDefaults) {
  ai_->AnswerMessages(Answer::JSON(
      200, AnthropicMessageBody({FakeAIToolUseBlock("toolu_1", "verdict", R"({"a": 1})")})));
  ai_->AnswerChat(EventStream(OpenAIStreamBody({{.content = "hi"}})));

  net::Response m = call("POST", kFakeAIMessagesPath, anthropicKey(ai_->APIKey()));
  EXPECT_NE(m.body.find(R"("input":{"a": 1})"), std::string::npos) << m.body;
  net::Response c = call("POST", kFakeAIChatPath, bearer(ai_->APIKey()));
  EXPECT_EQ(c.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.body,
            "data: {\"id\":\"chatcmpl-fake\",\"object\":\"chat.completion.chunk\",\"choices\":"
            "[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":null}]}\n\n"
            "data: [DONE]\n\n");
}

TEST(FakeAIBodies, AreValidJSONOfEachShape) {
  const std::string bodies[] = {
      AnthropicMessageBody({FakeAITextBlock("a"), FakeAIToolUseBlock("t", "n", "{}")}),
      AnthropicErrorBody("rate_limit_error", "slow down"),
      OpenAIChatBody({.content = "x", .reasoning_content = "r", .cached_tokens = 3}),
      OpenAIChatBody({.tool_calls = {{"call_1", "verdict", R"({"x":1})"}}}),
      OpenAIChatBody({.no_choices = true}),
      OpenAIErrorBody("nope", "server_error"),
  };
  for (const std::string& b : bodies) EXPECT_TRUE(json::Valid(b)) << b;

  // Every data line of a Messages stream is one JSON event.
  const std::string stream = AnthropicStreamBody({{.text = "a"}, {.text = "b"}});
  int events = 0;
  for (std::size_t at = stream.find("data: "); at != std::string::npos;
       at = stream.find("data: ", at + 1)) {
    const std::size_t end = stream.find('\n', at);
    EXPECT_TRUE(json::Valid(stream.substr(at + 6, end - at - 6))) << stream.substr(at, end - at);
    ++events;
  }
  EXPECT_EQ(events, 8);

  auto v = json::Parse(OpenAIChatBody({.tool_calls = {{"call_1", "verdict", R"({"x":1})"}}}));
  ASSERT_TRUE(v);
  const json::Value* msg = v->Get("choices")->At(0)->Get("message");
  EXPECT_TRUE(msg->Get("content")->IsNull());
  EXPECT_EQ(*msg->Get("tool_calls")->At(0)->Get("function")->Get("arguments")->AsString(),
            R"({"x":1})");

  const std::string chat_stream = OpenAIStreamBody(
      {{.model = "m", .tool_calls = {{.index = 0, .id = "c1", .name = "f", .arguments = "{"}}},
       {.tool_calls = {{.arguments = "}"}}, .finish_reason = "tool_calls", .prompt_tokens = 5}});
  EXPECT_NE(chat_stream.find(R"("tool_calls":[{"index":0,"id":"c1","type":"function","function":)"
                             R"({"name":"f","arguments":"{"}}])"),
            std::string::npos)
      << chat_stream;
  EXPECT_NE(chat_stream.find(R"("usage":{"prompt_tokens":5,)"), std::string::npos) << chat_stream;
}

}  // namespace fake_ai_test
}  // namespace zelvor::testing
