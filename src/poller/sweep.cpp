// The sweep of the protective orders a closed twin leaves at its venue. After every close and
// every stop fill, the orders this app placed for the twin are cancelled, once the venue's leg is
// flat, and confirmed gone (exec::ProtectiveLegCanceller). A sweep that cannot confirm them is
// written down (an intent of kind "sweep", with the closed twin and the tries made) and tried
// again at the start of the next passes, also while the poller is paused and after a restart;
// after the last try the user is told, so that no order of a closed position is left resting in
// silence (a leftover close-position order would close the next position opened on the symbol).
// A retry runs under the twin lock; one that sweeps the leg's own orders is dropped once a twin
// holds the leg again (the orders there then protect that position), one that names only the
// closed twin's recorded orders goes on.
//
// An earlier build named its stops and take-profits after no connection, so no sweep of this one
// takes them (any connection of the account may have placed them): one that was left on a leg
// after a whole close would close the user's next position there. Once per connection they are
// looked for and said to the user, never touched.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "exec/executor.h"
#include "poller/app_orders.h"
#include "poller/poller.h"
#include "poller/recorded_elsewhere.h"
#include "poller/twin_close.h"
#include "poller/unlanded_stops.h"
#include "store/resting_orders.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace {

// How many passes a sweep that cannot confirm its orders gone is tried in, the first included.
constexpr int kMaxSweepTries = 10;
// How many loadings of the configuration the look for an earlier build's orders is tried in.
constexpr int kMaxEarlierOrdersTries = 10;

std::string sweepKey(const store::Twin& t) {
  return std::string(store::kIntentSweep) + ":" + t.ConnectionID + "|" + t.Slug + "|" + t.Symbol +
         "|" + t.Side + "|" + t.ExchangePositionID;
}

// The trade-log row a retired twin still owes: its close, as the road that retired it had it.
struct owedTradeClose {
  double ExitPrice = 0;
  std::optional<double> PnLPct;
  std::string OrderID;
};
constexpr auto JsonFields(base::json::Tag<owedTradeClose>) {
  namespace j = base::json;
  using T = owedTradeClose;
  return std::make_tuple(j::Field("exit_price", &T::ExitPrice),
                         j::Field("pnl_pct", &T::PnLPct, j::kOmitEmpty),
                         j::Field("order_id", &T::OrderID, j::kOmitEmpty));
}

// What a sweep still owed keeps beside its intent.
struct owedSweep {
  store::Twin Twin;
  bool OnlyRecorded = false;  // it names only the twin's own orders (exec::CancelledLegs)
  std::optional<owedTradeClose> Trade;
};
constexpr auto JsonFields(base::json::Tag<owedSweep>) {
  namespace j = base::json;
  using T = owedSweep;
  return std::make_tuple(j::Field("twin", &T::Twin),
                         j::Field("only_recorded", &T::OnlyRecorded, j::kOmitEmpty),
                         j::Field("trade", &T::Trade, j::kOmitEmpty));
}

store::OrderIntent sweepIntent(const store::Twin& twin, int tries, std::string reason,
                               base::Time at, std::string detail) {
  store::OrderIntent in =
      twinIntent(store::kIntentSweep, sweepKey(twin), twin, at, std::move(detail));
  in.State = std::string(store::kIntentUnknown);
  in.Checks = tries;
  in.Reason = std::move(reason);
  return in;
}

}  // namespace

int Poller::sweepProtectiveLegs(const base::Context& ctx, const store::Twin& twin) {
  return sweepClosedTwin(ctx, twin, 0);
}

