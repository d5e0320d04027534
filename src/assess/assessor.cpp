/*
 * Turns stored AI credentials into an object that asks a language model for a trading verdict and
 * reads the answer into typed fields. New refuses a blank key or a base URL that could expose it,
 * then builds one provider over one HTTP client. The manual reviews funnel into AssessManualPlan,
 * which like AssessOwnSignal ends in completeWithLevels: one request, then decodeAnalysis, then
 * tidying of the fields. Probe takes a shorter path with no decoding. Requests that reach
 * countingTransport add to a process-wide counter, which Passthroughs and TakePassthroughs read.
 */
#include "assess/assessor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "assess/assessor_internal.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "llm/anthropic.h"
#include "llm/openai.h"
#include "llm/swap.h"
#include "net/url.h"
#include "poller/levels.h"

namespace zelvor::assess {

namespace {

// One count for the whole process: every countingTransport adds here, so the total does not tell
// which assessor sent a request.
std::atomic<std::int64_t> passthroughs{0};

constexpr int kReviewMaxTokens = 512;
constexpr int kProbeMaxTokens = 8;

// Shown to the user as it stands. The tests compare it word for word, so a change here must be
// made there too.
constexpr std::string_view kPlainBaseURL =
    "assess: the AI base URL must begin with https:// (plain http:// only reaches this computer: "
    "localhost, 127.0.0.1 or ::1), so that your AI key never travels unencrypted";

// Judges the text alone and looks nothing up, so another name that merely resolves to this
// computer is refused.
bool loopbackName(std::string_view host) {
  if (base::EqualFold(host, "localhost") || host == "::1") return true;
  const std::vector<std::string> parts = base::Split(host, ".");
  // Exactly four parts with a literal 127 in front: 127.0.0.1.evil.example splits into six and
  // fails, and so does the short form 127.1.
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p.size() <= 3 &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(p) <= 255;
  });
}

// The key travels in a header of every request to the base URL: only https, or plain http to
// this computer (a local model server), may carry it.
base::Result<void> checkBaseURL(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  // Blank is no error here, since a provider may have its own default address; New refuses a blank
  // URL itself for openai-compat.
  if (text.empty()) return {};
  auto url = net::Url::Parse(text);
  if (url && url->scheme == "https" && !url->Hostname().empty()) return {};
  if (url && url->scheme == "http" && loopbackName(url->Hostname())) return {};
  return base::Unexpected(base::NewError(std::string(kPlainBaseURL)));
}

}  // namespace

namespace detail {

// Ties the two optional levels to their argument names in the tool call. If a name here drifts
// from what the model sends, the level stays unset and no error appears, because decodeAnalysis
// ignores a failed decode of the levels.
constexpr auto JsonFields(base::json::Tag<analysisLevels>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("take_profit_price", &analysisLevels::take_profit_price),
                         json::Field("stop_loss_price", &analysisLevels::stop_loss_price));
}

base::Result<net::Response> countingTransport::RoundTrip(const base::Context& ctx,
                                                         const net::Request& req) {
  // Counted before the send, so a request that then fails on the network counts too.
  passthroughs.fetch_add(1);
  return net::DefaultTransport()->RoundTrip(ctx, req);
}

base::Result<std::pair<llm::AnalysisOutput, analysisLevels>> decodeAnalysis(
    const llm::OutputValidator& validator, const llm::Response& answer) {
  for (const llm::ToolCall& call : answer.ToolCalls) {
    // The first call with the right name settles the result: if its arguments do not decode, the
    // error returns at once and neither a later call nor the text is tried.
    if (call.Name != kAnalysisTool.Name) continue;
    auto out = base::json::Unmarshal<llm::AnalysisOutput>(call.Arguments.Text());
    if (!out)
      return base::Unexpected(base::Errorf("assess: decode tool arguments: %w", out.error()));
    // The levels are a bonus: a malformed level never spoils the analysis itself.
    analysisLevels levels;
    // The same arguments are decoded a second time into their own struct, so a level of the wrong
    // type fails only here. Both levels then stay unset, even if the other one was well formed.
    if (auto l = base::json::Unmarshal<analysisLevels>(call.Arguments.Text())) levels = *l;
    return std::make_pair(std::move(*out), levels);
  }
  // Levels come only from the forced tool, never from text.
  auto text = validator.ExtractJSON(answer.Content);
  if (!text) return base::Unexpected(base::Errorf("assess: extract json: %w", text.error()));
  auto out = base::json::Unmarshal<llm::AnalysisOutput>(*text);
  if (!out) return base::Unexpected(base::Errorf("assess: decode analysis: %w", out.error()));
  return std::make_pair(std::move(*out), analysisLevels{});
}

}  // namespace detail

