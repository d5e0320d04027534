/*
 * Puts the poller's source interfaces in front of one shared client: each call goes straight
 * through, and the client's base::Result comes back with its error untouched. Signals,
 * configuration, protection events and execution reports are member calls on the client, while the
 * prop-firm and market reads are free functions in zelvor that take the client by reference. Only
 * the candle read reshapes its answer. The adapter keeps nothing between calls but the client
 * pointer, so it asks for no order of calls.
 */
#include "poller/cloud_source.h"

#include <utility>

#include "trading/candles.h"

namespace zelvor::poller {

// The client must not be null: every operation dereferences it without a check. The pointer is
// const, so one client serves the adapter for its whole life.
CloudSource::CloudSource(std::shared_ptr<zelvor::Client> client) : client_(std::move(client)) {}

base::Result<std::vector<zelvor::FleetAgent>> CloudSource::FollowedAgents(
    const base::Context& ctx) {
  return client_->FollowedAgents(ctx);
}

base::Result<std::vector<zelvor::Signal>> CloudSource::AgentSignals(const base::Context& ctx,
                                                                    std::string_view slug,
                                                                    int limit) {
  return client_->AgentSignals(ctx, slug, limit);
}

base::Result<zelvor::SignalsResponse> CloudSource::AgentSignalsPage(const base::Context& ctx,
                                                                    std::string_view slug,
                                                                    int limit) {
  return client_->AgentSignalsPage(ctx, slug, limit);
}

base::Result<std::vector<zelvor::FleetAgent>> CloudSource::OwnStrategies(const base::Context& ctx) {
  return client_->OwnStrategies(ctx);
}

base::Result<std::vector<zelvor::ExecAgentConfig>> CloudSource::ExecutionConfig(
    const base::Context& ctx) {
  return client_->ExecutionConfig(ctx);
}

base::Result<zelvor::ProtectionEventsResponse> CloudSource::AgentProtectionEvents(
    const base::Context& ctx, std::string_view slug, int limit, int offset) {
  return client_->AgentProtectionEvents(ctx, slug, limit, offset);
}

base::Result<zelvor::RealExecutionRecord> CloudSource::TrackRealOpen(
    const base::Context& ctx, const zelvor::TrackRealOpenRequest& req) {
  return client_->TrackRealOpen(ctx, req);
}

base::Result<void> CloudSource::TrackRealUpdate(const base::Context& ctx,
                                                const zelvor::TrackRealUpdateRequest& req) {
  return client_->TrackRealUpdate(ctx, req);
}

base::Result<void> CloudSource::TrackRealClose(const base::Context& ctx,
                                               const zelvor::TrackRealCloseRequest& req) {
  return client_->TrackRealClose(ctx, req);
}

base::Result<void> CloudSource::TrackRealFailure(const base::Context& ctx,
                                                 const zelvor::TrackRealFailureRequest& req) {
  return client_->TrackRealFailure(ctx, req);
}

// Two layers of answer: a failed result is an error, while a good result holding an empty optional
// means there is no evaluation. Callers have to test both.
base::Result<std::optional<zelvor::PropFirmEvaluation>> CloudSource::ActiveEvaluation(
    const base::Context& ctx) {
  // The zelvor:: qualifier is needed, since the bare name would find this member function instead
  // of the free one.
  return zelvor::ActiveEvaluation(*client_, ctx);
}

base::Result<std::optional<zelvor::PropFirmRiskStatus>> CloudSource::RiskStatus(
    const base::Context& ctx, std::string_view evaluation_id) {
  return zelvor::RiskStatus(*client_, ctx, evaluation_id);
}

base::Result<zelvor::MarketConditions> CloudSource::MarketConditions(const base::Context& ctx,
                                                                     std::string_view symbol) {
  return zelvor::GetMarketConditions(*client_, ctx, symbol);
}

base::Result<std::vector<trading::BinanceKline>> CloudSource::MarketCandles(
    const base::Context& ctx, std::string_view symbol, int lookback_minutes) {
  auto candles = zelvor::MarketCandles(*client_, ctx, symbol, lookback_minutes);
  // The two results carry different value types, so the error has to be rewrapped by hand.
  if (!candles) return base::Unexpected(candles.error());
  std::vector<trading::BinanceKline> out;
  out.reserve(candles->size());
  // Order and count are kept, and an empty answer gives an empty vector, not an error.
  for (const zelvor::MarketCandle& c : *candles) {
    out.push_back({.OpenTime = c.OpenTime,
                   .Open = c.Open,
                   .High = c.High,
                   .Low = c.Low,
                   .Close = c.Close,
                   .Volume = c.Volume});
  }
  return out;
}

}  // namespace zelvor::poller
