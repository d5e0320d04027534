// Every order of this app that may rest on one account and market, as every road asks for it: the
// ids the twins hold (their stop, their stop placed without a verdict, their take-profit) and the
// orders the record of what may still rest keeps once no twin names them (store::RestingOrders),
// each with its connection, side, size and state. The sweeps, the cancels before a close, the
// account check and a stop move's list of other connections' stops ask here, so that no road
// forgets an order another road still knows of, and none takes another connection's for its own.
//
// Accounts are told apart as the account share tells them (account_share.cpp): the venue's id of
// the account where the venue names one, else the address the connection reaches the venue at,
// else only the venue (every connection to it may share the account).
//
// Thread-safety: the functions read the twin store and its record, each under its own lock; they
// keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "exec/executor.h"
#include "store/resting_orders.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {

struct AppOrder {
  std::string ConnectionID;
  std::string Market;  // the symbol it was booked under
  std::string Side;    // of the leg it protects
  std::string OrderID;
  std::string ClientOrderID;
  // What it could sell: its twin's size (0: not known, take it as all that connection holds).
  double Qty = 0;
  // A twin's: kTwinStop, kTwinUnconfirmedStop or kTwinTakeProfit; the record's: its state.
  std::string State;
  bool OnRecord = false;  // kept by the record: no open twin names it
  std::string Twin;       // the key of the twin it was placed for
};

inline constexpr std::string_view kTwinStop = "stop";
inline constexpr std::string_view kTwinUnconfirmedStop = "stop_unconfirmed";
inline constexpr std::string_view kTwinTakeProfit = "take_profit";

// Whether the twin names the order by one of its ids (its stop, its stop placed without a verdict,
// its take-profit).
bool TwinNamesOrder(const store::Twin& t, std::string_view order_id, std::string_view client_id);

// The account the connection behind executor trades, as far as the app can tell (the venue alone
// where it cannot tell more; a read that fails tells nothing).
store::RestingAccount AccountOfConnection(const base::Context& ctx, exec::Executor& executor);

// The order names the account the connection behind executor trades (nothing when there is no
// executor: the order then counts as any account's of its venue).
void NameAccount(const base::Context& ctx, exec::Executor* executor, store::RestingOrder& order);

// What a road asks about.
struct AppOrdersQuery {
  // Orders of this connection only (empty: of every connection that may share the account).
  std::string ConnectionID;
  std::string Side;  // orders of this leg side only (empty: both)
  // The account's own orders (none given: the account of every connection, the venue alone).
  const store::RestingAccount* Account = nullptr;
  std::string Venue;  // with no account: the venue the record's orders are on (empty: any)
  // Only the record's orders no open twin of their connection names (without: the record's
  // orders all, beside the twins' ids).
  bool RecordOnly = false;
};

// Every order of this app that may rest on the market (ASCII case ignored; empty: every market):
// first the twins' own ids, then the record's orders. A twin's connection is
// taken as possibly the account's (the twin store does not know which account a connection
// trades); the record's orders are narrowed to the account.
std::vector<AppOrder> AppOrdersOn(const store::TwinStore& twins, std::string_view market,
                                  const AppOrdersQuery& query);

// The record's orders of the leg's connection, market and side that no open twin names and that
// legs does not name yet, added to legs: a sweep or a close of the leg cancels them with its own
// (none of them protects anything of this app's any more, and each could sell what the close
// leaves). Returned so that the caller can drop them from the record once the venue confirms the
// cancel.
std::vector<AppOrder> AddRecordedOrders(const store::TwinStore& twins, std::string_view venue,
                                        exec::ProtectiveLegs& legs);

}  // namespace zelvor::poller