int Poller::sweepClosedTwin(const base::Context& ctx, const store::Twin& twin, int tried) {
  const std::string key = sweepKey(twin);
  // An earlier sweep of the same leg still owed is settled by this one (a removal of nothing
  // writes nothing).
  auto settled = [&] {
    if (base::Result<void> r = intents().Remove(key); !r) {
      logf("local protection: the sweep of %s is done, but its record could not be removed (%v)",
           twin.Symbol, r.error());
    }
  };
  std::shared_ptr<exec::Executor> executor = executorForTwin(twin);
  if (!executor) {
    settled();
    return 0;
  }
  auto* canceller = dynamic_cast<exec::ProtectiveLegCanceller*>(executor.get());
  if (canceller == nullptr) {
    settled();
    return 0;
  }
  exec::ProtectiveLegs legs{.Symbol = twin.Symbol,
                            .Side = twin.Side,
                            .PositionID = twin.ExchangePositionID,
                            .Owner = twin.ConnectionID,
                            .OpenedAt = twin.OpenedAt};
  if (!twin.ProtectOrderID.empty()) legs.OrderIDs.push_back(twin.ProtectOrderID);
  // Its take-profit is named too: one placed under an id that names no connection (an entry read
  // back after a lost answer) is otherwise left to sell the next position of the leg.
  for (const std::string* id : {&twin.UnconfirmedStopClientID, &twin.TPClientOrderID}) {
    if (!id->empty()) legs.ClientOrderIDs.push_back(*id);
  }
  legs.RecordedElsewhere = StopsRecordedElsewhere(Twins.get(), twin);
  // The orders of this connection the record says may still rest on the leg, and no open twin
  // names, go with the twin's own: none of them protects anything of this app's any more.
  store::RestingOrders* record = Twins ? &Twins->Resting() : nullptr;
  const std::vector<AppOrder> recorded = record != nullptr
                                             ? AddRecordedOrders(*Twins, executor->Venue(), legs)
                                             : std::vector<AppOrder>();
  const exec::CancelledLegs swept = canceller->CancelProtectiveLegs(ctx, legs);

  if (!swept.Err) {
    if (record != nullptr) {
      for (const AppOrder& o : recorded) {
        if (SweepShowsGone(o.OrderID)) (void)record->Ended(o.ConnectionID, o.OrderID);
      }
      if (!twin.ProtectOrderID.empty()) (void)record->Ended(twin.ConnectionID, twin.ProtectOrderID);
      // The twin's placement without a verdict outlives it on the record: the venue may not hold
      // it yet, and it would lock or sell what the close left to others once it lands. (Where the
      // record names it already, it keeps what it knows of it.)
      if (!twin.UnconfirmedStopClientID.empty() &&
          !record->Find(twin.ConnectionID, twin.UnconfirmedStopClientID)) {
        store::RestingOrder unlanded = UnlandedStop(twin, executor->Venue(), now());
        NameAccount(ctx, executor.get(), unlanded);
        if (base::Result<void> r = record->Note(std::move(unlanded)); !r) {
          logf(
              "local protection: this app's stop placed under client order id %s on %s may still "
              "land, and could not be recorded (%v)",
              twin.UnconfirmedStopClientID, twin.Symbol, r.error());
        }
      }
    }
    settled();
    if (swept.LegOpen && swept.Cancelled > 0) {
      logf(
          "local protection: cancelled %d protective order(s) sized to the closed %s %s; %s still "
          "holds the rest of that leg",
          swept.Cancelled, twin.Side, twin.Symbol, executor->Venue());
    } else if (swept.LegOpen) {
      logf(
          "local protection: %s %s is closed for this app, but %s still holds that leg; its "
          "protective orders are left to protect what is open",
          twin.Side, twin.Symbol, executor->Venue());
    } else if (swept.Cancelled > 0) {
      logf("local protection: cancelled %d leftover protective order(s) on %s after closing it",
           swept.Cancelled, twin.Symbol);
    }
    // The leg is flat: an order an earlier build left there, which no sweep of this one may take,
    // would close the next position opened on it. It is looked for again now, not only at start.
    if (!swept.LegOpen) {
      {
        std::lock_guard lock(unenforcedMu_);
        earlierOrdersChecked_.erase(twin.ConnectionID);
        earlierOrdersTries_.erase(twin.ConnectionID);
      }
      noteEarlierBuildsOrders(ctx);
    }
    return swept.Cancelled;
  }

  const int tries = tried + 1;
  // What the twin named may still rest: once this sweep gives up, the record keeps it, and every
  // pass asks for it by its own id.
  if (record != nullptr && tries >= kMaxSweepTries) {
    for (const std::string* id : {&twin.ProtectOrderID, &twin.UnconfirmedStopClientID}) {
      if (id->empty()) continue;
      store::RestingOrder left{.Venue = executor->Venue(),
                               .Market = twin.Symbol,
                               .ConnectionID = twin.ConnectionID,
                               .Slug = twin.Slug,
                               .Side = twin.Side,
                               .State = std::string(store::kRestingLeft),
                               .Qty = twin.Qty,
                               .Twin = protectionStateKey(twin),
                               .SentAt = now(),
                               .Why = swept.Err.Text()};
      (id == &twin.ProtectOrderID ? left.OrderID : left.ClientOrderID) = *id;
      NameAccount(ctx, executor.get(), left);
      if (base::Result<void> r = record->Note(std::move(left)); !r) {
        logf(
            "local protection: this app's order %s on %s may still rest, and could not be "
            "recorded (%v)",
            *id, twin.Symbol, r.error());
      }
    }
  }
  if (tries < kMaxSweepTries) {
    // Written down, so that neither the next pass nor a restart forgets it.
    base::Result<std::string> detail =
        base::json::Marshal(owedSweep{.Twin = twin, .OnlyRecorded = swept.OnlyRecorded});
    base::Result<void> kept =
        detail ? intents().Put(sweepIntent(twin, tries, swept.Err.Text(), now(), *detail))
               : base::Result<void>(base::Unexpected(detail.error()));
    if (!kept) {
      logf("local protection: the sweep of %s could not be written down for the next pass: %v",
           twin.Symbol, kept.error());
    }
    logf(
        "local protection: %s is closed, but its stop or take-profit left on the exchange could "
        "not be confirmed cancelled (%v) -- trying again on the next pass (%d/%d); if one is still "
        "resting it can close the next position opened on %s",
        twin.Symbol, swept.Err, tries, kMaxSweepTries, twin.Symbol);
    return swept.Cancelled;
  }
  settled();
  const std::string message = base::Sprintf(
      "%s is closed, but a stop or take-profit this app placed for it could not be confirmed "
      "cancelled on %s after %d tries (%v) -- check your open orders there: a leftover one can "
      "close the next position you open on %s",
      twin.Symbol, executor->Venue(), tries, swept.Err, twin.Symbol);
  logf("local protection: %s", message);
  reportExecFailureAs(ctx, "desktop:auto:" + twin.Slug, twin.Slug, twin.Symbol, twin.Side, message,
                      std::nullopt);
  return swept.Cancelled;
}

