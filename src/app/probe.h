// The connection probe: a working venue connector for one execution-configuration row, built
// from the vault's credentials and the connector factory without going through the poller's
// executors. The equity reporter, the reconciliation loop, the prop-firm equity provider and the
// control API (a connection's capabilities, a credential test, its leverage choices) use it.
//
// connectorFor builds a fresh decorated connector on every call; nothing is cached, so a
// credential the user has just changed is used at once. connProbe is the control API's view of
// a connection built on it. Failures wrap their cause ("credentials: %w", "create connector:
// %w"), so the vault's or the venue's own words reach the user.
//
// Thread-safety: connProbe holds shared references set at construction and nothing that
// changes; the factory and the vault may be used from any thread, so one probe serves any
// number of callers at once.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/types.h"
#include "vault/vault.h"
#include "zelvor/records.h"

namespace zelvor::app {

// The venue connector's own session probe (declared with the other connector abilities, so
// that a connector below this module can offer it).
using SessionProber = broker::SessionProber;

// The decorated connector of the row's connection: the vault's credentials for the row's
// connection id, margin switch and leverage cap, handed to the factory with demo mode off.
// Failures: "credentials: %w", "create connector: %w". A connection that is not "paper" but for
// which the factory could only build a simulator (its credentials are incomplete) is refused
// with "credentials: %w" wrapping exec::ErrSimulatedLive, and logged once per connection for
// the life of the process: a simulated balance or book must never pass for the real account.
base::Result<broker::ConnectorPtr> connectorFor(const base::Context& ctx,
                                                const broker::ConnectorFactory& factory,
                                                const std::shared_ptr<vault::Vault>& v,
                                                const zelvor::ExecAgentConfig& row);

class connProbe {
 public:
  connProbe(std::shared_ptr<const broker::ConnectorFactory> factory,
            std::shared_ptr<vault::Vault> v)
      : factory_(std::move(factory)), vault_(std::move(v)) {}

  // The capabilities of the row's connector, or connectorFor's failure.
  base::Result<broker::ConnectorCapabilities> Capabilities(
      const base::Context& ctx, const zelvor::ExecAgentConfig& row) const;
  // None when the connection's credentials work: the venue connector's session probe when it
  // offers one, else ValidateCredentials through the decorators. Otherwise connectorFor's or the
  // venue's failure.
  base::Result<void> Validate(const base::Context& ctx, const zelvor::ExecAgentConfig& row) const;

 private:
  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
};

}  // namespace zelvor::app
