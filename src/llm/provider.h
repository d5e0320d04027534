// The contract of an AI provider behind the user's own key, and the records of one exchange.
//
// A Provider turns one Request (a system prompt, the user's message, at most one tool that the
// model is then forced to call) into one Response over one HTTP request: no conversation is
// kept, nothing is retried and nothing is streamed. The HTTP client is given to a provider at
// construction so that the assessor can route every AI call through one swappable client.
// A refusal the peer marks as transient (429, 5xx) is a RetryableError; nothing retries on
// it, but callers can tell it apart.
//
// Thread-safety: the records are plain values. Providers are immutable after construction and
// every operation may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "net/client.h"

namespace zelvor::llm {

namespace json = base::json;

// The caller's label of a request; never sent to a provider.
using UseCase = std::string;
inline constexpr std::string_view UseCaseAnalysis = "analysis";

// The per-request answer limit used when a request gives none.
inline constexpr int kDefaultMaxTokens = 1024;

struct Message {
  std::string Role;  // "system", "user"; any other role passes through unchanged
  std::string Content;
};
constexpr auto JsonFields(json::Tag<Message>) {
  return std::make_tuple(json::Field("role", &Message::Role),
                         json::Field("content", &Message::Content));
}

struct Tool {
  std::string Name;
  std::string Description;
  json::RawMessage InputSchema;  // a JSON Schema object, sent to the provider unchanged
};
constexpr auto JsonFields(json::Tag<Tool>) {
  return std::make_tuple(json::Field("name", &Tool::Name),
                         json::Field("description", &Tool::Description),
                         json::Field("input_schema", &Tool::InputSchema));
}

struct Request {
  std::vector<Message> Messages;
  std::string Model;        // empty: the provider's default model
  int MaxTokens = 0;        // 0: kDefaultMaxTokens
  double Temperature = 0;   // 0 is never sent
  std::vector<Tool> Tools;  // when any is given the model must call one
  std::string UseCase;      // not sent
  std::string UserID;       // not sent
};
constexpr auto JsonFields(json::Tag<Request>) {
  return std::make_tuple(json::Field("messages", &Request::Messages),
                         json::Field("model", &Request::Model, json::kOmitEmpty),
                         json::Field("max_tokens", &Request::MaxTokens),
                         json::Field("temperature", &Request::Temperature, json::kOmitEmpty),
                         json::Field("tools", &Request::Tools, json::kOmitEmpty),
                         json::Field("use_case", &Request::UseCase),
                         json::Field("user_id", &Request::UserID, json::kOmitEmpty));
}

struct ToolCall {
  std::string ID;
  std::string Name;
  json::RawMessage Arguments;  // the input object the model filled in
};
constexpr auto JsonFields(json::Tag<ToolCall>) {
  return std::make_tuple(json::Field("id", &ToolCall::ID), json::Field("name", &ToolCall::Name),
                         json::Field("arguments", &ToolCall::Arguments));
}

struct Response {
  std::string Content;
  std::string Model;
  std::string Provider;
  int InputTokens = 0;
  int OutputTokens = 0;
  int CachedTokens = 0;
  double CostUSD = 0;  // no provider computes a cost
  std::int64_t DurationMs = 0;
  std::string FinishReason;
  std::vector<ToolCall> ToolCalls;
};
constexpr auto JsonFields(json::Tag<Response>) {
  using R = Response;
  return std::make_tuple(
      json::Field("content", &R::Content), json::Field("model", &R::Model),
      json::Field("provider", &R::Provider), json::Field("input_tokens", &R::InputTokens),
      json::Field("output_tokens", &R::OutputTokens),
      json::Field("cached_tokens", &R::CachedTokens, json::kOmitEmpty),
      json::Field("cost_usd", &R::CostUSD), json::Field("duration_ms", &R::DurationMs),
      json::Field("finish_reason", &R::FinishReason),
      json::Field("tool_calls", &R::ToolCalls, json::kOmitEmpty));
}

// One row of a provider's list prices, USD per million tokens.
struct Pricing {
  std::string Model;
  double InputPer1M = 0;
  double CachedInputPer1M = 0;
  double OutputPer1M = 0;
  bool operator==(const Pricing&) const = default;
};
constexpr auto JsonFields(json::Tag<Pricing>) {
  using P = Pricing;
  return std::make_tuple(json::Field("model", &P::Model),
                         json::Field("input_per_1m", &P::InputPer1M),
                         json::Field("cached_input_per_1m", &P::CachedInputPer1M),
                         json::Field("output_per_1m", &P::OutputPer1M));
}

// A refusal the provider marks as transient (status 429, or 500 and above). Err is the API
// error itself and is the failure's one cause, so its text stays reachable through the chain.
struct RetryableError {
  int StatusCode = 0;
  base::Error Err;
  std::string Text() const;
};
base::Error NewRetryableError(int status_code, base::Error err);

class Provider {
 public:
  virtual ~Provider() = default;
  // One exchange: one HTTP request, one decoded answer.
  virtual base::Result<Response> Complete(const base::Context& ctx, const Request& req) const = 0;
  // The model used when a request names none.
  virtual std::string DefaultModel() const = 0;
  // Checks that the key is configured and the API answers.
  virtual base::Result<void> Health(const base::Context& ctx) const = 0;
  virtual std::vector<std::string> Models() const = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<llm::Pricing> Pricing() const = 0;
};

// The address of an API path under a provider's base URL. versioned_path begins with the API
// version ("/v1/chat/completions"). The base may be written as the providers' own libraries
// write it, with the version at its end, or without it, and with or without a trailing "/":
// "https://api.openai.com", "https://api.openai.com/" and "https://api.openai.com/v1/" all give
// "https://api.openai.com/v1/chat/completions", never ".../v1/v1/...".
std::string APIURL(std::string_view base, std::string_view versioned_path);

// The HTTP client a provider builds for itself: 60 s for the whole request over the
// platform's default transport, refusing every redirect.
net::Client DefaultHTTPClient();

// The redirect policy of every AI client: a redirect is refused, since following it would send
// the key (and, on 307 or 308, the prompt) to another host.
base::Error refuseAIRedirect(const net::Request& req, const std::vector<net::Request>& via);

// client with its transport, time-out and cookies, refusing every redirect whatever policy it
// was given: an injected client must not follow one either.
net::Client RefusingAIRedirects(const net::Client& client);

// ---- the request core the providers share ----

// What every provider holds and how it speaks to its API: its key, its base URL, its HTTP client
// (every redirect refused) and its default model. A provider adds the headers that carry its key
// and the shapes of its request and answer. No failure text carries the key, and an answer body
// quoted in one is cut and passed through the secret redactor. Reading an answer stays with each
// provider: the two APIs differ in more than names there (content blocks against choices, and
// event streams of different kinds).
class ProviderCore : public Provider {
 public:
  std::string DefaultModel() const override { return model_; }