void Poller::oweSweepAfterRetiring(const store::Twin& twin, double exit_price,
                                   std::optional<double> pnl_pct, const std::string& order_id) {
  base::Result<std::string> detail = base::json::Marshal(owedSweep{
      .Twin = twin,
      .Trade = owedTradeClose{.ExitPrice = exit_price, .PnLPct = pnl_pct, .OrderID = order_id}});
  base::Result<void> kept = detail ? intents().Put(sweepIntent(twin, 0, "", now(), *detail))
                                   : base::Result<void>(base::Unexpected(detail.error()));
  if (!kept) {
    logf("local protection: what %s still owes once retired could not be written down (%v)",
         twin.Symbol, kept.error());
  }
}

void Poller::closeRetiredTradeRow(const store::Twin& twin, double exit_price,
                                  std::optional<double> pnl_pct, const std::string& order_id,
                                  bool only_its_own) {
  if (!TradeLog) return;
  // After a restart, the row of this very position only: a newer one of the leg opened since is
  // not this close's.
  if (only_its_own) {
    std::optional<store::TradeEntry> row =
        TradeLog->OpenRow(twin.ConnectionID, twin.Symbol, twin.Side, twin.ExchangePositionID);
    if (!row || row->OpenedAt != twin.OpenedAt) return;
  }
  if (base::Result<void> r = TradeLog->Close(twin.ConnectionID, twin.Symbol, twin.Side, exit_price,
                                             now(), pnl_pct, order_id, twin.ExchangePositionID);
      !r) {
    logf("%s: failed to update trade log (continuing): %v", twin.Symbol, r.error());
  }
}

void Poller::retryPendingSweeps(const base::Context& ctx) {
  // Under the twin lock from the leg's read to the cancels: an entry of the leg made between
  // the two would rest its own stop and take-profit there, and the sweep would take them for
  // the closed twin's leftovers.
  std::lock_guard twin_lock(twinMu_);
  for (const store::OrderIntent& in : intents().All()) {
    if (in.Kind != store::kIntentSweep) continue;
    if (ctx.Err()) return;
    base::Result<owedSweep> owed = base::json::Unmarshal<owedSweep>(in.Detail.Text());
    if (!owed) {
      logf(
          "local protection: a sweep of %s owed from an earlier pass could not be read (%v) -- "
          "check your open %s orders for a stop or take-profit left from a closed position",
          in.Symbol, owed.error(), in.Symbol);
      (void)intents().Remove(in.Key);
      continue;
    }
    const store::Twin& twin = owed->Twin;
    if (owed->Trade && Twins) {
      // Written before its twin's retirement, which did not happen: nothing is owed yet (the
      // road retires it again, and writes this down again first).
      if (std::optional<store::Twin> still = Twins->GetTwin(twin);
          still && still->OpenedAt == twin.OpenedAt) {
        (void)intents().Remove(in.Key);
        continue;
      }
    }
    // A retired twin's trade-log row, when the app stopped before it was closed.
    if (owed->Trade) {
      closeRetiredTradeRow(twin, owed->Trade->ExitPrice, owed->Trade->PnLPct, owed->Trade->OrderID,
                           true);
    }
    // Once a twin holds the leg again, the app's orders there are that position's protection:
    // no sweep of the leg's own orders can tell them from the closed twin's. A sweep that names
    // only the closed twin's own orders (a holding's stop, by its id) takes nothing of the new
    // position's, and goes on: a stop left from the old holding would sell the new one.
    // Held again under any spelling of the market: a leg the closed one was booked before every
    // road named markets is the same leg as the one booked under its name since.
    auto heldAgain = [&] {
      const MarketNames names = namesOnConnection(ctx, twin.ConnectionID);
      return Twins->HasLeg(twin.ConnectionID,
                           twinSymbolFor(names, twin.ConnectionID, names(twin.Symbol), twin.Side),
                           twin.Side);
    };
    if (!owed->OnlyRecorded && Twins && heldAgain()) {
      (void)intents().Remove(in.Key);
      logf(
          "local protection: the leftover stop or take-profit of the closed %s %s is no longer "
          "swept: this app holds that leg again, and the orders there now protect the new "
          "position -- check your open %s orders for one left from the old position",
          twin.Side, twin.Symbol, twin.Symbol);
      continue;
    }
    sweepClosedTwin(ctx, twin, in.Checks);
  }
}

