/*
 * Speaks the chat completions format, for OpenAI itself and for other services that accept the
 * same requests under their own base URL. A Request is wrapped into the wire structs, posted, and
 * the answer is read according to what the body looks like, not what was asked for: both calls
 * accept either a plain JSON document or an event stream. Complete folds a stream into an ordinary
 * answer first, so one piece of code builds its Response. CompleteStream reads the chunks itself,
 * because it must forward pieces as it goes. In both, tool arguments take precedence over text as
 * the answer's content.
 */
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

struct openaiFunctionDef {
  std::string Name;
  std::string Description;
  // The tool's JSON Schema, placed in the body as a nested object instead of a quoted string.
  json::RawMessage Parameters;
};
constexpr auto JsonFields(json::Tag<openaiFunctionDef>) {
  using F = openaiFunctionDef;
  return std::make_tuple(json::Field("name", &F::Name), json::Field("description", &F::Description),
                         json::Field("parameters", &F::Parameters));
}

// The API nests each function under a typed wrapper; encodeBody sets Type to "function" for every
// tool.
struct openaiToolDef {
  std::string Type;
  openaiFunctionDef Function;
};
constexpr auto JsonFields(json::Tag<openaiToolDef>) {
  return std::make_tuple(json::Field("type", &openaiToolDef::Type),
                         json::Field("function", &openaiToolDef::Function));
}

struct openaiStreamOptions {
  bool IncludeUsage = false;
};
constexpr auto JsonFields(json::Tag<openaiStreamOptions>) {
  return std::make_tuple(json::Field("include_usage", &openaiStreamOptions::IncludeUsage));
}

// The request body. System messages stay inside Messages here, since this API takes them as
// ordinary turns.
struct openaiRequest {
  std::string Model;
  std::vector<Message> Messages;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<openaiToolDef> Tools;
  std::string ToolChoice;
  bool Stream = false;
  // Set only for streaming; the API rejects stream_options on a request that does not stream.
  std::optional<openaiStreamOptions> StreamOptions;
};
constexpr auto JsonFields(json::Tag<openaiRequest>) {
  using R = openaiRequest;
  return std::make_tuple(json::Field("model", &R::Model), json::Field("messages", &R::Messages),
                         json::Field("max_tokens", &R::MaxTokens),
                         json::Field("temperature", &R::Temperature, json::kOmitEmpty),
                         json::Field("tools", &R::Tools, json::kOmitEmpty),
                         json::Field("tool_choice", &R::ToolChoice, json::kOmitEmpty),
                         json::Field("stream", &R::Stream, json::kOmitEmpty),
                         json::Field("stream_options", &R::StreamOptions, json::kOmitEmpty));
}

struct openaiFunctionCall {
  std::string Name;
  // Unlike Anthropic's tool input, which is a JSON object, this is a string that itself contains
  // JSON, so it can be cut anywhere between stream chunks.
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

// Used both for a complete message and for a stream delta, where most members are usually absent
// and stay empty.
struct openaiMessage {
  std::string Role;
  std::string Content;
  // An extension sent by some compatible services for reasoning models; it serves as a fallback
  // when Content is empty.
  std::string ReasoningContent;
  std::vector<openaiToolCall> ToolCalls;
};
constexpr auto JsonFields(json::Tag<openaiMessage>) {
  using M = openaiMessage;
  return std::make_tuple(json::Field("role", &M::Role), json::Field("content", &M::Content),
                         json::Field("reasoning_content", &M::ReasoningContent),
                         json::Field("tool_calls", &M::ToolCalls));
}

// Holds both forms so that one struct decodes whole answers and chunks; the member that the body
// does not mention stays empty.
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
  // Optional because not every service reports prompt caching.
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
  // Optional because in a stream most chunks carry no usage; absence must be told apart from
  // counts of zero.
  std::optional<openaiUsage> Usage;
};
constexpr auto JsonFields(json::Tag<openaiResponse>) {
  using R = openaiResponse;
  return std::make_tuple(json::Field("id", &R::ID), json::Field("object", &R::Object),
                         json::Field("created", &R::Created), json::Field("model", &R::Model),
                         json::Field("choices", &R::Choices), json::Field("usage", &R::Usage));
}

