#include "app/probe.h"

#include <mutex>
#include <set>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "broker/registry.h"
#include "exec/kernel.h"
#include "vault/credentials.h"

namespace zelvor::app {
namespace {

// Connections whose simulated stand-in was already logged, so that a loop running every minute
// says it once.
std::mutex simulatedNotedMu;
std::set<std::string> simulatedNoted;  // guarded by simulatedNotedMu

void noteSimulatedOnce(const zelvor::ExecAgentConfig& row, const std::string& venue) {
  {
    std::lock_guard lock(simulatedNotedMu);
    if (!simulatedNoted.insert(row.ConnectionID).second) return;
  }
  base::Logf(
      "[desktop] connection %s (%s): its credentials on this computer are incomplete, so only a "
      "simulated account could be built; its balance and positions are not read or reported "
      "until you add the missing credentials to the connection",
      row.ConnectionID, venue);
}

}  // namespace

base::Result<broker::ConnectorPtr> connectorFor(const base::Context& ctx,
                                                const broker::ConnectorFactory& factory,
                                                const std::shared_ptr<vault::Vault>& v,
                                                const zelvor::ExecAgentConfig& row) {
  vault::LocalVaultConnCredentialSource creds(v, row.ConnectionID, row.MarginEnabled,
                                              row.MaxLeverage);
  base::Result<broker::ConnectionConfig> cfg = creds.ConnectionConfigFor(ctx, row.BrokerType);
  if (!cfg) return base::Unexpected(base::Errorf("credentials: %w", cfg.error()));
  base::Result<broker::ConnectorPtr> conn = factory.CreateWithDemoMode(*cfg, false);
  if (!conn) return base::Unexpected(base::Errorf("create connector: %w", conn.error()));
  // The factory stands a simulator in for a connection whose credentials are incomplete. Only a
  // paper connection is simulated by design; anywhere else its starting balance and empty book
  // would be taken, and reported, as the user's real account.
  if (cfg->BrokerType != "paper" && broker::Unwrapped(*conn)->IsMock()) {
    std::string venue = broker::VenueDisplayName(cfg->BrokerType);
    if (venue.empty()) venue = cfg->BrokerType;
    noteSimulatedOnce(row, venue);
    return base::Unexpected(base::Errorf(
        "credentials: %w",
        base::Wrapped(base::Sprintf("your %s connection %q is missing credentials on this "
                                    "computer, so only a simulated account could be built, and "
                                    "it is not used in place of the real one",
                                    venue, row.ConnectionID),
                      {exec::ErrSimulatedLive})));
  }
  return conn;
}

base::Result<broker::ConnectorCapabilities> connProbe::Capabilities(
    const base::Context& ctx, const zelvor::ExecAgentConfig& row) const {
  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) return base::Unexpected(conn.error());
  return (*conn)->Capabilities();
}

base::Result<void> connProbe::Validate(const base::Context& ctx,
                                       const zelvor::ExecAgentConfig& row) const {
  base::Result<broker::ConnectorPtr> conn = connectorFor(ctx, *factory_, vault_, row);
  if (!conn) return base::Unexpected(conn.error());
  // A session probe speaks for the venue itself; the decorators add nothing to a login.
  if (auto prober = broker::As<SessionProber>(*conn)) return prober->ProbeSession(ctx);
  return (*conn)->ValidateCredentials(ctx);
}

}  // namespace zelvor::app
