/*
 * Tests the delta channel alone, then CompleteStream of both providers against a fake AI server. A
 * streaming test sets the server's answer, runs the call to its end on the test thread and only
 * then drains the channel, so the deltas must fit its capacity unless the test is about a full
 * one. The drained deltas are flattened into one string, which checks their order, their kind and
 * the closing record in a single comparison. The returned Response or error is checked beside it,
 * since the two can differ.
 */
#include "llm/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "llm/anthropic.h"
#include "llm/openai.h"
#include "testing/fake_ai.h"

namespace zelvor::llm {
namespace stream_test {

using testing::Answer;
using testing::FakeAI;

// Everything the channel holds, oldest first.
std::vector<StreamDelta> drainChannel(DeltaChannel& ch) {
  // Checking Size first keeps Receive from waiting on an empty channel, which under the background
  // context would not end. This holds only while no other thread is reading.
  std::vector<StreamDelta> out;
  while (ch.Size() > 0) {
    auto d = ch.Receive(base::Background());
    if (!d) break;
    out.push_back(std::move(*d));
  }
  return out;
}

// Text pieces become "c:" and tool pieces "t:", each followed by a space, and the last record
// "finished" or "finished:" with its error. A result that ends in a space, such as "c:d ",
// therefore shows that no finished delta came last.
std::string describe(const std::vector<StreamDelta>& ds) {
  std::string s;
  for (const StreamDelta& d : ds) {
    if (!d.ContentDelta.empty()) s += "c:" + d.ContentDelta + " ";
    if (!d.ToolUseDelta.empty()) s += "t:" + d.ToolUseDelta + " ";
    if (d.Finished) s += d.Err ? "finished:" + d.Err.Text() : "finished";
  }
  return s;
}

TEST(DeltaChannel, SendWaitsForRoomUntilTheContextEnds) {
  // With one slot, the first Send fills the channel and everything after it meets the full case.
  DeltaChannel ch(1);
  EXPECT_TRUE(ch.Send(base::Background(), StreamDelta{.ContentDelta = "a"}));
  EXPECT_FALSE(ch.TrySend(StreamDelta{.ContentDelta = "b"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may land before Send starts or while it waits; both paths return ctx.Err(), so the
  // test does not depend on timing.
  std::jthread canceller([&] { cancel(); });
  auto sent = ch.Send(ctx, StreamDelta{.ContentDelta = "c"});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), base::ErrCanceled));

  std::jthread reader([&] { EXPECT_EQ(ch.Receive(base::Background())->ContentDelta, "a"); });
  // "a" still holds the only slot, so this Send cannot succeed until the reader has taken it. "b"
  // and "c" were refused, which leaves "d" alone for the drain.
  EXPECT_TRUE(ch.Send(base::Background(), StreamDelta{.ContentDelta = "d"}));
  reader.join();
  EXPECT_EQ(describe(drainChannel(ch)), "c:d ");
}

class StreamTest : public ::testing::Test {
 protected:
  // Every test gets its own server, so its recorded requests and prepared answers do not carry
  // over, and Requests().at(0) is the test's own first call.
  void SetUp() override {
    auto ai = FakeAI::Start();
    ASSERT_TRUE(ai) << ai.error().Text();
    ai_ = std::move(*ai);
  }
  AnthropicProvider anthropic() {
    return NewAnthropicProvider(ai_->APIKey(), {WithAnthropicBaseURL(ai_->URL())});
  }
  OpenAIProvider openai() {
    return NewOpenAIProvider(ai_->APIKey(), {WithOpenAIBaseURL(ai_->URL())});
  }
  // MaxTokens is left at 0, which is why the expected Anthropic body below carries max_tokens
  // 1024, the default. Naming a tool makes the providers send a tool_choice that forces a call.
  static Request ask() {
    return Request{.Messages = {{"system", "s"}, {"user", "u"}},
                   .Tools = {{.Name = "verdict", .InputSchema = json::RawMessage("{}")}}};
  }

  std::unique_ptr<FakeAI> ai_;
};

TEST_F(StreamTest, AnthropicHandsOverEachPiece) {
  ai_->AnswerMessages(testing::EventStream(
      testing::AnthropicStreamBody({{.text = "Hel"}, {.text = "lo"}}, "m1", "end_turn", 5, 9)));
  // The default capacity of 16 holds the three deltas of this answer, so the call can finish
  // before anyone reads.
  DeltaChannel ch;
  auto resp = anthropic().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp) << resp.error().Text();
  // The pieces arrive separately on the channel, while the Response below holds them joined as
  // "Hello".
  EXPECT_EQ(describe(drainChannel(ch)), "c:Hel c:lo finished");
  EXPECT_EQ(resp->Content, "Hello");
  EXPECT_EQ(resp->Model, "m1");
  EXPECT_EQ(resp->Provider, "anthropic");
  EXPECT_EQ(resp->InputTokens, 5);
  EXPECT_EQ(resp->OutputTokens, 9);
  EXPECT_EQ(resp->FinishReason, "end_turn");
  EXPECT_TRUE(resp->ToolCalls.empty());

