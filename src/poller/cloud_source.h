// CloudSource: the poller's view of the cloud client. The client's endpoints are plain member
// functions; this adapter puts the poller's source interfaces in front of them so that the
// signal poll, the protection events, the configuration refresh, the execution reports, the
// prop-firm budget and the market conditions of the AI reviews reach the service through the
// same small interfaces the tests fake.
//
// Thread-safety: as the client, every operation may be called from any number of tasks.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "poller/sources.h"
#include "zelvor/client.h"

namespace zelvor::poller {

class CloudSource : public SignalSource,
                    public SignalPageSource,
                    public OwnStrategySource,
                    public ConfigSource,
                    public ProtectionSource,
                    public Reporter,
                    public RiskBudgetSource,
                    public ConditionsSource,
                    public CandleSource {
 public:
  explicit CloudSource(std::shared_ptr<zelvor::Client> client);

  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context& ctx) override;
  base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context& ctx,
                                                         std::string_view slug, int limit) override;
  base::Result<zelvor::SignalsResponse> AgentSignalsPage(const base::Context& ctx,
                                                         std::string_view slug, int limit) override;
  base::Result<std::vector<zelvor::FleetAgent>> OwnStrategies(const base::Context& ctx) override;
  base::Result<std::vector<zelvor::ExecAgentConfig>> ExecutionConfig(
      const base::Context& ctx) override;
  base::Result<zelvor::ProtectionEventsResponse> AgentProtectionEvents(const base::Context& ctx,
                                                                       std::string_view slug,
                                                                       int limit,
                                                                       int offset) override;
  base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context& ctx, const zelvor::TrackRealOpenRequest& req) override;
  base::Result<void> TrackRealUpdate(const base::Context& ctx,
                                     const zelvor::TrackRealUpdateRequest& req) override;
  base::Result<void> TrackRealClose(const base::Context& ctx,
                                    const zelvor::TrackRealCloseRequest& req) override;
  base::Result<void> TrackRealFailure(const base::Context& ctx,
                                      const zelvor::TrackRealFailureRequest& req) override;
  base::Result<std::optional<zelvor::PropFirmEvaluation>> ActiveEvaluation(
      const base::Context& ctx) override;
  base::Result<std::optional<zelvor::PropFirmRiskStatus>> RiskStatus(
      const base::Context& ctx, std::string_view evaluation_id) override;
  base::Result<zelvor::MarketConditions> MarketConditions(const base::Context& ctx,
                                                          std::string_view symbol) override;
  // The service's one-minute candles, field for field.
  base::Result<std::vector<trading::BinanceKline>> MarketCandles(const base::Context& ctx,
                                                                 std::string_view symbol,
                                                                 int lookback_minutes) override;

 private:
  const std::shared_ptr<zelvor::Client> client_;
};

}  // namespace zelvor::poller
