// Pieces of the assessor shared by its reviews and reachable by its tests: the forced
// analysis tool, the prompts, the answer decoding and the small formatters.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assess/records.h"
#include "base/error.h"
#include "llm/provider.h"
#include "llm/validator.h"
#include "net/http.h"
#include "zelvor/market.h"

namespace zelvor::assess::detail {

// The forced tool of a review that asks for levels.
extern const llm::Tool kAnalysisTool;

extern const std::string_view kManualSystemPrompt;
extern const std::string_view kOwnSignalSystemPrompt;
// The lone user message of the key test.
inline constexpr std::string_view kProbeMessage = "Reply with the single word OK.";

// "anthropic", "openai", "openai-compat", or empty for a name no provider answers to.
std::string normalizeProvider(std::string_view name);

// The shortest decimal text that reads back as the same value, without an exponent.
std::string fmtPrice(double v);

std::string manualUserPrompt(std::string_view symbol, std::string_view side,
                             const zelvor::SignalSummary& summary, double reference_price,
                             const ManualPlan& plan);
std::string ownSignalUserPrompt(const OwnSignalInput& input);

// The two levels read from a record_analysis call.
struct analysisLevels {
  std::optional<double> take_profit_price;
  std::optional<double> stop_loss_price;
};

// The analysis in an answer: from the first record_analysis tool call (with its levels), else
// from the JSON object in the text (without levels).
base::Result<std::pair<llm::AnalysisOutput, analysisLevels>> decodeAnalysis(
    const llm::OutputValidator& validator, const llm::Response& answer);

// Counts each request that reaches the network, then hands it to the platform's default
// transport.
class countingTransport final : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;
};

}  // namespace zelvor::assess::detail