  auto r = ai_->Requests().at(0);
  EXPECT_EQ(r.headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(r.body,
            R"({"model":"claude-sonnet-4-20250514","max_tokens":1024,"system":"s",)"
            R"("messages":[{"role":"user","content":"u"}],"tools":[{"name":"verdict",)"
            R"("description":"","input_schema":{}}],"tool_choice":{"type":"any"},"stream":true})");

  // The forced tool's input arrives as the content.
  ai_->AnswerMessages(testing::EventStream(testing::AnthropicStreamBody(
      {{.partial_json = R"({"a":)"}, {.partial_json = "1}"}}, "m1", "tool_use")));
  // The channel is reused: the drain above emptied it, so only this call's deltas are in it.
  resp = anthropic().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp) << resp.error().Text();
  // The two fragments are not valid JSON by themselves; they are handed over as they came and only
  // their join, {"a":1}, is the content.
  EXPECT_EQ(describe(drainChannel(ch)), R"(t:{"a": t:1} finished)");
  EXPECT_EQ(resp->Content, R"({"a":1})");
}

TEST_F(StreamTest, AnthropicFailuresAreOfferedOnTheChannel) {
  const std::string busy = testing::AnthropicErrorBody("rate_limit_error", "slow");
  ai_->Server().Once("POST", testing::kFakeAIMessagesPath, Answer::JSON(429, busy));
  DeltaChannel ch;
  auto resp = anthropic().CompleteStream(base::Background(), ask(), ch);
  ASSERT_FALSE(resp);
  // The returned error keeps its retryable type, so a caller can tell a 429 from a lasting refusal
  // even though the delta carries only the cause.
  ASSERT_NE(base::As<RetryableError>(resp.error()), nullptr);
  // The channel gets the API error itself, not the retryable wrapper.
  EXPECT_EQ(describe(drainChannel(ch)),
            "finished:anthropic API error: 429 Too Many Requests - " + busy);

  // A stream that completes with status 200 but brings no piece counts as a failure. This error
  // wraps nothing, so the delta and the returned error have the same text.
  ai_->Server().Once("POST", testing::kFakeAIMessagesPath,
                     testing::EventStream(testing::AnthropicStreamBody({})));
  resp = anthropic().CompleteStream(base::Background(), ask(), ch);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "empty response from anthropic stream");
  EXPECT_EQ(describe(drainChannel(ch)), "finished:empty response from anthropic stream");

  // A full channel drops the failure rather than blocking.
  DeltaChannel full(1);
  // Fills the only slot, so the failure delta of the next call finds no room. The call must still
  // return its error, and the drain finds just "x".
  ASSERT_TRUE(full.TrySend(StreamDelta{.ContentDelta = "x"}));
  ai_->Server().Once("POST", testing::kFakeAIMessagesPath, Answer::JSON(400, "{}"));
  EXPECT_FALSE(anthropic().CompleteStream(base::Background(), ask(), full));
  EXPECT_EQ(describe(drainChannel(full)), "c:x ");
}

