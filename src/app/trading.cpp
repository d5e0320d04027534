#include "app/trading.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "exec/kernel.h"
#include "exec/webhook.h"
#include "risk/prop_firm.h"
#include "vault/credentials.h"

namespace zelvor::app {

base::Result<std::shared_ptr<exec::Executor>> connExecutors::For(
    const zelvor::ExecAgentConfig& row) {
  if (row.ConnectionID.empty()) {
    return base::Unexpected(
        base::Errorf("execution-config entry for %s has no connection id", row.AgentSlug));
  }
  auto creds = std::make_shared<vault::LocalVaultConnCredentialSource>(
      vault_, row.ConnectionID, row.MarginEnabled, row.MaxLeverage);
  if (std::optional<vault::VenueCredentials> stored = vault_->Get(row.ConnectionID);
      stored && !stored->WebhookURL.empty()) {
    // The connection forwards to the user's webhook whatever the row's broker type says: a venue
    // executor would send its orders to that venue instead.
    auto w = std::make_shared<exec::WebhookExecutor>();
    w->Creds = std::move(creds);
    w->VenueID = "external_webhook";
    return std::shared_ptr<exec::Executor>(std::move(w));
  }
  auto k = std::make_shared<exec::KernelExecutor>();
  k->Factory = factory_;
  k->Creds = std::move(creds);
  k->VenueID = row.BrokerType;
  k->Ticker = ticker_;
  return std::shared_ptr<exec::Executor>(std::move(k));
}

base::Result<double> connEquity::Equity(const base::Context& ctx,
                                        const zelvor::ExecAgentConfig& row) {
  vault::LocalVaultConnCredentialSource creds(vault_, row.ConnectionID, row.MarginEnabled,
                                              row.MaxLeverage);
  base::Result<broker::ConnectionConfig> cfg = creds.ConnectionConfigFor(ctx, row.BrokerType);
  if (!cfg) return base::Unexpected(cfg.error());
  base::Result<broker::ConnectorPtr> conn = factory_->Create(*cfg);
  if (!conn) return base::Unexpected(conn.error());
  base::Result<broker::AccountBalance> balance = (*conn)->GetBalance(ctx);
  if (!balance) return base::Unexpected(balance.error());
  return balance->Equity();
}

poller::BreachVerdict entryChecks::BreachRefusal(const base::Context& ctx, std::string_view symbol,
                                                 std::string_view side, exec::Executor* executor,
                                                 double entry, double stop, double quantity) {
  if (!budget_) return {};
  risk::Breach b = budget_->BreachRefusal(ctx, symbol, side, executor, entry, stop, quantity);
  return {.breach = b.breach, .reason = std::move(b.reason), .unreadable = std::move(b.unreadable)};
}

poller::LiquidityVerdict entryChecks::EvalLiquidityGate(const base::Context& ctx,
                                                        std::string_view side, double quantity,
                                                        const zelvor::Signal& signal) {
  if (!liquidity_) return {};
  broker::liquidity::EntryVerdict v =
      liquidity_->EvalLiquidityGate(ctx, side, quantity, liquidityFieldsOf(signal));
  return {.ran = v.Ran,
          .allowed = v.Verdict.Allowed,
          .retriable = v.Verdict.Retriable(),
          .reason = v.Verdict.Reason,
          .message = v.Verdict.Message};
}

double resolveMinConfidence(const vault::Vault& v, const Config& cfg) {
  if (!cfg.minConfidenceSet) {
    if (std::optional<vault::LLMCredentials> llm = v.LLM(); llm && llm->MinConfidence > 0) {
      return std::clamp(llm->MinConfidence, 0.05, 0.95);
    }
  }
  return cfg.minConfidence;
}

broker::liquidity::EntrySignal liquidityFieldsOf(const zelvor::Signal& s) {
  broker::liquidity::EntrySignal e{.Symbol = s.Symbol,
                                   .GateEnabled = s.LiquidityGateEnabled,
                                   .MaxSlippageBps = s.LiquidityMaxSlippageBps,
                                   .FeedErrorMode = s.LiquidityFeedErrorMode,
                                   .BookSource = s.LiquidityBookSource};
  if (s.LiquidityBook) {
    broker::liquidity::SignalBook b{.Broker = s.LiquidityBook->Broker,
                                    .FetchedAt = s.LiquidityBook->FetchedAt};
    for (const auto& l : s.LiquidityBook->Bids) b.Bids.push_back({l.Price, l.Qty});
    for (const auto& l : s.LiquidityBook->Asks) b.Asks.push_back({l.Price, l.Qty});
    e.Book = std::move(b);
  }
  return e;
}

poller::AuthorizationVerdict PolicyGates::Authorized() const {
  AgentPolicy::AuthState s = policy_->Authorized();
  return {.authorized = s.authorized, .reason = std::move(s.reason), .pending = !s.known};
}

std::map<std::string, zelvor::ExecAgentConfig> PollerLiveMirror::ExecConfigSnapshot() const {
  return poller_->ExecConfigSnapshot().value_or(std::map<std::string, zelvor::ExecAgentConfig>{});
}

LiveMirrorAnswer PollerLiveMirror::LiveMirrorConnection(std::string_view slug) const {
  poller::Poller::LiveMirror m = poller_->LiveMirrorConnection(slug);
  return {.live = m.live, .connectionID = std::move(m.connectionID), .known = m.known};
}

base::Result<std::size_t> PollerPass::PollOnce(const base::Context& ctx) {
  base::Result<std::vector<poller::Outcome>> outcomes = poller_->PollOnce(ctx);
  if (!outcomes) return base::Unexpected(outcomes.error());
  return outcomes->size();
}

}  // namespace zelvor::app