// Folds an event-stream answer into one ordinary answer with exactly one choice.
base::Result<openaiResponse> parseSSEBody(std::string_view body) {
  // Works on the complete body. Text and tool arguments are appended across chunks, while the id,
  // model, finish reason and usage keep the last value that was present.
  auto lines = detail::SSELines(body);
  if (!lines) return base::Unexpected(base::Errorf("SSE scan: %w", lines.error()));

  openaiResponse out;
  std::optional<openaiUsage> usage;
  std::string content, reasoning, finish, toolID, toolName, toolArgs;
  for (std::string_view line : *lines) {
    if (!line.starts_with("data:")) continue;
    // The space after the colon is optional in the event-stream format, so the prefix is matched
    // without it and the rest trimmed.
    std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto chunk = json::Unmarshal<openaiResponse>(payload);
    if (!chunk) continue;  // a keep-alive or vendor event that is not a chunk
    if (!chunk->ID.empty()) out.ID = chunk->ID;
    if (!chunk->Model.empty()) out.Model = chunk->Model;
    // Read outside the loop over choices because the closing usage chunk of an OpenAI stream has
    // an empty choices list.
    if (chunk->Usage) {
      openaiUsage u = *chunk->Usage;
      // The total is recomputed from its parts, so 100 prompt and 20 completion tokens give 120
      // whatever the chunk said.
      u.TotalTokens = u.PromptTokens + u.CompletionTokens;
      const int cached = u.PromptTokensDetails ? u.PromptTokensDetails->CachedTokens : 0;
      u.PromptTokensDetails.reset();
      // Details are kept only for a positive count, so zero cached tokens and no report look the
      // same to Complete.
      if (cached > 0) u.PromptTokensDetails = openaiTokenDetails{.CachedTokens = cached};
      usage = u;
    }
    for (const openaiChoice& c : chunk->Choices) {
      content += c.Delta.Content;
      reasoning += c.Delta.ReasoningContent;
      // Chunks before the last normally have no finish reason; the check also keeps a later empty
      // one from erasing it.
      if (!c.FinishReason.empty()) finish = c.FinishReason;
      for (const openaiToolCall& tc : c.Delta.ToolCalls) {
        // Fragments of every index go into one call: the reviews force exactly one tool.
        if (toolID.empty()) toolID = tc.ID;
        // The name comes whole in one fragment, so the first non-empty one is kept, while
        // arguments are appended: {"x" and :2} become {"x":2}.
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
  // Both a name and arguments are needed. Without this check an empty call would be added, and
  // Complete would replace the text with its empty arguments.
  if (!toolName.empty() && !toolArgs.empty()) {
    choice.Message.ToolCalls.push_back(
        openaiToolCall{.ID = toolID.empty() ? "sse_tool_call" : toolID,
                       .Type = "function",
                       .Function = {.Name = toolName, .Arguments = toolArgs}});
  }
  // A choice is added even if no chunk was usable, so Complete reports a stream without content
  // through its empty-content check, not the one for missing choices.
  out.Choices.push_back(std::move(choice));
  return out;
}

}  // namespace

// Decides by the body's first non-blank characters: a body of two newlines and then "data: {}"
// counts as a stream, while a JSON document starting with a brace does not. An empty or all-blank
// body gives false.
bool IsSSEBody(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  body.remove_prefix(first);
  return body.size() >= 5 && body.starts_with("data:");
}

namespace {

// Bases that presets of earlier versions stored and that the provider no longer serves the API
// under, with the base that replaced each.
constexpr std::pair<std::string_view, std::string_view> kMovedBases[] = {
    {"https://api.novita.ai/v3/openai", "https://api.novita.ai/openai"},
};

}  // namespace

// Resolves a path against the configured base, replacing a moved base on the way. baseURL_ itself
// is left unchanged; the replacement is looked up on each call.
std::string OpenAIProvider::apiURL(std::string_view versioned_path) const {
  std::string_view base = baseURL_;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The whole base must match, which is why trailing slashes are stripped first. The views point
  // at string literals, so the replacement stays valid after the loop.
  for (const auto& [was, is] : kMovedBases) {
    if (base == was) base = is;
  }
  return APIURL(base, versioned_path);
}

// Goes through apiURL, as Health does, so a moved base is replaced for chat and health requests
// alike.
std::string OpenAIProvider::ChatURL() const { return apiURL("/v1/chat/completions"); }

OpenAIProvider::OpenAIProvider(std::string name, std::string api_key, std::string base_url,
                               std::string model, std::vector<llm::Pricing> pricing,
                               std::vector<std::string> models)
    : ProviderCore(std::move(api_key), std::move(base_url), std::move(model)),
      name_(std::move(name)),
      pricing_(std::move(pricing)),
      models_(std::move(models)) {}

// Starts from OpenAI's own address, models and rates; options are applied last and so override the
// address or model.
OpenAIProvider NewOpenAIProvider(std::string api_key, std::vector<OpenAIOption> options) {
  return OpenAIProvider::applied(
      OpenAIProvider("openai", std::move(api_key), std::string(kOpenAIBaseURL), "gpt-4o",
                     {
                         {.Model = "gpt-4o", .InputPer1M = 2.5, .OutputPer1M = 10.0},
                         {.Model = "gpt-4o-mini", .InputPer1M = 0.15, .OutputPer1M = 0.6},
                     },
                     {"gpt-4o", "gpt-4o-mini"}),
      options);
}

// Derives the model list from the pricing rows, so callers state the names once. This must happen
// before pricing is moved into the provider below.
OpenAIProvider NewOpenAICompatProvider(std::string name, std::string api_key, std::string base_url,
                                       std::string default_model, std::vector<llm::Pricing> pricing,
                                       std::vector<OpenAIOption> options) {
  std::vector<std::string> models;
  for (const llm::Pricing& row : pricing) models.push_back(row.Model);
  // A default without a price row goes to the front: rows a and b with default c give c, a, b.
  // With default b the list stays a, b, and an empty default adds nothing.
  if (!default_model.empty() &&
      std::find(models.begin(), models.end(), default_model) == models.end()) {
    models.insert(models.begin(), default_model);
  }
  return OpenAIProvider::applied(
      OpenAIProvider(std::move(name), std::move(api_key), std::move(base_url),
                     std::move(default_model), std::move(pricing), std::move(models)),
      options);
}

OpenAIOption WithOpenAIHTTPClient(net::Client client) {
  return ProviderCore::HTTPClientOption<OpenAIProvider>(std::move(client));
}
OpenAIOption WithOpenAIModel(std::string model) {
  return ProviderCore::ModelOption<OpenAIProvider>(std::move(model));
}
OpenAIOption WithOpenAIBaseURL(std::string base_url) {
  return ProviderCore::BaseURLOption<OpenAIProvider>(std::move(base_url));
}

void OpenAIProvider::authorize(net::Headers& headers) const {
  headers.Set("Authorization", "Bearer " + apiKey_);
}

// Builds the body for both calls. An empty model or a token limit of 0 in the request falls back
// to the provider's own value.
base::Result<std::string> OpenAIProvider::encodeBody(const Request& req, bool stream) const {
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
  // "required" makes the model call some tool instead of answering in prose. It is tied to Tools
  // because the API refuses tool_choice without tools; left empty, the key is omitted.
  if (!body.Tools.empty()) body.ToolChoice = "required";
  if (stream) {
    body.Stream = true;
    // Without this option an OpenAI stream carries no token counts, and the Response of
    // CompleteStream would report zeros.
    body.StreamOptions = openaiStreamOptions{.IncludeUsage = true};
  }
  return encoded(body);
}

// Sends the request, brings either kind of body into one openaiResponse, then builds the Response
// from the first choice. Errors of encoding and posting are returned as they are; parse errors get
// a prefix telling which reading failed.
base::Result<Response> OpenAIProvider::Complete(const base::Context& ctx,
                                                const Request& req) const {
  const base::Time start = timeutil::Now();

  auto body = encodeBody(req, /*stream=*/false);
  if (!body) return base::Unexpected(body.error());
  auto resp = post(ctx, ChatURL(), std::move(*body), /*stream=*/false);
  if (!resp) return base::Unexpected(resp.error());

  openaiResponse answer;
  // Checked even though no stream was requested, because some compatible services send events
  // anyway, and those would fail as a JSON document.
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
  // Refers into answer, which must stay alive and unchanged until the Response is filled.
  const openaiChoice& first = answer.Choices.front();
  Response out;
  out.Content = first.Message.Content;
  // Reasoning stands in only when there is no content, so an ordinary answer is not mixed with it.
  if (out.Content.empty()) out.Content = first.Message.ReasoningContent;
  if (!first.Message.ToolCalls.empty()) {
    // The first call's arguments replace any text: content "checking" with arguments {"x":1} gives
    // {"x":1}. Further calls are still listed in ToolCalls.
    out.Content = first.Message.ToolCalls.front().Function.Arguments;
    for (const openaiToolCall& tc : first.Message.ToolCalls) {
      out.ToolCalls.push_back(ToolCall{.ID = tc.ID,
                                       .Name = tc.Function.Name,
                                       .Arguments = json::RawMessage(tc.Function.Arguments)});
    }
  }
  // Comes after the fallbacks, so it catches both a message with nothing in it and a first tool
  // call whose arguments are empty.
  if (out.Content.empty()) {
    return base::Unexpected(base::Errorf("empty content from %s", name_));
  }
  out.Model = answer.Model;
  out.Provider = name_;
  // Without a usage report the token counts keep their defaults and the answer still succeeds.
  // Cached tokens are a part of the prompt tokens, not an addition to them.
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

// Listing models needs the key but generates nothing. Only 200 passes, since this route answers a
// GET normally.
base::Result<void> OpenAIProvider::Health(const base::Context& ctx) const {
  return checkHealth(ctx, apiURL("/v1/models"), {200});
}

}  // namespace zelvor::llm

namespace zelvor::llm {

// Reads the body in either form into the same accumulators, so the checks and the Response at the
// end are shared. Tool calls are included in the result, unlike in Anthropic's streaming call.
base::Result<Response> OpenAIProvider::CompleteStream(const base::Context& ctx, const Request& req,
                                                      DeltaChannel& out) const {
  const base::Time start = timeutil::Now();
  auto body = encodeBody(req, /*stream=*/true);
  if (!body) return FailStream(out, body.error());
  auto resp = post(ctx, ChatURL(), std::move(*body), /*stream=*/true);
  if (!resp) return FailStream(out, resp.error());

  std::string content, toolName, toolArgs, model, finish;
  int inputTokens = 0, outputTokens = 0, cachedTokens = 0;
  // Replaces the counts instead of adding to them, so when several chunks report usage the last
  // one stands. A chunk without usage leaves the earlier counts alone.
  auto takeUsage = [&](const std::optional<openaiUsage>& usage) {
    if (!usage) return;
    inputTokens = usage->PromptTokens;
    outputTokens = usage->CompletionTokens;
    cachedTokens = usage->PromptTokensDetails ? usage->PromptTokensDetails->CachedTokens : 0;
  };
  // Hands a piece to the reader; a context that ends while waiting ends the call at once.
  auto send = [&](StreamDelta d) { return out.Send(ctx, std::move(d)); };
  // Used for stream fragments and for whole calls in a plain answer. Arguments of several calls
  // would be joined into one text, which suits requests that force a single tool.
  auto takeTool = [&](const openaiToolCall& tc) -> base::Result<void> {
    if (toolName.empty()) toolName = tc.Function.Name;
    // An opening fragment often brings the name with empty arguments; the name is kept, but
    // nothing is sent to the reader.
    if (tc.Function.Arguments.empty()) return {};
    toolArgs += tc.Function.Arguments;
    return send(StreamDelta{.ToolUseDelta = tc.Function.Arguments});
  };

  // A service may ignore the stream flag and answer with one JSON document, so the body is
  // examined here too.
  if (IsSSEBody(resp->body)) {
    auto lines = detail::SSELines(resp->body);
    if (!lines) return FailStream(out, base::Errorf("SSE scan: %w", lines.error()));
    for (std::string_view line : *lines) {
      if (!line.starts_with("data: ")) continue;
      const std::string_view payload = line.substr(6);
      if (payload.empty() || payload == "[DONE]") continue;
      auto chunk = json::Unmarshal<openaiResponse>(payload);
      if (!chunk) continue;
      // Taken before the choices, and independently of them, because the chunk with the usage may
      // have no choices.
      takeUsage(chunk->Usage);
      for (const openaiChoice& c : chunk->Choices) {
        if (!c.Delta.Content.empty()) {
          content += c.Delta.Content;
          if (auto sent = send(StreamDelta{.ContentDelta = c.Delta.Content}); !sent) {
            return base::Unexpected(sent.error());
          }
        }
        content += c.Delta.ReasoningContent;
        if (!c.FinishReason.empty()) finish = c.FinishReason;
        for (const openaiToolCall& tc : c.Delta.ToolCalls) {
          if (auto sent = takeTool(tc); !sent) return base::Unexpected(sent.error());
        }
      }
      if (!chunk->Model.empty()) model = chunk->Model;
    }
  } else {
    auto plain = json::Unmarshal<openaiResponse>(resp->body);
    if (!plain) {
      return FailStream(out, base::Errorf("failed to parse non-SSE response: %w", plain.error()));
    }
    model = plain->Model;
    takeUsage(plain->Usage);
    // A plain answer without choices is not an error yet; it leaves the content empty and fails at
    // the shared check below.
    if (!plain->Choices.empty()) {
      const openaiChoice& c = plain->Choices.front();
      finish = c.FinishReason;
      if (!c.Message.Content.empty()) {
        content += c.Message.Content;
        // The whole text goes out as a single delta, so a reader handles this case like a very
        // short stream.
        if (auto sent = send(StreamDelta{.ContentDelta = c.Message.Content}); !sent) {
          return base::Unexpected(sent.error());
        }
      } else {
        // Becomes part of the final content only; no delta is sent for it.
        content += c.Message.ReasoningContent;
      }
      for (const openaiToolCall& tc : c.Message.ToolCalls) {
        if (auto sent = takeTool(tc); !sent) return base::Unexpected(sent.error());
      }
    }
  }

  // A copy, so toolArgs is still whole when the tool call is built after answer has been moved
  // into the Response.
  std::string answer = toolArgs.empty() ? content : toolArgs;
  if (answer.empty()) return FailStream(out, base::Errorf("empty response from %s stream", name_));
  // The end marker goes out only once there is an answer. If it cannot be delivered, the call
  // fails even though the answer was complete.
  if (auto sent = send(StreamDelta{.Finished = true}); !sent) {
    return base::Unexpected(sent.error());
  }
  Response r{.Content = std::move(answer),
             .Model = std::move(model),
             .Provider = name_,
             .InputTokens = inputTokens,
             .OutputTokens = outputTokens,
             .CachedTokens = cachedTokens,
             .DurationMs = detail::MillisSince(start),
             .FinishReason = std::move(finish)};
  // The ids in the fragments are not collected, so the call gets one made from the provider's
  // name, such as "stream_openai". It is the same for every call to that provider and cannot serve
  // as a unique key.
  if (!toolName.empty() && !toolArgs.empty()) {
    r.ToolCalls.push_back(ToolCall{
        .ID = "stream_" + name_, .Name = toolName, .Arguments = json::RawMessage(toolArgs)});
  }
  return r;
}

}  // namespace zelvor::llm
