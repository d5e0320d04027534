/*
 * Finds JSON text in a model's answer and checks decoded records against fixed word lists.
 * ExtractJSON tries ever looser readings and returns text only, so decoding lies between it and
 * the validations. Each analysis validation first settles the assessment against its own list,
 * then hands the record to one shared sequence that clamps, refuses or fills in defaults in a
 * fixed order. The briefing and summary checks only read their records.
 */
#include "llm/validator.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace zelvor::llm {

namespace {

namespace json = base::json;

// Built on first use and never freed, so lookups remain possible while the process exits. Matching
// is exact, including case and blanks: "Aligned" is not found.
const std::set<std::string, std::less<>>& validAssessments() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "aligned",    "conflicting", "neutral", "insufficient_data", "take_profit",
      "partial_tp", "hold",        "pyramid", "skip_duplicate",    "abstain"};
  return *s;
}
const std::set<std::string, std::less<>>& validExitAssessments() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"take_profit", "partial_tp", "hold"};
  return *s;
}
// Holds the same words as the exit list but is a separate table: a word added to one is not
// accepted by the other.
const std::set<std::string, std::less<>>& validOptionsExitAssessments() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"take_profit", "partial_tp", "hold"};
  return *s;
}
const std::set<std::string, std::less<>>& validMarketDirections() {
  static const auto* s = new std::set<std::string, std::less<>>{"bullish", "bearish", "sideways"};
  return *s;
}
const std::set<std::string, std::less<>>& validTimeSensitivities() {
  static const auto* s = new std::set<std::string, std::less<>>{"immediate", "hours", "days"};
  return *s;
}
const std::set<std::string, std::less<>>& validPnLAttributions() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"direction", "volatility", "time_decay", "mixed"};
  return *s;
}
// The canonical words map to themselves, so they are accepted beside the aliases. Keys must be
// lower case and without outer blanks, because the lookup key is normalized that way.
const std::map<std::string, std::string, std::less<>>& strategyExitAssessmentAliases() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"close", "take_profit"},       {"partial_close", "partial_tp"}, {"hold", "hold"},
      {"take_profit", "take_profit"}, {"partial_tp", "partial_tp"},
  };
  return *m;
}

constexpr std::string_view kGeneralRisk = "General market risk — assess position sizing carefully";
constexpr std::string_view kTimeDecayRisk =
    "Time decay continues to consume premium while the position is held";
constexpr std::string_view kFence = "```";

base::Result<void> fail(std::string text) {
  return base::Unexpected(base::NewError(std::move(text)));
}

// Steps shared by every analysis validation once the assessment is settled.
base::Result<void> validateRest(AnalysisOutput& out, std::string_view default_risk) {
  // Runs before any check that can fail, so a record refused further down already has its
  // confidence in range.
  out.Confidence = ClampConfidence(out.Confidence);
  // Trimming serves this check alone; the length test below counts the text as stored, outer
  // blanks included.
  if (base::TrimSpace(out.Reasoning).empty()) return fail("reasoning must not be empty");
  // Bytes, not characters: the floor only keeps one-word answers out.
  if (out.Reasoning.size() < 50) {
    return fail(base::Sprintf("reasoning too short: %d characters (minimum 50)",
                              static_cast<int>(out.Reasoning.size())));
  }
  // An unknown direction is replaced, not refused, and the match is exact: "Bullish" also becomes
  // "sideways".
  if (!validMarketDirections().contains(out.MarketDirection)) out.MarketDirection = "sideways";
  // Key factors have no default, so their absence fails the record, and the risks and time
  // sensitivity below stay as they were.
  if (out.KeyFactors.empty()) return fail("key_factors must not be empty");
  if (out.Risks.empty()) out.Risks = {std::string(default_risk)};
  if (!validTimeSensitivities().contains(out.TimeSensitivity)) out.TimeSensitivity = "hours";
  return {};
}

// Returns nullopt instead of an error so that ExtractJSON can go on to its next attempt.
std::optional<std::string> validTrimmed(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (json::Valid(t)) return std::string(t);
  return std::nullopt;
}

}  // namespace

double ClampConfidence(double confidence) {
  // Must come first: NaN compares false with both bounds and would be returned unchanged, and the
  // infinities would become 0.05 or 0.95 instead of 0.5.
  if (!std::isfinite(confidence)) return 0.5;
  if (confidence < 0.05) return 0.05;
  if (confidence > 0.95) return 0.95;
  return confidence;
}

