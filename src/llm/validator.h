// OutputValidator: turns a model's answer into a record the reviews can act on.
//
// The model may answer in free text instead of through the forced tool, and even a tool call
// may carry values outside the vocabularies the reviews know. ExtractJSON digs the JSON out of
// a free-text answer; the validations check an AnalysisOutput against closed vocabularies,
// clamp its confidence and fill harmless defaults, writing each change into the record as
// they go (a failed validation leaves the changes made before the failing step; callers
// discard such a record). Nothing is logged and every failure is a plain text.
//
// Thread-safety: the validator has no state and its tables are fixed at start, so any thread
// may call any operation; a record must not be shared with another thread while validated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelvor::llm {

struct AnalysisOutput {
  std::string Assessment;
  double Confidence = 0;
  std::string Reasoning;
  std::string MarketDirection;
  std::vector<std::string> KeyFactors;
  std::vector<std::string> Risks;
  std::string TimeSensitivity;
  std::string PnLAttribution;  // option reviews only
  bool ThesisIntact = false;   // option reviews only
};
constexpr auto JsonFields(base::json::Tag<AnalysisOutput>) {
  namespace json = base::json;
  using A = AnalysisOutput;
  return std::make_tuple(
      json::Field("assessment", &A::Assessment), json::Field("confidence", &A::Confidence),
      json::Field("reasoning", &A::Reasoning), json::Field("market_direction", &A::MarketDirection),
      json::Field("key_factors", &A::KeyFactors), json::Field("risks", &A::Risks),
      json::Field("time_sensitivity", &A::TimeSensitivity),
      json::Field("pnl_attribution", &A::PnLAttribution, json::kOmitEmpty),
      json::Field("thesis_intact", &A::ThesisIntact, json::kOmitEmpty));
}

using TradingSession = std::string;

struct SessionBriefingOutput {
  std::string Narrative;
  std::string Session;
};
constexpr auto JsonFields(base::json::Tag<SessionBriefingOutput>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("narrative", &SessionBriefingOutput::Narrative),
                         json::Field("session", &SessionBriefingOutput::Session));
}

struct DailySummaryOutput {
  std::string Summary;
  std::vector<std::string> Highlights;
};
constexpr auto JsonFields(base::json::Tag<DailySummaryOutput>) {
  namespace json = base::json;
  return std::make_tuple(json::Field("summary", &DailySummaryOutput::Summary),
                         json::Field("highlights", &DailySummaryOutput::Highlights));
}

// The confidence a review may act on: not a number or infinite gives 0.5; otherwise clamped
// to [0.05, 0.95].
double ClampConfidence(double confidence);

class OutputValidator {
 public:
  // The JSON text found in an answer (nothing is decoded), or "no valid JSON found in
  // response". Tried in order: the whole trimmed answer, a fence marked json, any fence
  // (skipping its language word), the first brace-balanced object.
  base::Result<std::string> ExtractJSON(std::string_view answer) const;

  base::Result<void> ValidateAnalysis(AnalysisOutput& out) const;
  base::Result<void> ValidateExitAnalysis(AnalysisOutput& out) const;
  base::Result<void> ValidateOptionsExitAnalysis(AnalysisOutput& out) const;
  // Accepts the strategy words ("close", "partial_close", "hold") in any case and spacing and
  // stores the canonical exit assessment.
  base::Result<void> ValidateStrategyExitAnalysis(AnalysisOutput& out) const;

  base::Result<void> ValidateSessionBriefing(const SessionBriefingOutput& out) const;
  base::Result<void> ValidateDailySummary(const DailySummaryOutput& out) const;
};

}  // namespace zelvor::llm
