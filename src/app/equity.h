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
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/records.h"

namespace zelvor::app {

// ---- The account summary ----

// One open position of a connection.
struct accountPosition {
  std::string Symbol;
  std::string Side;  // "long" or "short"
  double Qty = 0;
  double Entry = 0;
  double Mark = 0;
  double Liq = 0;
  double LeverageCurrent = 0;
  std::string MarginMode;
  double UnrealizedPnl = 0;
  double UnrealizedPnlPct = 0;  // of the entry notional
  double LiqDistancePct = 0;    // from mark to liquidation, of the mark
  bool NoLiveMark = false;
  std::string ExchangePositionID;
  std::optional<base::Time> OpenedAt;
  std::string PriceUnit;  // "coin" when prices are in the underlying coin
};

constexpr auto JsonFields(base::json::Tag<accountPosition>) {
  namespace j = base::json;
  using T = accountPosition;
  constexpr unsigned o = j::kOmitEmpty;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side), j::Field("qty", &T::Qty),
      j::Field("entry", &T::Entry), j::Field("mark", &T::Mark), j::Field("liq", &T::Liq),
      j::Field("leverage_current", &T::LeverageCurrent), j::Field("margin_mode", &T::MarginMode),
      j::Field("unrealized_pnl", &T::UnrealizedPnl),
      j::Field("unrealized_pnl_pct", &T::UnrealizedPnlPct),
      j::Field("liq_distance_pct", &T::LiqDistancePct), j::Field("no_live_mark", &T::NoLiveMark),
      j::Field("exchange_position_id", &T::ExchangePositionID, o),
      j::Field("opened_at", &T::OpenedAt, o), j::Field("price_unit", &T::PriceUnit, o));
}

// One connection's account.
struct ExchangeAccount {
  std::string ConnectionID;
  std::string AgentSlug;
  std::string Label;
  std::string BrokerType;  // as configured
  bool IsTestnet = false;
  std::string Currency;  // as the venue reports it
  double Equity = 0;     // total balance plus unrealised result
  std::optional<double> EquityUSD;
  double WalletBalance = 0;
  double Available = 0;
  double MarginUsed = 0;
  double MarginAvailable = 0;
  double UnrealizedPnl = 0;
  double VenueMaxLeverage = 0;
  std::vector<accountPosition> Positions;  // written as [] when empty
  base::Time SyncedAt;
  std::string BalanceErr;
  std::string PositionsErr;
  std::string PositionsNote;
  bool EquityPartial = false;  // only the quote-currency balance is known
};

constexpr auto JsonFields(base::json::Tag<ExchangeAccount>) {
  namespace j = base::json;
  using T = ExchangeAccount;
  constexpr unsigned o = j::kOmitEmpty;
  return std::make_tuple(
      j::Field("connection_id", &T::ConnectionID), j::Field("agent_slug", &T::AgentSlug),
      j::Field("label", &T::Label), j::Field("broker_type", &T::BrokerType),
      j::Field("is_testnet", &T::IsTestnet), j::Field("currency", &T::Currency),
      j::Field("equity", &T::Equity), j::Field("equity_usd", &T::EquityUSD, o),
      j::Field("wallet_balance", &T::WalletBalance), j::Field("available", &T::Available),
      j::Field("margin_used", &T::MarginUsed), j::Field("margin_available", &T::MarginAvailable),
      j::Field("unrealized_pnl", &T::UnrealizedPnl),
      j::Field("venue_max_leverage", &T::VenueMaxLeverage), j::Field("positions", &T::Positions),
      j::Field("synced_at", &T::SyncedAt), j::Field("balance_err", &T::BalanceErr, o),
      j::Field("positions_err", &T::PositionsErr, o),
      j::Field("positions_note", &T::PositionsNote, o),
      j::Field("equity_partial", &T::EquityPartial, o));
}

// Totals over the entries of a summary, in USD.
struct AccountAggregate {
  std::string Currency = "USD";
  double LiveEquity = 0;
  double LiveUnrealizedPnl = 0;
  double TestnetEquity = 0;
  std::int64_t ExchangeCount = 0;
  std::int64_t LiveCount = 0;
  std::int64_t TestnetCount = 0;
  std::int64_t ErrorCount = 0;
  double ClosestLiqPct = 0;  // 0: no live position with a live mark and a liquidation price
};

constexpr auto JsonFields(base::json::Tag<AccountAggregate>) {
  namespace j = base::json;
  using T = AccountAggregate;
  return std::make_tuple(
      j::Field("currency", &T::Currency), j::Field("live_equity", &T::LiveEquity),
      j::Field("live_unrealized_pnl", &T::LiveUnrealizedPnl),
      j::Field("testnet_equity", &T::TestnetEquity), j::Field("exchange_count", &T::ExchangeCount),
      j::Field("live_count", &T::LiveCount), j::Field("testnet_count", &T::TestnetCount),
      j::Field("error_count", &T::ErrorCount), j::Field("closest_liq_pct", &T::ClosestLiqPct));
}

// Every connection's account, in the order of the execution configuration.
struct AccountSummary {
  std::vector<ExchangeAccount> Exchanges;
  AccountAggregate Aggregate;
  base::Time UpdatedAt;
  bool Stale = false;  // set by the holder when it serves an old summary
};

constexpr auto JsonFields(base::json::Tag<AccountSummary>) {
  namespace j = base::json;
  using T = AccountSummary;
  return std::make_tuple(j::Field("exchanges", &T::Exchanges), j::Field("aggregate", &T::Aggregate),
                         j::Field("updated_at", &T::UpdatedAt), j::Field("stale", &T::Stale));
}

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
