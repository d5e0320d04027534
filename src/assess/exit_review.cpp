// The exit reviews of the Helmward mode: whether an open position, or a bought option, should
// be closed, partly closed or held. One request with one forced tool; only that tool's
// arguments are read (never the answer's text), they pass the validator, and every failure is
// a hold with a short reason for the user.

#include <cmath>
#include <string>

#include "assess/assessor.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "helmwardprompt/options_prompt.h"
#include "helmwardprompt/prompt.h"
#include "llm/exit_tools.h"

namespace zelvor::assess {
namespace {

// Both exit reviews share this cap on the length of the answer, since exitReview builds the
// request for each of them.
constexpr int kExitMaxTokens = 1024;

constexpr std::string_view kExitSystem =
    "You are an analytical tool evaluating whether an open position should be closed, partially "
    "closed, or held. You are NOT a financial adviser: never say \"I recommend\" or \"you "
    "should\"; frame everything as what the data indicates. Submit your evaluation using the "
    "record_exit_evaluation tool.";

constexpr std::string_view kOptionsExitSystem =
    "You are an analytical tool evaluating whether an open LONG OPTION position should be closed "
    "or held. You are NOT a financial adviser: never say \"I recommend\" or \"you should\"; frame "
    "everything as what the data indicates. Attribute the P&L to direction, volatility or time "
    "decay before deciding. Submit your evaluation using the record_options_exit_evaluation "
    "tool.";

// One reason per stage that can fail: the provider gave no answer, the answer held no usable tool
// call, or the decoded arguments were refused. They go into Decision.Reason, while the technical
// detail travels apart in Failure. The tests compare these texts word for word.
constexpr std::string_view kUnreachable = "your local model could not be reached";
constexpr std::string_view kUnreadable = "your local model's answer could not be read";
constexpr std::string_view kInvalid = "your local model's answer did not pass validation";

// One struct takes the arguments of both tools. A key that the model leaves out keeps the default
// set here.
struct exitToolArgs {
  std::string Assessment;
  // A fraction of the position in spite of its name: 0.4 closes 40 percent. The validator doesn't
  // get it, so clampCloseFraction alone brings it into range.
  double ClosePercentage = 0;
  double Confidence = 0;
  std::string Reasoning;
  std::string PnLAttribution;  // options only; no part in the decision
  bool ThesisIntact = false;   // options only; no part in the decision
  std::string MarketDirection;
  std::vector<std::string> KeyFactors;
  std::vector<std::string> Risks;
  std::string TimeSensitivity;
};

// Ties each JSON key to its member. The keys have to match the argument names the model sends, or
// the value would not reach the struct.
constexpr auto JsonFields(base::json::Tag<exitToolArgs>) {
  namespace json = base::json;
  using A = exitToolArgs;
  return std::make_tuple(
      json::Field("assessment", &A::Assessment),
      json::Field("close_percentage", &A::ClosePercentage),
      json::Field("confidence", &A::Confidence), json::Field("reasoning", &A::Reasoning),
      json::Field("pnl_attribution", &A::PnLAttribution),
      json::Field("thesis_intact", &A::ThesisIntact),
      json::Field("market_direction", &A::MarketDirection),
      json::Field("key_factors", &A::KeyFactors), json::Field("risks", &A::Risks),
      json::Field("time_sensitivity", &A::TimeSensitivity));
}

// Builds the result shared by all failures: a hold with no close fraction or confidence set.
// Failure is what tells it apart from a hold the model really chose.
poller::ExitReview holdOn(std::string_view reason, base::Error failure) {
  return {.Decision = {.Assessment = "hold", .Reason = std::string(reason)},
          .Failure = std::move(failure)};
}

// The assessment outranks the number sent with it. A hold with 0.5 gives 0 and a take_profit with
// 0.3 gives 1; a partial close stays within 0.1 to 1, so 0.05 becomes 0.1 and 1.7 becomes 1.
double clampCloseFraction(std::string_view assessment, double fraction) {
  if (assessment == "hold") return 0;
  if (assessment == "take_profit") return 1;
  // Written as a negation so that NaN, which fails every comparison, also lands on 0.1 instead of
  // passing through.
  if (!(fraction >= 0.1)) return 0.1;
  return fraction > 1 ? 1 : fraction;
}

// Takes the first call that bears the tool's name and skips calls of other tools. If that call's
// arguments don't decode, the search ends with an error; a later call of the same name is not
// tried.
base::Result<exitToolArgs> decodeToolCall(std::string_view prefix, const llm::Tool& tool,
                                          const llm::Response& answer) {
  for (const llm::ToolCall& call : answer.ToolCalls) {
    if (call.Name != tool.Name) continue;
    auto args = base::json::Unmarshal<exitToolArgs>(call.Arguments.Text());
    if (!args) {
      return base::Unexpected(base::Errorf("%s: decode tool arguments: %w", prefix, args.error()));
    }
    return *args;
  }
  return base::Unexpected(
      base::Errorf("%s: the model returned no %s tool call", prefix, tool.Name));
}

std::string riskOrModerate(const std::string& risk) { return risk.empty() ? "moderate" : risk; }

}  // namespace

// The path shared by both reviews: ask, decode, validate, then turn the arguments into a decision.
// Each stage that fails returns at once through holdOn, with prefix at the head of the error made
// here. The system text, tool and options flag must belong together, because the flag alone picks
// the validator.
poller::ExitReview Assessor::exitReview(const base::Context& ctx, std::string_view prefix,
                                        std::string_view system, std::string user,
                                        const llm::Tool& tool, bool options) const {
  llm::Request req{
      .Messages = {{"system", std::string(system)}, {"user", std::move(user)}},
      .Model = model_,
      .MaxTokens = kExitMaxTokens,
      .Temperature = 0,
      .Tools = {tool},
      .UseCase = std::string(llm::UseCaseAnalysis),
  };
  auto answer = provider_->Complete(ctx, req);
  if (!answer) {
    return holdOn(kUnreachable, base::Errorf("%s: llm complete: %w", prefix, answer.error()));
  }
  auto args = decodeToolCall(prefix, tool, *answer);
  if (!args) return holdOn(kUnreadable, args.error());
  // The close fraction is left out of what gets validated, so a missing or excessive one is
  // corrected later and never turns a good verdict into a failure.
  llm::AnalysisOutput out{
      .Assessment = args->Assessment,
      .Confidence = args->Confidence,
      .Reasoning = args->Reasoning,
      .MarketDirection = args->MarketDirection,
      .KeyFactors = args->KeyFactors,
      .Risks = args->Risks,
      .TimeSensitivity = args->TimeSensitivity,
      .PnLAttribution = args->PnLAttribution,
      .ThesisIntact = args->ThesisIntact,
  };
  base::Result<void> valid =
      options ? validator_.ValidateOptionsExitAnalysis(out) : validator_.ValidateExitAnalysis(out);
  if (!valid) return holdOn(kInvalid, base::Errorf("%s: validate: %w", prefix, valid.error()));
  // Reached only after validation, so an assessment such as "close" has already been refused and
  // can't slip into the partial branch of clampCloseFraction. Failure stays unset, which marks the
  // review as a success.
  return {.Decision = {
              .Assessment = out.Assessment,
              .ClosePercentage = clampCloseFraction(out.Assessment, args->ClosePercentage),
              .Confidence = out.Confidence,
              .Reason = std::string(base::TrimSpace(out.Reasoning)),
              .MarketDirection = std::string(base::TrimSpace(out.MarketDirection)),
          }};
}

helmwardprompt::ProactiveExitRequest exitRequestFor(const poller::ExitEvaluationInput& in) {
  helmwardprompt::ProactiveExitRequest r;
  r.Symbol = in.Symbol;
  r.Side = in.Side;
  r.EntryPrice = in.EntryPrice;
  r.MarkPrice = in.MarkPrice;
  r.Quantity = in.Quantity;
  r.StopLoss = in.StopLoss;
  r.TakeProfit = in.TakeProfit;
  r.HoldDurationSecs = in.HoldDuration.Seconds();
  // Guards the division by the entry price. Without a positive entry and quantity the two P&L
  // fields keep their defaults.
  if (in.EntryPrice > 0 && in.Quantity > 0) {
    // A long from 100 to 104 with quantity 2 gives 4 percent and a P&L of 4 / 100 * 100 * 2 = 8.
    double pct = (in.MarkPrice - in.EntryPrice) / in.EntryPrice * 100;
    // A short gains when the price falls, so the sign flips here, before the P&L is derived from
    // pct and inherits it. The same move on a short gives -4 percent and -8. A side other than
    // short is counted as a long.
    if (base::ToLower(in.Side) == "short") pct = -pct;
    r.UnrealizedPct = pct;
    r.UnrealizedPnL = pct / 100 * in.EntryPrice * in.Quantity;
  }
  return r;
}

helmwardprompt::MarketContext marketContextFor(const poller::ExitEvaluationInput& in) {
  helmwardprompt::MarketContext c;
  c.CtxVersion = 3;
  c.CurrentPrice = in.MarkPrice;
  if (in.Conditions) {
    c.HasTechnicals = in.Conditions->HasTechnicals;
    c.PriceChange24h = in.Conditions->PriceChange24h;
    c.Volume24h = in.Conditions->Volume24h;
    for (const auto& [label, text] : in.Conditions->Signals) c.TechnicalSignals[label] = text;
    if (!in.Conditions->DerivativesContext.empty()) {
      c.DerivativesContext = in.Conditions->DerivativesContext;
    }
  }
  // Stands outside the Conditions block so the peak reaches the prompt even when no market
  // conditions came in. A peak of 110 is written as 110.00000000.
  if (in.PeakPrice > 0) {
    c.TechnicalSignals["Session High Since Entry"] = base::Sprintf("%.8f", in.PeakPrice);
  }
  return c;
}

// Entry and mark are option premiums here, not prices of the underlying. The side is fixed to
// long, so the P&L needs no sign flip.
helmwardprompt::OptionsExitRequest optionsExitRequestFor(const poller::OptionsExitInput& in) {
  helmwardprompt::OptionsExitRequest r;
  r.Symbol = in.Contract;
  r.Instrument = in.Contract;
  r.Side = "long";
  r.AssetClass = "options";
  r.EntryPrice = in.EntryPremium;
  r.MarkPrice = in.Mark;
  r.Quantity = in.Quantity;
  r.HoldDurationSecs = in.HoldDuration.Seconds();
  r.MomentumScore = in.MomentumScore;
  r.HasMomentumScore = in.MomentumMeasured;
  r.MomentumMeasurementKnown = true;
  r.OptionType = in.OptionType;
  r.Strike = in.Strike;
  r.ExpiresAt = in.ExpiresAt;
  r.DaysToExpiry = in.DaysToExpiry;
  r.UnderlyingForward = in.Forward;
  r.DailyThetaPct = in.DailyThetaPct;
  r.ExitRule = "helmward";
  r.RuleTriggered = false;
  if (in.EntryPremium > 0 && in.Quantity > 0) {
    r.UnrealizedPct = (in.Mark - in.EntryPremium) / in.EntryPremium * 100;
    // Premiums count as fractions of the underlying, so the forward turns the gain into money:
    // (0.06 - 0.05) * 1 * 65000 = 650, next to 20 percent. Without a forward only the percentage
    // is set.
    if (in.Forward > 0) r.UnrealizedPnL = (in.Mark - in.EntryPremium) * in.Quantity * in.Forward;
  }
  return r;
}

helmwardprompt::MarketContext optionsMarketContextFor(const poller::OptionsExitInput& in) {
  helmwardprompt::MarketContext c;
  c.CtxVersion = 3;
  // The underlying's price, unlike MarkPrice in the request, which is the option's premium.
  c.CurrentPrice = in.UnderlyingPrice;
  if (in.Underlying) {
    c.HasTechnicals = in.Underlying->HasTechnicals;
    c.PriceChange24h = in.Underlying->PriceChange24h;
    c.Volume24h = in.Underlying->Volume24h;
    for (const auto& [label, text] : in.Underlying->Signals) c.TechnicalSignals[label] = text;
  }
  return c;
}

poller::ExitReview Assessor::AssessExit(const base::Context& ctx,
                                        const poller::ExitEvaluationInput& in) const {
  const std::string user = helmwardprompt::BuildExitEvaluationPrompt(
      exitRequestFor(in), marketContextFor(in),
      {.RiskTolerance = riskOrModerate(in.RiskTolerance)});
  return exitReview(ctx, "assess exit", kExitSystem, user, llm::ProactiveExitTool(), false);
}

poller::ExitReview Assessor::AssessOptionsExit(const base::Context& ctx,
                                               const poller::OptionsExitInput& in) const {
  const std::string user =
      helmwardprompt::BuildOptionsExitPrompt(optionsExitRequestFor(in), optionsMarketContextFor(in),
                                             {.RiskTolerance = riskOrModerate(in.RiskTolerance)});
  return exitReview(ctx, "assess options exit", kOptionsExitSystem, user, llm::OptionsExitTool(),
                    true);
}

}  // namespace zelvor::assess
