// Equity reports and the account summary.
//
// Every minute the equity reporter sends the balance and equity of each crypto venue connection
// of the execution configuration to the cloud service, which files one reading per connection
// and minute (prop-firm evaluations rest on them). Webhook connections and every venue outside
// the crypto group are left out; each failure is logged and concerns one connection only.
//
// The account summary is the desktop's own picture of every connection's balance and open
// positions with a few totals. The reconciliation pass builds it (reconcile.h) with
// buildExchangeAccount and buildAccountSummary and hands it to the control API, which serves it
// as JSON with the keys of the tables below.
//
// The background loops of this file and of reconcile.h run one pass at once and one per tick of
// an injected TickSource (the monotonic clock by default), on a thread of their own that a
// BackgroundLoop owns: stopping or destroying it cancels the loop's context and joins the thread.
//
// Thread-safety: the records are plain values. equityReporter keeps only shared references set
// at construction, so passes may run from several threads at once. A BackgroundLoop is used by
// one owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "app/main_loop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/types.h"
#include "controlapi/account.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/records.h"

namespace zelvor::app {

// ---- The account summary ----

// The records live with the control API, which keeps and serves the summary.
using controlapi::AccountAggregate;
using controlapi::accountPosition;
using controlapi::AccountSummary;
using controlapi::ExchangeAccount;

// The entry of one configuration row. account and accountErr come from the account read (an
// empty error: none), positions and positionsErr from the positions read; readAt is SyncedAt.
ExchangeAccount buildExchangeAccount(const zelvor::ExecAgentConfig& row,
                                     const std::optional<broker::AccountInfo>& account,
                                     const base::Error& accountErr,
                                     const std::vector<broker::Position>& positions,
                                     const base::Error& positionsErr, base::Time readAt);

accountPosition toAccountPosition(const broker::Position& p, bool noLiveMark);

// The summary of the entries, built at the given time.
AccountSummary buildAccountSummary(std::vector<ExchangeAccount> entries, base::Time at);

// Empty, USD and the USD stablecoins, after trimming and upper-casing.
bool isUSDFamily(std::string_view currency);

// ---- Connections ----

// Whether the vault holds an entry for the connection that forwards to the user's webhook
// (such a connection has no venue account). False without a vault.
bool webhookConnection(const vault::Vault* v, const std::string& connection_id);

// ---- The equity reporter ----

class equityReporter {
 public:
  // factory and client may be null: a pass then does nothing. v may be null.
  equityReporter(std::shared_ptr<const broker::ConnectorFactory> factory,
                 std::shared_ptr<vault::Vault> v, std::shared_ptr<zelvor::Client> client)
      : factory_(std::move(factory)), vault_(std::move(v)), client_(std::move(client)) {}

  // One pass: one reading per crypto connection of the execution configuration.
  void reportOnce(const base::Context& ctx);

 private:
  void reportRow(const base::Context& ctx, const zelvor::ExecAgentConfig& row);

  std::shared_ptr<const broker::ConnectorFactory> factory_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<zelvor::Client> client_;
};

// ---- Background loops ----

inline constexpr base::Duration kEquityReportInterval = 60 * base::Second;

// The thread of a background loop and the cancellation of its context.
class BackgroundLoop {
 public:
  BackgroundLoop() = default;
  BackgroundLoop(base::CancelFunc cancel, std::thread thread)
      : cancel_(std::move(cancel)), thread_(std::move(thread)) {}
  BackgroundLoop(BackgroundLoop&& other) noexcept = default;
  BackgroundLoop& operator=(BackgroundLoop&& other) noexcept;
  ~BackgroundLoop() { Stop(); }

  // Cancels the loop and waits for its thread to end. Idempotent.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Runs pass once at once, then once per tick of ticks (null: the monotonic clock), until ctx
// ends. Ticks that fall due during a pass collapse into one further pass.
void runEveryTick(const base::Context& ctx, base::Duration period,
                  std::shared_ptr<TickSource> ticks,
                  const std::function<void(const base::Context&)>& pass);

// The equity task: an interval of 0 or below becomes 60 s. Logs "reporting BYOK account equity
// every %s" and reports until ctx ends.
void equityReportLoop(const base::Context& ctx,
                      std::shared_ptr<const broker::ConnectorFactory> factory,
                      std::shared_ptr<vault::Vault> v, std::shared_ptr<zelvor::Client> client,
                      base::Duration interval, std::shared_ptr<TickSource> ticks = nullptr);

// equityReportLoop on a thread of its own, under a child of ctx.
BackgroundLoop StartEquityReports(const base::Context& ctx,
                                  std::shared_ptr<const broker::ConnectorFactory> factory,
                                  std::shared_ptr<vault::Vault> v,
                                  std::shared_ptr<zelvor::Client> client, base::Duration interval,
                                  std::shared_ptr<TickSource> ticks = nullptr);

}  // namespace zelvor::app
