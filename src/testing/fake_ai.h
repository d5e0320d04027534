// FakeAI: a loopback stand-in for the AI providers behind the user's key, for tests.
//
// One server speaks both shapes the program sends: the Anthropic Messages API (POST and the
// key check's GET on "/v1/messages", key in "x-api-key") and the OpenAI Chat Completions API
// (POST "/v1/chat/completions", GET "/v1/models", key as a bearer token). A request with the
// wrong key is refused 401 with the provider's error body; otherwise the route's standing
// answer is given, a short text answer until a test sets another. The body builders below
// write the answers each API sends (plain, forced tool call, event stream, error), so tests
// script data rather than bytes. Faults (a 429 once, a dropped connection, a held request)
// are queued on the underlying ScriptedServer. Every request is recorded on arrival. Free of
// test-framework code. All operations are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/scripted_server.h"

namespace zelvor::testing {

inline constexpr std::string_view kFakeAIMessagesPath = "/v1/messages";
inline constexpr std::string_view kFakeAIChatPath = "/v1/chat/completions";
inline constexpr std::string_view kFakeAIModelsPath = "/v1/models";

struct FakeAIOptions {
  std::string addr = "127.0.0.1:0";
  // The key both APIs accept.
  std::string api_key = "fake-ai-key";
  // Refuse (400) a request whose tools are not strict: each tool's schema must be an object
  // that requires every property it lists and sets "additionalProperties": false, the shape
  // the providers' strict tool use accepts.
  bool strict_tools = false;
};

// Why the tools of a request body (Messages "input_schema" or Chat "function.parameters") are
// not strict; empty when they are or when the body offers none.
std::string StrictToolFault(std::string_view body);

class FakeAI {
 public:
  static base::Result<std::unique_ptr<FakeAI>> Start(FakeAIOptions options = {});
  FakeAI(const FakeAI&) = delete;
  FakeAI& operator=(const FakeAI&) = delete;

  // "http://127.0.0.1:41234": the base URL to give a provider.
  std::string URL() const;
  const std::string& APIKey() const { return options_.api_key; }

  // Standing answers of POST "/v1/messages" and POST "/v1/chat/completions" for requests that
  // carry the right key.
  void AnswerMessages(Answer answer);
  void AnswerChat(Answer answer);

  // One-shot faults and holds on the paths above, and the record of requests.
  ScriptedServer& Server() { return *server_; }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }

 private:
  explicit FakeAI(FakeAIOptions options) : options_(std::move(options)) {}
  net::Response serveMessages(const net::Request& req);
  net::Response serveChat(const net::Request& req);

  FakeAIOptions options_;
  std::unique_ptr<ScriptedServer> server_;
  mutable std::mutex mu_;  // guards the two standing answers
  Answer messages_;
  Answer chat_;
};

// ---- Anthropic Messages bodies ----

struct FakeAIBlock {
  std::string type;        // "text" or "tool_use"
  std::string text;        // text blocks
  std::string id;          // tool_use blocks
  std::string name;        // tool_use blocks
  std::string input_json;  // tool_use blocks: the input object, written verbatim
};
FakeAIBlock FakeAITextBlock(std::string text);
FakeAIBlock FakeAIToolUseBlock(std::string id, std::string name, std::string input_json);

// A Messages answer with these blocks, model, stop reason and token counts.
std::string AnthropicMessageBody(const std::vector<FakeAIBlock>& blocks,
                                 std::string_view model = "claude-sonnet-4-20250514",
                                 std::string_view stop_reason = "end_turn", int input_tokens = 12,
                                 int output_tokens = 7);
// {"type":"error","error":{"type":...,"message":...}}
std::string AnthropicErrorBody(std::string_view type, std::string_view message);

// One content_block_delta of a Messages event stream: a text piece, or else a piece of the
// forced tool's input JSON.
struct FakeAIStreamPiece {
  std::string text;
  std::string partial_json;
};
// A Messages event stream: message_start (model, input tokens), one content block of the
// pieces, message_delta (stop reason, output tokens), message_stop.
std::string AnthropicStreamBody(const std::vector<FakeAIStreamPiece>& pieces,
                                std::string_view model = "claude-sonnet-4-20250514",
                                std::string_view stop_reason = "end_turn", int input_tokens = 12,
                                int output_tokens = 7);

// ---- OpenAI Chat Completions bodies ----

struct FakeAIToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON carried as a text
};

struct FakeAIChatAnswer {
  std::string content;
  std::string reasoning_content;  // written only when not empty
  std::vector<FakeAIToolCall> tool_calls;
  std::string model = "gpt-4o";
  std::string finish_reason = "stop";
  int prompt_tokens = 20;
  int completion_tokens = 9;
  int cached_tokens = -1;  // below 0: no "prompt_tokens_details"
  bool no_choices = false;
};
std::string OpenAIChatBody(const FakeAIChatAnswer& answer);
// {"error":{"message":...,"type":...,"code":null}}
std::string OpenAIErrorBody(std::string_view message, std::string_view type);

// One tool-call fragment of a stream chunk; empty fields are left out.
struct FakeAIToolFragment {
  int index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};
struct FakeAIChunk {
  std::string id = "chatcmpl-fake";
  std::string model;
  std::string content;
  std::string reasoning_content;
  std::vector<FakeAIToolFragment> tool_calls;
  std::string finish_reason;
  int prompt_tokens = -1;  // at or above 0: the chunk carries "usage"
  int completion_tokens = 0;
  int cached_tokens = -1;
};
// The chunks as an event stream: "data: <chunk>\n\n" each, then "data: [DONE]\n\n".
std::string OpenAIStreamBody(const std::vector<FakeAIChunk>& chunks);
// An event-stream answer (text/event-stream) with that body.
Answer EventStream(std::string body);

}  // namespace zelvor::testing