void Poller::noteEarlierBuildsOrders(const base::Context& ctx) {
  std::optional<std::map<std::string, zelvor::ExecAgentConfig>> config = ExecConfigSnapshot();
  if (!config) return;
  // What a record of this app names is its road's to settle: a twin's own stop, one the record of
  // what may still rest keeps, one a sweep still owes.
  std::set<std::string> recorded;
  auto record = [&](const store::Twin& t) {
    for (const std::string* id :
         {&t.ProtectOrderID, &t.UnconfirmedStopClientID, &t.TPClientOrderID}) {
      if (!id->empty()) recorded.insert(*id);
    }
  };
  bool recordsRead = false;
  for (const auto& [slug, row] : *config) {
    const std::string& conn = row.ConnectionID;
    if (conn.empty()) continue;
    {
      std::lock_guard lock(unenforcedMu_);
      if (earlierOrdersChecked_.contains(conn)) continue;
    }
    std::shared_ptr<exec::Executor> executor = executorFor(slug, row);
    auto* finder = dynamic_cast<exec::UnnamedProtectiveFinder*>(executor.get());
    if (finder == nullptr) {
      std::lock_guard lock(unenforcedMu_);
      earlierOrdersChecked_.insert(conn);
      continue;
    }
    base::Result<std::vector<exec::UnnamedProtective>> found =
        finder->UnnamedProtectiveOnFlatLegs(ctx);
    {
      std::lock_guard lock(unenforcedMu_);
      if (!found) {
        const int tries = ++earlierOrdersTries_[conn];
        if (tries < kMaxEarlierOrdersTries) continue;
        earlierOrdersChecked_.insert(conn);
        logf(
            "WARNING: could not look through your open orders on %s (connection %s) for a stop or "
            "take-profit an earlier version of this app left on a closed position (%v); check "
            "them yourself: an order whose client id is \"sl-\" or \"tp-\" and a number, on a "
            "market where you hold nothing, closes the next position you open there",
            venueName(executor->Venue()), conn, found.error());
        continue;
      }
      if (!earlierOrdersChecked_.insert(conn).second) continue;
    }
    if (!recordsRead) {
      recordsRead = true;
      // Every order of this app that may rest: the twins' own, and the record's.
      if (Twins) {
        for (const AppOrder& o : AppOrdersOn(*Twins, "", {})) {
          for (const std::string* id : {&o.OrderID, &o.ClientOrderID}) {
            if (!id->empty()) recorded.insert(*id);
          }
        }
      }
      for (const store::OrderIntent& in : intents().All()) {
        if (in.Kind != store::kIntentSweep) continue;
        if (auto owed = base::json::Unmarshal<owedSweep>(in.Detail.Text())) record(owed->Twin);
      }
    }
    for (const exec::UnnamedProtective& o : *found) {
      if (recorded.contains(o.OrderID) || recorded.contains(o.ClientOrderID)) continue;
      {
        std::lock_guard lock(unenforcedMu_);
        if (!earlierOrdersNamed_.insert(executor->Venue() + "|" + o.OrderID).second) continue;
      }
      const std::string what = o.Quantity > 0 ? base::Sprintf("%s %v", o.Side, o.Quantity)
                               : o.Side == "sell"
                                   ? std::string("sell the whole long position")
                                   : std::string("buy back the whole short position");
      const std::string message = base::Sprintf(
          "a %s an earlier version of this app placed still rests on %s %s (order %s, client id "
          "%s) though you hold no %s position there: at %v it would %s, closing the next %s "
          "position you open on %s. This app cannot tell which of your connections to this "
          "account placed it, so it leaves it alone: cancel it on %s unless you keep it on "
          "purpose.",
          o.TakeProfit ? "take-profit" : "stop-loss", venueName(executor->Venue()), o.Symbol,
          o.OrderID, o.ClientOrderID, o.Leg, o.Trigger, what, o.Leg, o.Symbol,
          venueName(executor->Venue()));
      logf("WARNING: %s", message);
      // Told to the user, not only the log: once per order.
      reportExecFailureAs(ctx, "desktop:auto:" + slug, slug, o.Symbol, o.Leg, message,
                          std::nullopt);
    }
  }
}

}  // namespace zelvor::poller
