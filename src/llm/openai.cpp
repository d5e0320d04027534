#include "llm/openai.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {

namespace {

// The longest event-stream line read; a longer one fails the fold rather than growing
// without bound.
constexpr std::size_t kMaxSSELine = 1 << 20;

struct openaiFunctionDef {
  std::string Name;
  std::string Description;
  json::RawMessage Parameters;
};
constexpr auto JsonFields(json::Tag<openaiFunctionDef>) {
  using F = openaiFunctionDef;
  return std::make_tuple(json::Field("name", &F::Name), json::Field("description", &F::Description),
                         json::Field("parameters", &F::Parameters));
}

struct openaiToolDef {
  std::string Type;
  openaiFunctionDef Function;
};
constexpr auto JsonFields(json::Tag<openaiToolDef>) {
  return std::make_tuple(json::Field("type", &openaiToolDef::Type),
                         json::Field("function", &openaiToolDef::Function));
}

struct openaiRequest {
  std::string Model;
  std::vector<Message> Messages;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<openaiToolDef> Tools;
  std::string ToolChoice;
};
constexpr auto JsonFields(json::Tag<openaiRequest>) {
  using R = openaiRequest;
  return std::make_tuple(json::Field("model", &R::Model), json::Field("messages", &R::Messages),
                         json::Field("max_tokens", &R::MaxTokens),
                         json::Field("temperature", &R::Temperature, json::kOmitEmpty),
                         json::Field("tools", &R::Tools, json::kOmitEmpty),
                         json::Field("tool_choice", &R::ToolChoice, json::kOmitEmpty));
}

struct openaiFunctionCall {
  std::string Name;
  std::string Arguments;  // JSON carried as a text
};
constexpr auto JsonFields(json::Tag<openaiFunctionCall>) {
  return std::make_tuple(json::Field("name", &openaiFunctionCall::Name),
                         json::Field("arguments", &openaiFunctionCall::Arguments));
}

struct openaiToolCall {
  int Index = 0;  // stream fragments only
  std::string ID;
  std::string Type;
  openaiFunctionCall Function;
};
constexpr auto JsonFields(json::Tag<openaiToolCall>) {
  using T = openaiToolCall;
  return std::make_tuple(json::Field("index", &T::Index, json::kOmitEmpty),
                         json::Field("id", &T::ID), json::Field("type", &T::Type),
                         json::Field("function", &T::Function));
}

struct openaiMessage {
  std::string Role;
  std::string Content;
  std::string ReasoningContent;
  std::vector<openaiToolCall> ToolCalls;
};
constexpr auto JsonFields(json::Tag<openaiMessage>) {
  using M = openaiMessage;
  return std::make_tuple(json::Field("role", &M::Role), json::Field("content", &M::Content),
                         json::Field("reasoning_content", &M::ReasoningContent),
                         json::Field("tool_calls", &M::ToolCalls));
}

struct openaiChoice {
  int Index = 0;
  openaiMessage Message;  // "message" in an answer
  openaiMessage Delta;    // "delta" in a stream chunk
  std::string FinishReason;
};
constexpr auto JsonFields(json::Tag<openaiChoice>) {
  using C = openaiChoice;
  return std::make_tuple(json::Field("index", &C::Index), json::Field("message", &C::Message),
                         json::Field("delta", &C::Delta),
                         json::Field("finish_reason", &C::FinishReason));
}

struct openaiTokenDetails {
  int CachedTokens = 0;
};
constexpr auto JsonFields(json::Tag<openaiTokenDetails>) {
  return std::make_tuple(json::Field("cached_tokens", &openaiTokenDetails::CachedTokens));
}

struct openaiUsage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  std::optional<openaiTokenDetails> PromptTokensDetails;
};
constexpr auto JsonFields(json::Tag<openaiUsage>) {
  using U = openaiUsage;
  return std::make_tuple(json::Field("prompt_tokens", &U::PromptTokens),
                         json::Field("completion_tokens", &U::CompletionTokens),
                         json::Field("total_tokens", &U::TotalTokens),
                         json::Field("prompt_tokens_details", &U::PromptTokensDetails));
}

// A whole answer, and also one stream chunk (which carries "delta" in place of "message").
struct openaiResponse {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
  std::string Model;
  std::vector<openaiChoice> Choices;
  std::optional<openaiUsage> Usage;
};
constexpr auto JsonFields(json::Tag<openaiResponse>) {
  using R = openaiResponse;
  return std::make_tuple(json::Field("id", &R::ID), json::Field("object", &R::Object),
                         json::Field("created", &R::Created), json::Field("model", &R::Model),
                         json::Field("choices", &R::Choices), json::Field("usage", &R::Usage));
}

