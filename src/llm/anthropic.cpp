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
  std::optional<anthropicToolChoice> ToolChoice;
};
constexpr auto JsonFields(json::Tag<anthropicRequest>) {
  using R = anthropicRequest;
  return std::make_tuple(json::Field("model", &R::Model), json::Field("max_tokens", &R::MaxTokens),
                         json::Field("temperature", &R::Temperature, json::kOmitEmpty),
                         json::Field("system", &R::System, json::kOmitEmpty),
                         json::Field("messages", &R::Messages),
                         json::Field("tools", &R::Tools, json::kOmitEmpty),
                         json::Field("tool_choice", &R::ToolChoice, json::kOmitEmpty));
}

struct anthropicBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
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

AnthropicProvider NewAnthropicProvider(std::string api_key, std::vector<AnthropicOption> options) {
  AnthropicProvider p;
  p.apiKey_ = std::move(api_key);
  p.baseURL_ = std::string(kAnthropicBaseURL);
  p.model_ = "claude-sonnet-4-20250514";
  p.httpClient_ = DefaultHTTPClient();
  for (const auto& opt : options) {
    if (opt) opt(p);
  }
  return p;
}

AnthropicOption WithAnthropicHTTPClient(net::Client client) {
  return [client = std::move(client)](AnthropicProvider& p) { p.httpClient_ = client; };
}
AnthropicOption WithAnthropicModel(std::string model) {
  return [model = std::move(model)](AnthropicProvider& p) { p.model_ = model; };
}
AnthropicOption WithAnthropicBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](AnthropicProvider& p) { p.baseURL_ = base_url; };
}

base::Result<Response> AnthropicProvider::Complete(const base::Context& ctx,
                                                   const Request& req) const {
  const base::Time start = timeutil::Now();

  anthropicRequest body{
      .Model = req.Model.empty() ? model_ : req.Model,
      .MaxTokens = req.MaxTokens == 0 ? kDefaultMaxTokens : req.MaxTokens,
      .Temperature = req.Temperature,
  };
  for (const Message& m : req.Messages) {
    // The Messages API takes the system prompt apart from the turns; of several, the last wins.
    if (m.Role == "system") {
      body.System = m.Content;
    } else {
      body.Messages.push_back(m);
    }
  }
  body.Tools = req.Tools;
  if (!body.Tools.empty()) body.ToolChoice = anthropicToolChoice{.Type = "any"};

  auto encoded = json::Marshal(body);
  if (!encoded)
    return base::Unexpected(base::Errorf("failed to marshal request: %w", encoded.error()));

  net::Request hreq;
  hreq.method = "POST";
  hreq.url = baseURL_ + "/v1/messages";
  if (auto u = net::Url::Parse(hreq.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  hreq.headers.Set("Content-Type", "application/json");
  hreq.headers.Set("x-api-key", apiKey_);
  hreq.headers.Set("anthropic-version", kAnthropicVersion);
  hreq.body = std::move(*encoded);

  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) return base::Unexpected(base::Errorf("HTTP request failed: %w", resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(detail::APIError("anthropic", *resp, apiKey_));
  }

  auto decoded = json::Unmarshal<anthropicResponse>(resp->body);
  if (!decoded) {
    return base::Unexpected(base::Errorf("failed to parse response: %w", decoded.error()));
  }

  Response out;
  bool found = false;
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
  if (apiKey_.empty()) return base::Unexpected(base::NewError("anthropic API key not configured"));
  net::Request hreq;
  hreq.method = "GET";
  hreq.url = baseURL_ + "/v1/messages";
  if (auto u = net::Url::Parse(hreq.url); !u) return base::Unexpected(u.error());
  hreq.headers.Set("x-api-key", apiKey_);
  hreq.headers.Set("anthropic-version", kAnthropicVersion);
  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) {
    return base::Unexpected(base::Errorf("anthropic health check failed: %w", resp.error()));
  }
  if (resp->status == 200 || resp->status == 405) return {};
  return base::Unexpected(base::Errorf("anthropic health check returned %d", resp->status));
}

std::vector<std::string> AnthropicProvider::Models() const {
  return {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-haiku-4-5-20251001"};
}

std::vector<llm::Pricing> AnthropicProvider::Pricing() const {
  return {
      {.Model = "claude-sonnet-4-20250514", .InputPer1M = 3.0, .OutputPer1M = 15.0},
      {.Model = "claude-opus-4-20250514", .InputPer1M = 15.0, .OutputPer1M = 75.0},
      {.Model = "claude-haiku-4-5-20251001", .InputPer1M = 0.8, .OutputPer1M = 4.0},
  };
}

}  // namespace zelvor::llm
