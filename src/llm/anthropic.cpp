/*
 * Turns a provider-neutral Request into a JSON body for the Messages API and reads the answer back
 * into a Response. The structs at the top mirror the wire format, and their JsonFields overloads
 * bind each member to its JSON key. Complete and CompleteStream share encodeBody, post and the
 * same URL, and differ in how they read the answer: one decodes a single JSON document, the other
 * walks event lines and passes the pieces to a channel. Both treat an answer with neither text nor
 * tool input as a failure.
 */
#include "llm/anthropic.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {

namespace {

struct anthropicToolChoice {
  std::string Type;
};
constexpr auto JsonFields(json::Tag<anthropicToolChoice>) {
  return std::make_tuple(json::Field("type", &anthropicToolChoice::Type));
}

struct anthropicRequest {
  std::string Model;
  int MaxTokens = 0;
  double Temperature = 0;
  std::string System;
  std::vector<Message> Messages;
  std::vector<Tool> Tools;
  // Optional so that a request without tools carries no tool_choice key at all; encodeBody fills
  // it only when Tools is non-empty.
  std::optional<anthropicToolChoice> ToolChoice;
  bool Stream = false;
};
constexpr auto JsonFields(json::Tag<anthropicRequest>) {
  using R = anthropicRequest;
  // max_tokens has no kOmitEmpty because the API requires it on every request; encodeBody puts a
  // default in when the caller gave 0.
  return std::make_tuple(json::Field("model", &R::Model), json::Field("max_tokens", &R::MaxTokens),
                         json::Field("temperature", &R::Temperature, json::kOmitEmpty),
                         json::Field("system", &R::System, json::kOmitEmpty),
                         json::Field("messages", &R::Messages),
                         json::Field("tools", &R::Tools, json::kOmitEmpty),
                         json::Field("tool_choice", &R::ToolChoice, json::kOmitEmpty),
                         json::Field("stream", &R::Stream, json::kOmitEmpty));
}

// One element of the answer's content array. A single struct covers both kinds read here: a text
// block fills Text, while a tool_use block fills ID, Name and Input, so Type has to be checked
// before the other members are used.
struct anthropicBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  // Held as raw JSON because its shape depends on the tool's own schema; Complete passes it on
  // without interpreting it.
  json::RawMessage Input;
};
constexpr auto JsonFields(json::Tag<anthropicBlock>) {
  using B = anthropicBlock;
  return std::make_tuple(json::Field("type", &B::Type), json::Field("text", &B::Text),
                         json::Field("id", &B::ID), json::Field("name", &B::Name),
                         json::Field("input", &B::Input));
}

struct anthropicUsage {
  int InputTokens = 0;
  int OutputTokens = 0;
};
constexpr auto JsonFields(json::Tag<anthropicUsage>) {
  return std::make_tuple(json::Field("input_tokens", &anthropicUsage::InputTokens),
                         json::Field("output_tokens", &anthropicUsage::OutputTokens));
}

struct anthropicResponse {
  std::string ID;
  std::string Type;
  std::string Role;
  std::vector<anthropicBlock> Content;
  std::string Model;
  std::string StopReason;
  // Optional because the API sends null here unless a custom stop sequence ended the answer.
  std::optional<std::string> StopSequence;
  anthropicUsage Usage;
};
constexpr auto JsonFields(json::Tag<anthropicResponse>) {
  using R = anthropicResponse;
  return std::make_tuple(
      json::Field("id", &R::ID), json::Field("type", &R::Type), json::Field("role", &R::Role),
      json::Field("content", &R::Content), json::Field("model", &R::Model),
      json::Field("stop_reason", &R::StopReason), json::Field("stop_sequence", &R::StopSequence),
      json::Field("usage", &R::Usage));
}

}  // namespace

// The model given here is the fallback that encodeBody uses when a request names none. It should
// stay in the lists of Models and Pricing.
AnthropicProvider::AnthropicProvider(std::string api_key)
    : ProviderCore(std::move(api_key), std::string(kAnthropicBaseURL), "claude-sonnet-4-20250514") {
}

// Defaults are set by the constructor first and the options run on that object afterwards, so an
// option replaces a default. The constructor is private, which is why this function is a friend of
// the class.
AnthropicProvider NewAnthropicProvider(std::string api_key, std::vector<AnthropicOption> options) {
  return AnthropicProvider::applied(AnthropicProvider(std::move(api_key)), options);
}