// Splits body into lines ending at a line feed, a carriage return before it dropped. Fails
// like a line scanner whose buffer is full when one line is longer than kMaxSSELine.
base::Result<std::vector<std::string_view>> sseLines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.size() > kMaxSSELine) {
      return base::Unexpected(base::NewError("bufio.Scanner: token too long"));
    }
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Folds an event-stream answer into one ordinary answer with exactly one choice.
base::Result<openaiResponse> parseSSEBody(std::string_view body) {
  auto lines = sseLines(body);
  if (!lines) return base::Unexpected(base::Errorf("SSE scan: %w", lines.error()));

  openaiResponse out;
  std::optional<openaiUsage> usage;
  std::string content, reasoning, finish, toolID, toolName, toolArgs;
  for (std::string_view line : *lines) {
    if (!line.starts_with("data:")) continue;
    std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto chunk = json::Unmarshal<openaiResponse>(payload);
    if (!chunk) continue;  // a keep-alive or vendor event that is not a chunk
    if (!chunk->ID.empty()) out.ID = chunk->ID;
    if (!chunk->Model.empty()) out.Model = chunk->Model;
    if (chunk->Usage) {
      openaiUsage u = *chunk->Usage;
      u.TotalTokens = u.PromptTokens + u.CompletionTokens;
      const int cached = u.PromptTokensDetails ? u.PromptTokensDetails->CachedTokens : 0;
      u.PromptTokensDetails.reset();
      if (cached > 0) u.PromptTokensDetails = openaiTokenDetails{.CachedTokens = cached};
      usage = u;
    }
    for (const openaiChoice& c : chunk->Choices) {
      content += c.Delta.Content;
      reasoning += c.Delta.ReasoningContent;
      if (!c.FinishReason.empty()) finish = c.FinishReason;
      for (const openaiToolCall& tc : c.Delta.ToolCalls) {
        // Fragments of every index go into one call: the reviews force exactly one tool.
        if (toolID.empty()) toolID = tc.ID;
        if (toolName.empty()) toolName = tc.Function.Name;
        toolArgs += tc.Function.Arguments;
      }
    }
  }
  out.Usage = usage;
  openaiChoice choice;
  choice.Message.Role = "assistant";
  choice.Message.Content = std::move(content);
  choice.Message.ReasoningContent = std::move(reasoning);
  choice.FinishReason = std::move(finish);
  if (!toolName.empty() && !toolArgs.empty()) {
    choice.Message.ToolCalls.push_back(
        openaiToolCall{.ID = toolID.empty() ? "sse_tool_call" : toolID,
                       .Type = "function",
                       .Function = {.Name = toolName, .Arguments = toolArgs}});
  }
  out.Choices.push_back(std::move(choice));
  return out;
}

}  // namespace

bool IsSSEBody(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  body.remove_prefix(first);
  return body.size() >= 5 && body.starts_with("data:");
}

OpenAIProvider NewOpenAIProvider(std::string api_key, std::vector<OpenAIOption> options) {
  OpenAIProvider p;
  p.apiKey_ = std::move(api_key);
  p.baseURL_ = std::string(kOpenAIBaseURL);
  p.model_ = "gpt-4o";
  p.name_ = "openai";
  p.pricing_ = {
      {.Model = "gpt-4o", .InputPer1M = 2.5, .OutputPer1M = 10.0},
      {.Model = "gpt-4o-mini", .InputPer1M = 0.15, .OutputPer1M = 0.6},
  };
  p.models_ = {"gpt-4o", "gpt-4o-mini"};
  p.httpClient_ = DefaultHTTPClient();
  for (const auto& opt : options) {
    if (opt) opt(p);
  }
  return p;
}

OpenAIProvider NewOpenAICompatProvider(std::string name, std::string api_key, std::string base_url,
                                       std::string default_model, std::vector<llm::Pricing> pricing,
                                       std::vector<OpenAIOption> options) {
  OpenAIProvider p;
  for (const llm::Pricing& row : pricing) p.models_.push_back(row.Model);
  if (!default_model.empty() &&
      std::find(p.models_.begin(), p.models_.end(), default_model) == p.models_.end()) {
    p.models_.insert(p.models_.begin(), default_model);
  }
  p.apiKey_ = std::move(api_key);
  p.baseURL_ = std::move(base_url);
  p.model_ = std::move(default_model);
  p.name_ = std::move(name);
  p.pricing_ = std::move(pricing);
  p.httpClient_ = DefaultHTTPClient();
  for (const auto& opt : options) {
    if (opt) opt(p);
  }
  return p;
}