  // The options every provider takes, for its own type P: each replaces the one field of the
  // same meaning. An injected client refuses redirects too.
  template <class P>
  static std::function<void(P&)> HTTPClientOption(net::Client client) {
    return [client = RefusingAIRedirects(client)](P& p) { p.httpClient_ = client; };
  }
  template <class P>
  static std::function<void(P&)> ModelOption(std::string model) {
    return [model = std::move(model)](P& p) { p.model_ = model; };
  }
  template <class P>
  static std::function<void(P&)> BaseURLOption(std::string base_url) {
    return [base_url = std::move(base_url)](P& p) { p.baseURL_ = base_url; };
  }

 protected:
  // A provider with the platform's default client (60 s, no redirects).
  ProviderCore(std::string api_key, std::string base_url, std::string model);

  template <class P>
  static P applied(P p, const std::vector<std::function<void(P&)>>& options) {
    for (const auto& opt : options) {
      if (opt) opt(p);
    }
    return p;
  }

  // The headers that carry the key.
  virtual void authorize(net::Headers& headers) const = 0;

  // A request body as JSON ("failed to marshal request: %w").
  template <class Body>
  static base::Result<std::string> encoded(const Body& body) {
    auto text = json::Marshal(body);
    if (!text) return base::Unexpected(base::Errorf("failed to marshal request: %w", text.error()));
    return text;
  }

  // One POST of the JSON body to url, asking for an event stream when stream: the answer when
  // its status is 200; else "failed to create request: %w" (an unusable address), "HTTP request
  // failed: %w", or the API error of the status the provider answered (APIError).
  base::Result<net::Response> post(const base::Context& ctx, std::string url, std::string body,
                                   bool stream) const;

  // The key check: refused at once without a key; else one GET of url, healthy when its status
  // is one of healthy.
  base::Result<void> checkHealth(const base::Context& ctx, std::string url,
                                 std::initializer_list<int> healthy) const;

  std::string apiKey_;
  std::string baseURL_;
  net::Client httpClient_;
  std::string model_;
};

namespace detail {

// "429 Too Many Requests": the status line as the peer gave it (HTTP/2 has no reason phrase,
// so the standard one stands in).
std::string StatusLine(const net::Response& resp);

// The answer body as quoted in a failure: the API key never appears in it, even when a peer
// echoes it back.
std::string BodyWithoutKey(std::string_view body, std::string_view api_key);

// The answer body as quoted in a failure: without the key, cut to 512 bytes with
// "... (truncated)", and passed through the secret redactor, since it reaches the log ring and
// the saved key health.
std::string QuotedErrorBody(std::string_view body, std::string_view api_key);

// The API error of a refused status, wrapped in a RetryableError for 429 and 5xx.
base::Error APIError(std::string_view provider, const net::Response& resp,
                     std::string_view api_key);

// The lines of an event-stream body: each ends at a line feed, a carriage return before it is
// dropped. One line longer than 1 MiB fails the whole body ("bufio.Scanner: token too long").
base::Result<std::vector<std::string_view>> SSELines(std::string_view body);

// Whole milliseconds since start on the program clock, truncated.
std::int64_t MillisSince(const base::Time& start);

}  // namespace detail

}  // namespace zelvor::llm
