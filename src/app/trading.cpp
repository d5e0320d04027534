#include "app/trading.h"

#include <utility>

#include "base/log.h"
#include "exec/kernel.h"
#include "vault/credentials.h"

namespace zelvor::app {

base::Result<std::shared_ptr<exec::Executor>> connExecutors::For(
    const zelvor::ExecAgentConfig& row) {
  if (row.ConnectionID.empty()) {
    return base::Unexpected(
        base::Errorf("execution-config entry for %s has no connection id", row.AgentSlug));
  }
  if (std::optional<vault::VenueCredentials> stored = vault_->Get(row.ConnectionID);
      stored && !stored->WebhookURL.empty()) {
    // Handing this connection to a venue executor would send its orders to the row's broker
    // type instead of the user's webhook.
    return base::Unexpected(base::Errorf(
        "connection %q forwards signals to your webhook, and this version cannot forward them "
        "yet -- nothing is sent for it",
        row.ConnectionID));
  }
  auto k = std::make_shared<exec::KernelExecutor>();
  k->Factory = factory_;
  k->Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(
      vault_, row.ConnectionID, row.MarginEnabled, row.MaxLeverage);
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

void PollerPass::RunLocalProtection(const base::Context&) {
  if (!armed_ || noted_.exchange(true)) return;
  base::Logf(
      "local protection is armed, but this version has no desktop protection pass yet: "
      "positions you open yourself keep only the stop and take-profit set when they opened");
}

}  // namespace zelvor::app