std::int64_t Passthroughs() { return passthroughs.load(); }
// A single exchange, because a separate load and store could lose a request counted between the
// two.
std::int64_t TakePassthroughs() { return passthroughs.exchange(0); }

// The order of the checks decides which message a user with several mistakes sees: key first, then
// base URL, then provider name.
base::Result<std::shared_ptr<Assessor>> New(const vault::LLMCredentials& creds,
                                            std::vector<Option> options) {
  if (base::TrimSpace(creds.APIKey).empty()) {
    return base::Unexpected(base::NewError("assess: empty LLM API key"));
  }
  if (auto ok = checkBaseURL(creds.BaseURL); !ok) return base::Unexpected(ok.error());
  Config cfg;
  for (const Option& opt : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (opt) opt(cfg);
  }
  net::Client client =
      cfg.httpClient ? *cfg.httpClient
                     : llm::NewSwappableHTTPClient(std::make_shared<detail::countingTransport>());

  std::shared_ptr<const llm::Provider> provider;
  const std::string kind = detail::normalizeProvider(creds.Provider);
  if (kind == "anthropic") {
    std::vector<llm::AnthropicOption> opts{llm::WithAnthropicHTTPClient(client)};
    // An empty model is not passed on, which leaves the provider on its default. The assessor
    // still keeps the empty string and sends it in each request.
    if (!creds.Model.empty()) opts.push_back(llm::WithAnthropicModel(creds.Model));
    if (!creds.BaseURL.empty()) opts.push_back(llm::WithAnthropicBaseURL(creds.BaseURL));
    provider = std::make_shared<llm::AnthropicProvider>(
        llm::NewAnthropicProvider(creds.APIKey, std::move(opts)));
  } else if (kind == "openai") {
    std::vector<llm::OpenAIOption> opts{llm::WithOpenAIHTTPClient(client)};
    if (!creds.Model.empty()) opts.push_back(llm::WithOpenAIModel(creds.Model));
    if (!creds.BaseURL.empty()) opts.push_back(llm::WithOpenAIBaseURL(creds.BaseURL));
    provider = std::make_shared<llm::OpenAIProvider>(
        llm::NewOpenAIProvider(creds.APIKey, std::move(opts)));
  } else if (kind == "openai-compat") {
    if (base::TrimSpace(creds.BaseURL).empty()) {
      return base::Unexpected(base::NewError("assess: openai-compat provider requires a base_url"));
    }
    // Shares the OpenAI provider class but reports its name as "byok". URL and model are handed
    // over even when the model is empty.
    provider = std::make_shared<llm::OpenAIProvider>(llm::NewOpenAICompatProvider(
        "byok", creds.APIKey, creds.BaseURL, creds.Model, {}, {llm::WithOpenAIHTTPClient(client)}));
  } else {
    return base::Unexpected(base::Errorf("assess: unsupported LLM provider %q", creds.Provider));
  }
  // The constructor is private and only New is a friend, so std::make_shared could not call it.
  return std::shared_ptr<Assessor>(new Assessor(std::move(provider), creds.Model));
}

std::string Assessor::Endpoint() const {
  // The first cast covers both "openai" and "openai-compat", since New builds an OpenAIProvider
  // for each.
  if (auto* o = dynamic_cast<const llm::OpenAIProvider*>(provider_.get())) return o->ChatURL();
  if (auto* a = dynamic_cast<const llm::AnthropicProvider*>(provider_.get())) {
    return a->MessagesURL();
  }
  return {};
}

