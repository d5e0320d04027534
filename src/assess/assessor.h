// Assessor: the one object through which the system asks the user's own AI key for a
// structured verdict.
//
// It is built from the AI credentials in the vault and answers the pre-trade verdict on a
// manual trade (with suggested stop and take-profit when a reference price and side are
// given), the review of a signal of the user's own strategy, and a key test. Each review is
// one request and one answer through the chosen provider, over the swappable AI client, so
// record and replay can take the traffic over without rebuilding anything. The assessor
// retries nothing; a provider's refusal is handed back wrapped (a 429 or 5xx stays an
// llm::RetryableError in the chain) so that the caller can record the key's health. The key is
// never logged and never appears in a failure.
//
// Thread-safety: an Assessor is never changed after New returns; every operation may run
// from several threads at once, sharing one provider and one HTTP client. The passthrough
// counter is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assess/records.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"
#include "llm/validator.h"
#include "net/client.h"
#include "poller/sources.h"
#include "vault/records.h"
#include "zelvor/market.h"

namespace zelvor::assess {

// The construction settings an Option changes.
struct Config {
  // The HTTP client every provider request uses; unset: the swappable AI client.
  std::optional<net::Client> httpClient;
};
using Option = std::function<void(Config&)>;

class Assessor {
 public:
  // Tests the key with one tiny request.
  base::Result<void> Probe(const base::Context& ctx) const;

  // The pre-trade verdict on a manual trade. AssessManual is AssessManualAt with reference
  // price 0, and AssessManualAt is AssessManualPlan with an empty plan. Levels are asked for
  // exactly when a reference price above 0 is given with a side.
  base::Result<Assessment> AssessManual(const base::Context& ctx, std::string_view symbol,
                                        std::string_view side,
                                        const zelvor::SignalSummary& summary) const;
  base::Result<Assessment> AssessManualAt(const base::Context& ctx, std::string_view symbol,
                                          std::string_view side,
                                          const zelvor::SignalSummary& summary,
                                          double reference_price) const;
  base::Result<Assessment> AssessManualPlan(const base::Context& ctx, std::string_view symbol,
                                            std::string_view side,
                                            const zelvor::SignalSummary& summary,
                                            double reference_price, const ManualPlan& plan) const;

  // Whether the market conditions are consistent with taking an own-strategy signal's
  // direction now. Direction only: no tool is offered and no levels are returned.
  base::Result<Assessment> AssessOwnSignal(const base::Context& ctx,
                                           const OwnSignalInput& input) const;

  // Whether an open position should be closed, partly closed or held, and the same for a
  // bought option. The decision is meaningful also on a failure: a hold with a short reason.
  poller::ExitReview AssessExit(const base::Context& ctx,
                                const poller::ExitEvaluationInput& input) const;
  poller::ExitReview AssessOptionsExit(const base::Context& ctx,
                                       const poller::OptionsExitInput& input) const;

  // The address every review (and the key test) is sent to; empty for a provider that does
  // not say.
  std::string Endpoint() const;

  const llm::Provider& provider() const { return *provider_; }
  const std::string& model() const { return model_; }

 private:
  friend base::Result<std::shared_ptr<Assessor>> New(const vault::LLMCredentials& creds,
                                                     std::vector<Option> options);
  Assessor(std::shared_ptr<const llm::Provider> provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}

  // One review with levels, shared by the manual and own-strategy reviews.
  base::Result<Assessment> completeWithLevels(const base::Context& ctx, std::string_view system,
                                              std::string_view user, std::string_view side,
                                              double reference_price) const;

  // One exit review with its forced tool; failure texts begin with prefix.
  poller::ExitReview exitReview(const base::Context& ctx, std::string_view prefix,
                                std::string_view system, std::string user, const llm::Tool& tool,
                                bool options) const;

  std::shared_ptr<const llm::Provider> provider_;
  llm::OutputValidator validator_;
  std::string model_;
};

// Builds the assessor from the vault's AI credentials (the minimum confidence is not read).
// Failures are meant for the user: "assess: empty LLM API key", "assess: openai-compat
// provider requires a base_url", "assess: unsupported LLM provider %q", and a refusal of a base
// URL that would send the key unencrypted (anything but https://, or http:// to a loopback
// host).
base::Result<std::shared_ptr<Assessor>> New(const vault::LLMCredentials& creds,
                                            std::vector<Option> options = {});

// AI requests that reached the network through the counting transport since the last take.
std::int64_t Passthroughs();
// Reads the counter and sets it to 0 in one step (record and replay, when it stops an AI tape).
std::int64_t TakePassthroughs();

}  // namespace zelvor::assess
