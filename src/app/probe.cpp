#include "app/probe.h"

#include "base/format.h"
#include "vault/credentials.h"

namespace zelvor::app {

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
