/*
 * Pins the exact requests that the Anthropic, OpenAI and OpenAI-compatible providers put on the
 * wire. Each table row pairs a call with the text expected from it. The loop clears the fake
 * server's record, makes the call, and rebuilds the request as text from what the server received.
 * Since headers are compared in order and the body byte by byte, a reordered header or JSON field
 * fails the test as surely as a wrong value.
 */
#include "llm/provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/context.h"
#include "llm/anthropic.h"
#include "llm/openai.h"
#include "llm/stream.h"
#include "testing/fake_ai.h"

namespace zelvor::llm {
namespace provider_test {

using testing::FakeAI;

// Every request each provider sends, as it reaches the wire: method, path, every header in
// the order sent (the port of Host aside) and the body.
TEST(ProviderWire, EachCallSendsExactlyItsRequest) {
  auto started = FakeAI::Start();
  ASSERT_TRUE(started) << started.error().Text();
  FakeAI& ai = **started;
  const auto anthropic = NewAnthropicProvider(ai.APIKey(), {WithAnthropicBaseURL(ai.URL())});
  const auto openai = NewOpenAIProvider(ai.APIKey(), {WithOpenAIBaseURL(ai.URL())});
  // The compatible provider takes its name and default model from the caller; "m-1" then appears
  // in its body where the OpenAI rows have "gpt-4o".
  const auto byok = NewOpenAICompatProvider("byok", ai.APIKey(), ai.URL(), "m-1", {});
  // Model and Temperature are left unset: the provider's default model fills the first, and the
  // second is absent from every expected body. The tool's empty description is still sent.
  const Request req{.Messages = {{"system", "s"}, {"user", "u"}},
                    .MaxTokens = 9,
                    .Tools = {{.Name = "v", .InputSchema = json::RawMessage("{}")}}};
  // The helpers return closures that hold references to the provider and to req, so both must live
  // until the loop below has run them.
  const auto complete = [&req](const Provider& p) {
    // The result is dropped on purpose: the test judges what was sent, not how the answer was
    // decoded.
    return [&p, &req] { (void)p.Complete(base::Background(), req); };
  };
  const auto health = [](const Provider& p) {
    return [&p] { (void)p.Health(base::Background()); };
  };
  // Takes auto rather than Provider because CompleteStream belongs to the concrete providers, not
  // to the shared interface.
  const auto stream = [&req](const auto& p) {
    return [&p, &req] {
      // Nobody reads this channel, so it has room for 64 deltas; a Send on a full one would wait
      // for good under the background context.
      DeltaChannel ch(64);
      (void)p.CompleteStream(base::Background(), req, ch);
    };
  };

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string wire;  // with the transport's own headers left out: they open every request
  };
  // The lengths can be checked against each other. Streaming adds 14 bytes to the Anthropic body
  // (194 to 208) for the stream flag, and 54 to the OpenAI body (220 to 274) for the flag and
  // stream_options. The "m-1" body is three bytes shorter than the "gpt-4o" one, 217 against 220.
  // The health rows are GETs, with no content headers and no body.
  const Case cases[] = {
      {"anthropic complete", complete(anthropic),
       "POST /v1/messages\n"
       "Content-Type: application/json\n"
       "x-api-key: fake-ai-key\n"
       "anthropic-version: 2023-06-01\n"
       "Content-Length: 194\n"
       "{\"model\":\"claude-sonnet-4-20250514\",\"max_tokens\":9,\"system\":\"s\",\"messages\":[{"
       "\"role\":\"user\",\"content\":\"u\"}],\"tools\":[{\"name\":\"v\",\"description\":\"\","
       "\"input_schema\":{}}],\"tool_choice\":{\"type\":\"any\"}}"},
      {"anthropic stream", stream(anthropic),
       "POST /v1/messages\n"
       "Content-Type: application/json\n"
       "x-api-key: fake-ai-key\n"
       "anthropic-version: 2023-06-01\n"
       "Accept: text/event-stream\n"
       "Content-Length: 208\n"
       "{\"model\":\"claude-sonnet-4-20250514\",\"max_tokens\":9,\"system\":\"s\",\"messages\":[{"
       "\"role\":\"user\",\"content\":\"u\"}],\"tools\":[{\"name\":\"v\",\"description\":\"\","
       "\"input_schema\":{}}],\"tool_choice\":{\"type\":\"any\"},\"stream\":true}"},
      {"anthropic health", health(anthropic),
       "GET /v1/messages\n"
       "x-api-key: fake-ai-key\n"
       "anthropic-version: 2023-06-01\n"},
      {"openai complete", complete(openai),
       "POST /v1/chat/completions\n"
       "Content-Type: application/json\n"
       "Authorization: Bearer fake-ai-key\n"
       "Content-Length: 220\n"
       "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},{\"role\":"
       "\"user\",\"content\":\"u\"}],\"max_tokens\":9,\"tools\":[{\"type\":\"function\","
       "\"function\":{\"name\":\"v\",\"description\":\"\",\"parameters\":{}}}],\"tool_choice\":"
       "\"required\"}"},
      {"openai stream", stream(openai),
       "POST /v1/chat/completions\n"
       "Content-Type: application/json\n"
       "Authorization: Bearer fake-ai-key\n"
       "Accept: text/event-stream\n"
       "Content-Length: 274\n"
       "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},{\"role\":"
       "\"user\",\"content\":\"u\"}],\"max_tokens\":9,\"tools\":[{\"type\":\"function\","
       "\"function\":{\"name\":\"v\",\"description\":\"\",\"parameters\":{}}}],\"tool_choice\":"
       "\"required\",\"stream\":true,\"stream_options\":{\"include_usage\":true}}"},
      {"openai health", health(openai),
       "GET /v1/models\n"
       "Authorization: Bearer fake-ai-key\n"},
      {"byok complete", complete(byok),
       "POST /v1/chat/completions\n"
       "Content-Type: application/json\n"
       "Authorization: Bearer fake-ai-key\n"
       "Content-Length: 217\n"
       "{\"model\":\"m-1\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},{\"role\":"
       "\"user\",\"content\":\"u\"}],\"max_tokens\":9,\"tools\":[{\"type\":\"function\","
       "\"function\":{\"name\":\"v\",\"description\":\"\",\"parameters\":{}}}],\"tool_choice\":"
       "\"required\"}"},
      {"byok health", health(byok),
       "GET /v1/models\n"
       "Authorization: Bearer fake-ai-key\n"},
  };
  // Dropping the scheme leaves the host and port, the form the Host header takes.
  const std::string host = ai.URL().substr(std::string("http://").size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the count and reqs[0] below would include requests of earlier rows.
    ai.Server().ClearRequests();
    c.call();
    const auto reqs = ai.Requests();
    // Exactly one request per call: a retry or a preliminary probe would fail here.
    ASSERT_EQ(reqs.size(), 1u);
    std::string expected = c.wire;
    // The position after the first line feed is the start of the header block, so the transport's
    // three headers land between the request line and the provider's own.
    expected.insert(expected.find('\n') + 1,
                    "Host: <host>\nUser-Agent: zelvor-desktop\nAccept-Encoding: gzip\n");
    std::string wire = reqs[0].method + " " + reqs[0].path + "\n";
    for (const auto& [name, value] : reqs[0].headers.All()) {
      // The fake server's address is replaced by a fixed mark, so the expected text does not
      // depend on it.
      wire += name + ": " + (value == host ? std::string("<host>") : value) + "\n";
    }
    wire += reqs[0].body;
    EXPECT_EQ(wire, expected);
  }
}

}  // namespace provider_test
}  // namespace zelvor::llm