TEST_F(StreamTest, AnEndedContextEndsTheCallWithoutAFailureDelta) {
  ai_->AnswerMessages(testing::EventStream(
      testing::AnthropicStreamBody({{.text = "a"}, {.text = "b"}, {.text = "c"}})));
  DeltaChannel ch(1);  // nobody reads: the second piece waits
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits until "a" is queued before cancelling, so the call has handed over one piece and is
  // stopped at the next, whether it is already waiting in Send or about to enter it.
  std::jthread canceller([&] {
    while (ch.Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto resp = anthropic().CompleteStream(ctx, ask(), ch);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  // The plain text shows that the context's error comes back without a prefix such as "HTTP
  // request failed".
  EXPECT_EQ(resp.error().Text(), "context canceled");
  canceller.join();
  EXPECT_EQ(describe(drainChannel(ch)), "c:a ");
}

TEST_F(StreamTest, OpenAIHandsOverEachPieceOfAnEventStream) {
  // The four records cover text with reasoning, the start of a tool call, its end with the finish
  // reason, and the token counts on their own.
  ai_->AnswerChat(testing::EventStream(testing::OpenAIStreamBody({
      {.model = "m1", .content = "Hi", .reasoning_content = "(thinks)"},
      {.model = "m2", .tool_calls = {{.id = "c1", .name = "verdict", .arguments = "{"}}},
      {.tool_calls = {{.arguments = "}"}}, .finish_reason = "tool_calls"},
      {.prompt_tokens = 4, .completion_tokens = 2, .cached_tokens = 1},
  })));
  DeltaChannel ch;
  auto resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp) << resp.error().Text();
  // The reasoning text "(thinks)" does not reach the channel.
  EXPECT_EQ(describe(drainChannel(ch)), "c:Hi t:{ t:} finished");
  // Once a tool was called, its joined arguments "{" and "}" are the content, and the text "Hi" is
  // left out of it.
  EXPECT_EQ(resp->Content, "{}");
  // The later model name replaces "m1", and the records after it, which set none, do not clear it.
  EXPECT_EQ(resp->Model, "m2");
  EXPECT_EQ(resp->InputTokens, 4);
  EXPECT_EQ(resp->OutputTokens, 2);
  EXPECT_EQ(resp->CachedTokens, 1);
  EXPECT_EQ(resp->FinishReason, "tool_calls");
  ASSERT_EQ(resp->ToolCalls.size(), 1u);
  // The streamed call gets this fixed ID, not the "c1" the server sent; the name is kept.
  EXPECT_EQ(resp->ToolCalls[0].ID, "stream_openai");
  EXPECT_EQ(resp->ToolCalls[0].Name, "verdict");

  auto r = ai_->Requests().at(0);
  EXPECT_EQ(r.headers.Get("Accept"), "text/event-stream");
  // include_usage asks the API for the token counts that the last record above supplies.
  EXPECT_TRUE(r.body.ends_with(
      R"("tool_choice":"required","stream":true,"stream_options":{"include_usage":true}})"))
      << r.body;

  // Text and reasoning without a tool: both make the content, only the text is handed over.
  ai_->AnswerChat(testing::EventStream(
      testing::OpenAIStreamBody({{.content = "a", .reasoning_content = "b"}, {.content = "c"}})));
  resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp);
  // Text and reasoning join in order of arrival: "a" and "b" from the first record, then "c" from
  // the second.
  EXPECT_EQ(resp->Content, "abc");
  EXPECT_TRUE(resp->ToolCalls.empty());
  EXPECT_EQ(describe(drainChannel(ch)), "c:a c:c finished");
}

// A server may ignore the stream flag and answer with one ordinary JSON body. The call then
// accepts it and offers the whole content as a single delta before the finished one.
TEST_F(StreamTest, OpenAIReadsAPlainAnswerAsOnePiece) {
  ai_->AnswerChat(Answer::JSON(200, testing::OpenAIChatBody({.content = "whole"})));
  DeltaChannel ch;
  auto resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Content, "whole");
  EXPECT_EQ(describe(drainChannel(ch)), "c:whole finished");

  ai_->AnswerChat(Answer::JSON(
      200, testing::OpenAIChatBody({.tool_calls = {{"c9", "verdict", R"({"x":1})"}}})));
  resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Content, R"({"x":1})");
  // The fixed ID replaces "c9" here too, so both answer forms give the same kind of tool call.
  EXPECT_EQ(resp->ToolCalls.at(0).ID, "stream_openai");
  EXPECT_EQ(describe(drainChannel(ch)), R"(t:{"x":1} finished)");
}

TEST_F(StreamTest, OpenAIFailuresAreOfferedOnTheChannel) {
  DeltaChannel ch;
  // Status 200 gets past the status check, so this failure comes from reading the body.
  ai_->Server().Once("POST", testing::kFakeAIChatPath, Answer::JSON(200, "not json"));
  auto resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("failed to parse non-SSE response: "));
  auto ds = drainChannel(ch);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_TRUE(ds[0].Finished);
  // The delta holds the parser's own error; putting the prefix back in front gives exactly the
  // text the call returned.
  EXPECT_EQ("failed to parse non-SSE response: " + ds[0].Err.Text(), resp.error().Text());

  ai_->Server().Once("POST", testing::kFakeAIChatPath, Answer::Text(502, "bad gateway"));
  resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_FALSE(resp);
  EXPECT_NE(base::As<RetryableError>(resp.error()), nullptr);
  // The reason phrase and the body are both quoted, but the "retryable error (status 502)"
  // wrapping stays out of the delta.
  EXPECT_EQ(describe(drainChannel(ch)), "finished:openai API error: 502 Bad Gateway - bad gateway");

  // A finish reason alone is no answer: without text or a tool call the stream still counts as
  // empty.
  ai_->Server().Once("POST", testing::kFakeAIChatPath,
                     testing::EventStream(testing::OpenAIStreamBody({{.finish_reason = "stop"}})));
  resp = openai().CompleteStream(base::Background(), ask(), ch);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "empty response from openai stream");
  EXPECT_EQ(describe(drainChannel(ch)), "finished:empty response from openai stream");
}

}  // namespace stream_test
}  // namespace zelvor::llm