AnthropicOption WithAnthropicHTTPClient(net::Client client) {
  return ProviderCore::HTTPClientOption<AnthropicProvider>(std::move(client));
}
AnthropicOption WithAnthropicModel(std::string model) {
  return ProviderCore::ModelOption<AnthropicProvider>(std::move(model));
}
AnthropicOption WithAnthropicBaseURL(std::string base_url) {
  return ProviderCore::BaseURLOption<AnthropicProvider>(std::move(base_url));
}

// The version header is required by the API along with the key, and it fixes the request and
// answer shapes that the structs above rely on.
void AnthropicProvider::authorize(net::Headers& headers) const {
  headers.Set("x-api-key", apiKey_);
  headers.Set("anthropic-version", kAnthropicVersion);
}

// Builds the body for both calls; only the stream flag differs. A request's own model and token
// limit come first, and an empty model or a limit of 0 falls back to the provider's values.
base::Result<std::string> AnthropicProvider::encodeBody(const Request& req, bool stream) const {
  anthropicRequest body{
      .Model = req.Model.empty() ? model_ : req.Model,
      .MaxTokens = req.MaxTokens == 0 ? kDefaultMaxTokens : req.MaxTokens,
      .Temperature = req.Temperature,
      .Stream = stream,
  };
  for (const Message& m : req.Messages) {
    // The Messages API takes the system prompt apart from the turns; of several, the last wins.
    if (m.Role == "system") {
      body.System = m.Content;
    } else {
      // Other roles keep their relative order, which matters because the API reads the list as the
      // conversation's turns.
      body.Messages.push_back(m);
    }
  }
  body.Tools = req.Tools;
  // "any" obliges the model to call one of the offered tools but leaves the choice to it. The API
  // refuses a tool_choice without tools, hence the check.
  if (!body.Tools.empty()) body.ToolChoice = anthropicToolChoice{.Type = "any"};
  return encoded(body);
}

base::Result<Response> AnthropicProvider::Complete(const base::Context& ctx,
                                                   const Request& req) const {
  // Taken before encoding, so DurationMs covers encoding, the round trip and decoding.
  const base::Time start = timeutil::Now();

  auto body = encodeBody(req, /*stream=*/false);
  if (!body) return base::Unexpected(body.error());
  auto resp = post(ctx, MessagesURL(), std::move(*body), /*stream=*/false);
  if (!resp) return base::Unexpected(resp.error());

  auto decoded = json::Unmarshal<anthropicResponse>(resp->body);
  if (!decoded) {
    return base::Unexpected(base::Errorf("failed to parse response: %w", decoded.error()));
  }

  Response out;
  bool found = false;
  // One pass does two jobs: the first block with a usable body becomes Content, and each tool_use
  // block is also collected as a tool call. For example, a tool_use block with input {"a":1}
  // followed by the text "ok" gives the content {"a":1} and one tool call.
  for (const anthropicBlock& b : decoded->Content) {
    if (!found && b.Type == "tool_use" && !b.Input.IsEmpty()) {
      out.Content = b.Input.Text();
      found = true;
    } else if (!found && b.Type == "text" && !b.Text.empty()) {
      out.Content = b.Text;
      found = true;
    }
    if (b.Type == "tool_use") {
      out.ToolCalls.push_back(ToolCall{.ID = b.ID, .Name = b.Name, .Arguments = b.Input});
    }
  }
  // A tool_use block with empty input does not count as an answer, so an answer holding nothing
  // else fails here although a tool call was collected.
  if (!found) return base::Unexpected(base::NewError("empty response from anthropic"));

  out.Model = decoded->Model;
  out.Provider = "anthropic";
  out.InputTokens = decoded->Usage.InputTokens;
  out.OutputTokens = decoded->Usage.OutputTokens;
  out.DurationMs = detail::MillisSince(start);
  out.FinishReason = decoded->StopReason;
  return out;
}

base::Result<void> AnthropicProvider::Health(const base::Context& ctx) const {
  // The messages route answers a GET with 405 once the key is taken.
  return checkHealth(ctx, MessagesURL(), {200, 405});
}

std::vector<std::string> AnthropicProvider::Models() const {
  return {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-haiku-4-5-20251001"};
}

// Rates are per million tokens: 2,000,000 input tokens at 3.0 come to 6.0. The model names must
// match those in Models exactly for a lookup by name to work.
std::vector<llm::Pricing> AnthropicProvider::Pricing() const {
  return {
      {.Model = "claude-sonnet-4-20250514", .InputPer1M = 3.0, .OutputPer1M = 15.0},
      {.Model = "claude-opus-4-20250514", .InputPer1M = 15.0, .OutputPer1M = 75.0},
      {.Model = "claude-haiku-4-5-20251001", .InputPer1M = 0.8, .OutputPer1M = 4.0},
  };
}

}  // namespace zelvor::llm

