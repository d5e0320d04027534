// Reconciliation: once a minute, what each venue account really holds.
//
// A pass reads the open positions of every connection of the execution configuration whose
// venue keeps an account book and, for the crypto venues among them, tells the cloud service
// what the venue holds so that it can reconcile its records of real executions. Positions are
// reported only when the read is trustworthy: a failed read, or a venue whose feed cannot see
// the positions this app opened, reports nothing rather than a flat book. In the same pass,
// when an account sink (the control API) is set, each connection's account is read too and the
// account summary (equity.h) is built and handed to the sink; a pass cut short by cancellation
// hands nothing, so the sink keeps the previous summary.
//
// Thread-safety: set the sink and the optional readers before the first pass; they are not
// changed afterwards. Passes keep no state, so the loop and the control API may run passes at
// the same time; the sink guards itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/equity.h"
#include "app/main_loop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/types.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/records.h"

namespace zelvor::app {

inline constexpr base::Duration kReconcileInterval = 60 * base::Second;

// Where a pass publishes the account summary (the control API).
class accountSink {
 public:
  virtual ~accountSink() = default;
  virtual void SetAccount(AccountSummary summary) = 0;
};

// HasAccountBook and QuoteBalanceOnly of the venue's declaration, for the broker type parsed
// with ParseBrokerType; false for a type the registry does not know.
bool accountBookVenue(std::string_view broker_type);
bool quoteBalanceOnlyVenue(std::string_view broker_type);

class connReconciler {
 public:
  // factory and client may be null: a pass then does nothing. v may be null.
  connReconciler(std::shared_ptr<const broker::ConnectorFactory> factory,
                 std::shared_ptr<vault::Vault> v, std::shared_ptr<zelvor::Client> client)
      : factory_(std::move(factory)), vault_(std::move(v)), client_(std::move(client)) {}

  // The account sink, or null when there is no control API.
  std::shared_ptr<accountSink> cache;

  // Readers that replace the connector reads when set (start-up sets none).
  std::function<base::Result<std::vector<broker::Position>>(const base::Context&,
                                                            const zelvor::ExecAgentConfig&)>
      fetch;
  std::function<base::Result<std::optional<broker::AccountInfo>>(const base::Context&,
                                                                 const zelvor::ExecAgentConfig&)>
      fetchAccount;
  std::function<bool(const zelvor::ExecAgentConfig&)> fetchBlindFeed;
  std::function<base::Result<double>(const base::Context&, const zelvor::ExecAgentConfig&,
                                     const std::string& currency)>
      fetchIndex;

  // One pass.
  void reconcileOnce(const base::Context& ctx);

  // What one connection holds. An empty error is no failure.
  struct Snapshot {
    std::vector<broker::Position> positions;
    base::Error positionsErr;
    std::optional<broker::AccountInfo> account;
    base::Error accountErr;
    bool blindFeed = false;  // the venue cannot see the positions this app opened
  };
  Snapshot snapshotConnection(const base::Context& ctx, const zelvor::ExecAgentConfig& row,
                              bool wantAccount);

  // The entry's equity in USD for a coin-denominated account, when an index price is known.
  std::optional<double> coinEquityUSD(const base::Context& ctx, const zelvor::ExecAgentConfig& row,
                                      const ExchangeAccount& entry);

  // The venue's index price of a currency (its perpetual's index), or a failure.
  base::Result<double> indexPrice(const base::Context& ctx, const zelvor::ExecAgentConfig& row,
                                  const std::string& currency);

 private:
  void reportPositions(const base::Context& ctx, const zelvor::ExecAgentConfig& row,
                       const Snapshot& snap, base::Time reconciledAt);

  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<zelvor::Client> client_;
};

// The reconciliation task: logs "reconciling BYOK positions every %s" and runs a pass at once
// and one per tick until ctx ends. Start-up gives 60 s; an interval of 0 or below is taken as
// 60 s.
void reconcileLoop(const base::Context& ctx, base::Duration interval,
                   std::shared_ptr<connReconciler> reconciler,
                   std::shared_ptr<TickSource> ticks = nullptr);

// reconcileLoop on a thread of its own, under a child of ctx.
BackgroundLoop StartReconciliation(const base::Context& ctx,
                                   std::shared_ptr<connReconciler> reconciler,
                                   base::Duration interval,
                                   std::shared_ptr<TickSource> ticks = nullptr);

}  // namespace zelvor::app