base::Result<std::string> OutputValidator::ExtractJSON(std::string_view answer) const {
  const std::string_view text = base::TrimSpace(answer);
  // Any JSON value counts here, not just an object: "  42 \n" gives "42".
  if (json::Valid(text)) return std::string(text);

  if (std::size_t open = text.find("```json"); open != std::string_view::npos) {
    // 7 is the length of the opening marker, three backticks plus "json". Only the first such
    // fence is tried; if it is unclosed or its content is invalid, control falls through to the
    // next attempt.
    const std::size_t start = open + 7;
    if (std::size_t close = text.find(kFence, start); close != std::string_view::npos) {
      if (auto got = validTrimmed(text.substr(start, close - start))) return *got;
    }
  }

  if (std::size_t open = text.find(kFence); open != std::string_view::npos) {
    // Without a newline the content starts right at the fence. If the only newline follows a
    // one-line fence, start lands beyond the closing fence, no further fence is found, and the
    // brace search below still gets a chance.
    std::size_t start = open + kFence.size();
    // A language word may follow the fence on its line.
    if (std::size_t nl = text.find('\n', start); nl != std::string_view::npos) start = nl + 1;
    if (std::size_t close = text.find(kFence, start); close != std::string_view::npos) {
      if (auto got = validTrimmed(text.substr(start, close - start))) return *got;
    }
  }

  // Only the first opening brace is tried: "see {bad} then {"ok":1}" yields nothing. An array
  // surrounded by prose is not searched for as such.
  if (std::size_t open = text.find('{'); open != std::string_view::npos) {
    if (std::size_t end = json::CompositeEnd(text, open); end != std::string_view::npos) {
      const std::string_view candidate = text.substr(open, end - open);
      if (json::Valid(candidate)) return std::string(candidate);
    }
  }
  return base::Unexpected(base::NewError("no valid JSON found in response"));
}

base::Result<void> OutputValidator::ValidateAnalysis(AnalysisOutput& out) const {
  if (!validAssessments().contains(out.Assessment)) {
    return fail(base::Sprintf("invalid assessment: %q", out.Assessment));
  }
  return validateRest(out, kGeneralRisk);
}

base::Result<void> OutputValidator::ValidateExitAnalysis(AnalysisOutput& out) const {
  if (!validExitAssessments().contains(out.Assessment)) {
    return fail(base::Sprintf(
        "invalid exit assessment: %q (must be take_profit, partial_tp, or hold)", out.Assessment));
  }
  return validateRest(out, kGeneralRisk);
}

base::Result<void> OutputValidator::ValidateOptionsExitAnalysis(AnalysisOutput& out) const {
  if (!validOptionsExitAssessments().contains(out.Assessment)) {
    return fail(base::Sprintf(
        "invalid options exit assessment: %q (must be take_profit, partial_tp, or hold)",
        out.Assessment));
  }
  // The attribution is settled only once the shared steps pass, so a refused record keeps the one
  // it came with.
  if (auto ok = validateRest(out, kTimeDecayRisk); !ok) return ok;
  if (!validPnLAttributions().contains(out.PnLAttribution)) out.PnLAttribution = "mixed";
  return {};
}

base::Result<void> OutputValidator::ValidateStrategyExitAnalysis(AnalysisOutput& out) const {
  // "  Close " becomes "close" and is stored as "take_profit", while the error message quotes the
  // word as given.
  const std::string key = base::ToLower(base::TrimSpace(out.Assessment));
  auto it = strategyExitAssessmentAliases().find(key);
  if (it == strategyExitAssessmentAliases().end()) {
    return fail(
        base::Sprintf("invalid strategy exit assessment: %q (must be close, partial_close or hold)",
                      out.Assessment));
  }
  // Stored before the shared steps, so the canonical word remains even when one of them fails.
  out.Assessment = it->second;
  return validateRest(out, kGeneralRisk);
}

base::Result<void> OutputValidator::ValidateSessionBriefing(
    const SessionBriefingOutput& out) const {
  if (base::TrimSpace(out.Narrative).empty()) return fail("narrative must not be empty");
  // Words are runs between white space, so repeated blanks add none. Exactly 150 pass. The session
  // field is not checked.
  const std::size_t words = base::Fields(out.Narrative).size();
  if (words > 150) {
    return fail(base::Sprintf("narrative exceeds 150 words (has %d)", static_cast<int>(words)));
  }
  if (base::Contains(out.Narrative, kFence)) return fail("narrative must not contain code blocks");
  return {};
}

// Unlike the briefing there is no word limit, and the highlights are not looked at.
base::Result<void> OutputValidator::ValidateDailySummary(const DailySummaryOutput& out) const {
  if (base::TrimSpace(out.Summary).empty()) return fail("summary must not be empty");
  if (base::Contains(out.Summary, kFence)) return fail("summary must not contain code blocks");
  return {};
}

}  // namespace zelvor::llm