namespace zelvor::llm {

// Works in three stages: send the request, fold the event lines into local accumulators while
// forwarding each piece, then check the result and announce the end. Failures before or after the
// loop go through FailStream, whereas a failed Send returns its own error directly.
base::Result<Response> AnthropicProvider::CompleteStream(const base::Context& ctx,
                                                         const Request& req,
                                                         DeltaChannel& out) const {
  const base::Time start = timeutil::Now();
  auto body = encodeBody(req, /*stream=*/true);
  if (!body) return FailStream(out, body.error());
  auto resp = post(ctx, MessagesURL(), std::move(*body), /*stream=*/true);
  if (!resp) return FailStream(out, resp.error());

  auto lines = detail::SSELines(resp->body);
  if (!lines) return FailStream(out, base::Errorf("SSE scan: %w", lines.error()));

  std::string text, toolInput, model, stopReason;
  int inputTokens = 0, outputTokens = 0;
  // These three helpers make event reading tolerant: a missing key or a value of the wrong kind
  // gives "" or 0 instead of an error.
  auto str = [](const json::Value* v) -> std::string {
    if (v == nullptr) return "";
    auto s = v->AsString();
    return s ? *s : "";
  };
  auto num = [](const json::Value* v) -> int {
    if (v == nullptr) return 0;
    auto n = v->AsInt64();
    return n ? static_cast<int>(*n) : 0;
  };
  // Passes null through, so nested lookups can be chained. If "message" is absent, the lookups of
  // "usage" and "input_tokens" both yield null and num turns that into 0.
  auto at = [](const json::Value* v, std::string_view key) -> const json::Value* {
    return v == nullptr ? nullptr : v->Get(key);
  };
  for (std::string_view line : *lines) {
    // Event streams also hold "event:" lines and blank separators. They can be skipped because
    // each data payload repeats its event type in its "type" key.
    if (!line.starts_with("data: ")) continue;
    const std::string_view payload = line.substr(6);
    if (payload.empty() || payload == "[DONE]") continue;
    auto event = json::Parse(payload);
    // A payload that is not a JSON object is passed over, so one odd line does not end the stream.
    if (!event || !event->IsObject()) continue;
    const std::string type = str(event->Get("type"));
    // The model and the input token count arrive in this opening event; the stop reason and output
    // count follow in message_delta.
    if (type == "message_start") {
      const json::Value* message = event->Get("message");
      model = str(at(message, "model"));
      inputTokens = num(at(at(message, "usage"), "input_tokens"));
    } else if (type == "content_block_delta") {
      const json::Value* delta = event->Get("delta");
      const std::string kind = str(at(delta, "type"));
      if (kind == "text_delta") {
        const std::string piece = str(at(delta, "text"));
        text += piece;
        if (auto sent = out.Send(ctx, StreamDelta{.ContentDelta = piece}); !sent) {
          return base::Unexpected(sent.error());
        }
      } else if (kind == "input_json_delta") {
        const std::string piece = str(at(delta, "partial_json"));
        // A fragment is usually not valid JSON by itself: {"a and ":1} only parse once joined as
        // {"a":1}. Order of arrival must therefore be kept.
        toolInput += piece;
        if (auto sent = out.Send(ctx, StreamDelta{.ToolUseDelta = piece}); !sent) {
          return base::Unexpected(sent.error());
        }
      }
    } else if (type == "message_delta") {
      if (std::string r = str(at(event->Get("delta"), "stop_reason")); !r.empty()) stopReason = r;
      if (const json::Value* usage = event->Get("usage")) {
        // Assigned, not added, because the API reports a running total: counts of 12 and then 40
        // mean 40 output tokens, not 52.
        outputTokens = num(usage->Get("output_tokens"));
      }
    }
  }

  // Tool input outranks text, so any words the model wrote before calling the tool do not end up
  // in the structured answer.
  std::string content = toolInput.empty() ? text : toolInput;
  if (content.empty()) {
    return FailStream(out, base::NewError("empty response from anthropic stream"));
  }
  // Sent only after the emptiness check, so a reader that sees Finished knows the stream produced
  // an answer.
  if (auto sent = out.Send(ctx, StreamDelta{.Finished = true}); !sent) {
    return base::Unexpected(sent.error());
  }
  return Response{.Content = std::move(content),
                  .Model = std::move(model),
                  .Provider = "anthropic",
                  .InputTokens = inputTokens,
                  .OutputTokens = outputTokens,
                  .DurationMs = detail::MillisSince(start),
                  .FinishReason = std::move(stopReason)};
}

}  // namespace zelvor::llm