OpenAIOption WithOpenAIHTTPClient(net::Client client) {
  return [client = std::move(client)](OpenAIProvider& p) { p.httpClient_ = client; };
}
OpenAIOption WithOpenAIModel(std::string model) {
  return [model = std::move(model)](OpenAIProvider& p) { p.model_ = model; };
}
OpenAIOption WithOpenAIBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](OpenAIProvider& p) { p.baseURL_ = base_url; };
}

base::Result<Response> OpenAIProvider::Complete(const base::Context& ctx,
                                                const Request& req) const {
  const base::Time start = timeutil::Now();

  openaiRequest body{
      .Model = req.Model.empty() ? model_ : req.Model,
      .Messages = req.Messages,
      .MaxTokens = req.MaxTokens == 0 ? kDefaultMaxTokens : req.MaxTokens,
      .Temperature = req.Temperature,
  };
  for (const Tool& t : req.Tools) {
    body.Tools.push_back(openaiToolDef{
        .Type = "function",
        .Function = {.Name = t.Name, .Description = t.Description, .Parameters = t.InputSchema}});
  }
  if (!body.Tools.empty()) body.ToolChoice = "required";

  auto encoded = json::Marshal(body);
  if (!encoded) {
    return base::Unexpected(base::Errorf("failed to marshal request: %w", encoded.error()));
  }

  net::Request hreq;
  hreq.method = "POST";
  hreq.url = baseURL_ + "/v1/chat/completions";
  if (auto u = net::Url::Parse(hreq.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  hreq.headers.Set("Content-Type", "application/json");
  hreq.headers.Set("Authorization", "Bearer " + apiKey_);
  hreq.body = std::move(*encoded);

  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) return base::Unexpected(base::Errorf("HTTP request failed: %w", resp.error()));
  if (resp->status != 200) return base::Unexpected(detail::APIError(name_, *resp, apiKey_));

  openaiResponse answer;
  if (IsSSEBody(resp->body)) {
    auto folded = parseSSEBody(resp->body);
    if (!folded) {
      return base::Unexpected(base::Errorf("failed to parse SSE response: %w", folded.error()));
    }
    answer = std::move(*folded);
  } else {
    auto decoded = json::Unmarshal<openaiResponse>(resp->body);
    if (!decoded) {
      return base::Unexpected(base::Errorf("failed to parse response: %w", decoded.error()));
    }
    answer = std::move(*decoded);
  }

  if (answer.Choices.empty()) {
    return base::Unexpected(base::Errorf("empty response from %s", name_));
  }
  const openaiChoice& first = answer.Choices.front();
  Response out;
  out.Content = first.Message.Content;
  if (out.Content.empty()) out.Content = first.Message.ReasoningContent;
  if (!first.Message.ToolCalls.empty()) {
    out.Content = first.Message.ToolCalls.front().Function.Arguments;
    for (const openaiToolCall& tc : first.Message.ToolCalls) {
      out.ToolCalls.push_back(ToolCall{.ID = tc.ID,
                                       .Name = tc.Function.Name,
                                       .Arguments = json::RawMessage(tc.Function.Arguments)});
    }
  }
  if (out.Content.empty()) {
    return base::Unexpected(base::Errorf("empty content from %s", name_));
  }
  out.Model = answer.Model;
  out.Provider = name_;
  if (answer.Usage) {
    out.InputTokens = answer.Usage->PromptTokens;
    out.OutputTokens = answer.Usage->CompletionTokens;
    if (answer.Usage->PromptTokensDetails) {
      out.CachedTokens = answer.Usage->PromptTokensDetails->CachedTokens;
    }
  }
  out.DurationMs = detail::MillisSince(start);
  out.FinishReason = first.FinishReason;
  return out;
}

base::Result<void> OpenAIProvider::Health(const base::Context& ctx) const {
  if (apiKey_.empty()) {
    return base::Unexpected(base::Errorf("%s API key not configured", name_));
  }
  net::Request hreq;
  hreq.method = "GET";
  hreq.url = baseURL_ + "/v1/models";
  if (auto u = net::Url::Parse(hreq.url); !u) return base::Unexpected(u.error());
  hreq.headers.Set("Authorization", "Bearer " + apiKey_);
  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) {
    return base::Unexpected(base::Errorf("%s health check failed: %w", name_, resp.error()));
  }
  if (resp->status == 200) return {};
  return base::Unexpected(base::Errorf("%s health check returned %d", name_, resp->status));
}

}  // namespace zelvor::llm