// Any text that is not blank passes, whatever it says. A provider error goes back without the
// "assess:" prefix that the reviews add.
base::Result<void> Assessor::Probe(const base::Context& ctx) const {
  llm::Request req{
      .Messages = {{"user", std::string(detail::kProbeMessage)}},
      .Model = model_,
      .MaxTokens = kProbeMaxTokens,
      .UseCase = std::string(llm::UseCaseAnalysis),
  };
  auto answer = provider_->Complete(ctx, req);
  if (!answer) return base::Unexpected(answer.error());
  if (base::TrimSpace(answer->Content).empty()) {
    return base::Unexpected(base::NewError("assess: the provider answered with no content"));
  }
  return {};
}

base::Result<Assessment> Assessor::completeWithLevels(const base::Context& ctx,
                                                      std::string_view system,
                                                      std::string_view user, std::string_view side,
                                                      double reference_price) const {
  llm::Request req{
      .Messages = {{"system", std::string(system)}, {"user", std::string(user)}},
      .Model = model_,
      .MaxTokens = kReviewMaxTokens,
      .Temperature = 0,
      .UseCase = std::string(llm::UseCaseAnalysis),
  };
  // Gates both ends: whether the tool is offered and whether levels are read from the answer.
  // Levels in an answer that was not asked for them are therefore dropped.
  const bool want_levels = reference_price > 0 && !side.empty();
  if (want_levels) req.Tools = {detail::kAnalysisTool};

  auto answer = provider_->Complete(ctx, req);
  if (!answer) return base::Unexpected(base::Errorf("assess: llm complete: %w", answer.error()));
  auto decoded = detail::decodeAnalysis(validator_, *answer);
  if (!decoded) return base::Unexpected(decoded.error());
  const auto& [out, levels] = *decoded;

  Assessment a;
  a.Confidence = llm::ClampConfidence(out.Confidence);
  // Compares the raw text, while Verdict is trimmed and lowercased. "Aligned" thus gives the
  // verdict "aligned" with Aligned false; only the exact spelling sets the flag.
  a.Aligned = out.Assessment == "aligned";
  a.Verdict = base::ToLower(base::TrimSpace(out.Assessment));
  a.Reason = std::string(base::TrimSpace(out.Reasoning));
  a.MarketDirection = std::string(base::TrimSpace(out.MarketDirection));
  if (want_levels) {
    // The pair is judged together against the side and price: for a long at 100, a stop of 105
    // also discards a good take-profit of 110.
    auto [stop, tp] = poller::ValidateSuggestedLevels(side, reference_price, levels.stop_loss_price,
                                                      levels.take_profit_price);
    a.SuggestedStop = stop;
    a.SuggestedTP = tp;
  }
  return a;
}

base::Result<Assessment> Assessor::AssessManual(const base::Context& ctx, std::string_view symbol,
                                                std::string_view side,
                                                const zelvor::SignalSummary& summary) const {
  return AssessManualAt(ctx, symbol, side, summary, 0);
}

base::Result<Assessment> Assessor::AssessManualAt(const base::Context& ctx, std::string_view symbol,
                                                  std::string_view side,
                                                  const zelvor::SignalSummary& summary,
                                                  double reference_price) const {
  return AssessManualPlan(ctx, symbol, side, summary, reference_price, ManualPlan{});
}

base::Result<Assessment> Assessor::AssessManualPlan(const base::Context& ctx,
                                                    std::string_view symbol, std::string_view side,
                                                    const zelvor::SignalSummary& summary,
                                                    double reference_price,
                                                    const ManualPlan& plan) const {
  // The reference price is used twice, in the prompt text and as the switch for levels in
  // completeWithLevels.
  std::string user = detail::manualUserPrompt(symbol, side, summary, reference_price, plan);
  return completeWithLevels(ctx, detail::kManualSystemPrompt, user, side, reference_price);
}

// A model may still reply with a record_analysis call; its verdict is then used and its levels are
// ignored.
base::Result<Assessment> Assessor::AssessOwnSignal(const base::Context& ctx,
                                                   const OwnSignalInput& input) const {
  // Direction only: no side and no reference price, so no tool and no levels.
  return completeWithLevels(ctx, detail::kOwnSignalSystemPrompt, detail::ownSignalUserPrompt(input),
                            "", 0);
}

}  // namespace zelvor::assess
