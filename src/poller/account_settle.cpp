// Holding the records of each market against what the account holds (see account_settle.h).

#include "poller/account_settle.h"
#include "poller/account_share.h"
#include "poller/entry_leg_since.h"
#include "poller/recorded_elsewhere.h"
#include "poller/stop_sold_by_trades.h"
#include "poller/watched_answers.h"
#include "poller/watched_close.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/rat.h"
#include "base/strings.h"
#include "broker/verdicts.h"
#include "exec/executor.h"
#include "execution/lifecycle.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/twin_store.h"
#include "zelvor/reports.h"

namespace zelvor::poller {
namespace {

constexpr std::string_view kClosedOutsideEvent = "venue_closed";
// A venue clock a little behind this one may stamp the close's fill before it went out here.
constexpr base::Duration kUntoldClockSlack = base::Second * 10;

bool unknownSize(const store::Twin& t) {
  return !t.SizeUnknownReason.empty() || !(t.Qty > 0) || !std::isfinite(t.Qty);
}

// Whether this app's order placed under the client order id for the twin (its take-profit, or its
// stop placed without a verdict) may have sold some of it, read by that id.
bool placementMaySell(const base::Context& ctx, exec::Executor& executor, const store::Twin& t,
                      const std::string& client_order_id,
                      const std::vector<std::string>& recorded_elsewhere, bool all_gone) {
  auto* finder = dynamic_cast<exec::UnconfirmedStopFinder*>(&executor);
  if (finder == nullptr) return true;
  const exec::UnconfirmedStop found =
      finder->FindUnconfirmedStop(ctx, t.Symbol, client_order_id, recorded_elsewhere);
  if (found.Sold.Sold()) return true;
  // Not among the orders the venue lists, and beyond what its reads of the id reach.
  const bool gone_unread = all_gone && found.state == exec::UnconfirmedStop::State::kUnknown &&
                           base::Is(found.Why, broker::ErrCannotSayNone);
  if (found.state == exec::UnconfirmedStop::State::kResting) {
    // Still resting says nothing of what it filled: its own record does. One that rests with
    // nothing filled sold nothing, and the holding's fall is someone else's doing (the user's
    // close by hand); it is swept with the record it protects.
    auto* prober = dynamic_cast<exec::OwnStopFillProber*>(&executor);
    if (prober == nullptr || found.OrderID.empty()) return true;
    const exec::OwnStopFillStatus st =
        prober->OwnStopFill(ctx, t.Symbol, found.OrderID, t.OpenedAt);
    return !st.known || st.filled || st.filledQty > 0;
  }
  // "None" sold nothing so far, whether the venue's engine still holds it or not: the venue's
  // record of an order that filled answers for it by its id.
  return !gone_unread && found.state != exec::UnconfirmedStop::State::kNone;
}

// Whether a protective order of the twin may have sold some of it: only its own record, saying
// it sold nothing, lets the holding speak. Once the account holds none of the leg (all_gone), an
// order the venue lists no more among those that work, and whose record its reads no longer
// reach, holds nothing back either: whatever it did, the position is gone, nothing of it can sell
// any more, and asking again will never tell more.
bool protectiveMaySell(const base::Context& ctx, exec::Executor& executor, const store::Twin& t,
                       const std::vector<std::string>& recorded_elsewhere, bool all_gone) {
  if (!t.ProtectOrderID.empty()) {
    auto* prober = dynamic_cast<exec::OwnStopFillProber*>(&executor);
    if (prober == nullptr) return true;
    const exec::OwnStopFillStatus st =
        prober->OwnStopFill(ctx, t.Symbol, t.ProtectOrderID, t.OpenedAt);
    const bool gone_unread =
        all_gone && !st.known && st.beyondReach && base::Is(st.why, broker::ErrNoLongerWorks);
    if (!gone_unread && (!st.known || st.filled || st.filledQty > 0)) return true;
  }
  return !t.TPClientOrderID.empty() &&
         placementMaySell(ctx, executor, t, t.TPClientOrderID, recorded_elsewhere, all_gone);
}

// Whether a stop of this app that the venue may not have shown yet -- placed under client_id
// without a verdict, or known by order_id -- may have sold some of a leg the account holds none of
// any more. Only what the venue shows of it can say so: one that never stood there (its engine
// may still hold the request) or that rests having sold nothing did not sell the position,
// whatever it does later, and it is cancelled once it shows (the record of what may still rest
// keeps it). One whose own record the venue's reads no longer reach holds nothing back either:
// the position is gone whatever it did, and asking again will never tell.
bool lateStopMaySell(const base::Context& ctx, exec::Executor& executor, const std::string& symbol,
                     const std::string& client_id, const std::string& order_id,
                     base::Time opened_at, const std::vector<std::string>& recorded_elsewhere) {
  store::Twin placed;
  placed.Symbol = symbol;
  placed.OpenedAt = opened_at;
  if (!client_id.empty()) {
    return placementMaySell(ctx, executor, placed, client_id, recorded_elsewhere, true);
  }
  if (order_id.empty()) return true;
  placed.ProtectOrderID = order_id;
  return protectiveMaySell(ctx, executor, placed, recorded_elsewhere, true);
}

// What of a coin holding of held the stops of other connections' records lock on the account of
// executor, and those records, where the account holds less than the records of every connection
// together: a stop this connection's own reads show resting on its account, having sold nothing,
// holds its record's coins aside, so a sale by hand could not take them and they are none of this
// connection's. Each is asked for only where something is missing (a read each).
struct lockedCoins {
  double qty = 0;
  std::vector<store::Twin> twins;
};
// Other connections' records of the leg's market and side with a stop of their own, whose coins
// that stop may keep aside. A record whose size is in doubt counts too: its stop, read resting
// with nothing sold, still holds what it was placed for (the record's size when it was) aside.
std::vector<const store::Twin*> stoppedOthers(const store::Twin& leg, const MarketNames& names,
                                              const std::vector<store::Twin>& all) {
  std::vector<const store::Twin*> others;
  if (leg.ConnectionID.empty()) return others;
  const std::string market = names(leg.Symbol);
  for (const store::Twin& t : all) {
    if (t.Side != leg.Side || names(t.Symbol) != market) continue;
    if (!t.ConnectionID.empty() && t.ConnectionID != leg.ConnectionID &&
        !t.ProtectOrderID.empty() && t.Qty > 0 && std::isfinite(t.Qty)) {
      others.push_back(&t);
    }
  }
  return others;
}

// always: asked though the account holds as much as the records (the user bought back what was
// sold by hand).
lockedCoins coinsLockedForOthers(const base::Context& ctx, exec::Executor& executor,
                                 const store::Twin& leg, const MarketNames& names,
                                 const std::vector<store::Twin>& all, double held,
                                 bool always = false) {
  if (leg.ConnectionID.empty()) return {};
  auto* prober = dynamic_cast<exec::OwnStopFillProber*>(&executor);
  if (prober == nullptr) return {};
  const std::string market = names(leg.Symbol);
  double recorded = 0;
  for (const store::Twin& t : all) {
    if (t.Side == leg.Side && names(t.Symbol) == market) recorded += t.Qty;
  }
  const std::vector<const store::Twin*> others = stoppedOthers(leg, names, all);
  if (others.empty() || (!always && !(held + store::kDustQty < recorded))) return {};
  lockedCoins locked;
  for (const store::Twin* t : others) {
    const exec::OwnStopFillStatus st =
        prober->OwnStopFill(ctx, t->Symbol, t->ProtectOrderID, t->OpenedAt);
    if (st.known && !st.filled && !st.cancelled && !st.ended && !(st.filledQty > 0)) {
      locked.qty += t->Qty;
      locked.twins.push_back(*t);
    }
  }
  locked.qty = std::min(locked.qty, held);
  return locked;
}

}  // namespace

std::optional<std::string> OrderOfThisAppMayExplain(const std::vector<store::Twin>& records,
                                                    const AppOrders& app) {
  if (records.empty()) return std::nullopt;
  const store::Twin& first = records.front();
  const std::string market = app.marketOf ? app.marketOf(first.Symbol) : first.Symbol;
  for (const store::OrderIntent& in : app.intents) {
    if (in.State == store::kIntentDone || in.Kind == store::kIntentFlatten) continue;
    // An entry still looked for after its window can only add to its own side. A close still
    // looked for is asked again after the holding is read (Poller::settleWithAccount), so that
    // one the venue does not show holds nothing back for the months it is looked for.
    if (in.State == store::kIntentWatched && (in.Side == first.Side || IsWatchedClose(in))) {
      continue;
    }
    if (!in.ConnectionID.empty() && !first.ConnectionID.empty() &&
        in.ConnectionID != first.ConnectionID) {
      continue;
    }
    if (in.Symbol.empty()) continue;
    const std::string named = app.marketOf ? app.marketOf(in.Symbol) : in.Symbol;
    if (named != market) continue;
    return base::Sprintf("an order of this app on %s is still being settled (%s %s, %s)", in.Symbol,
                         in.Kind, in.Side, in.State);
  }
  for (const AppOrder& o : app.resting) {
    if (!o.Side.empty() && o.Side != first.Side) continue;
    const std::string named = app.marketOf ? app.marketOf(o.Market) : o.Market;
    if (named != market) continue;
    return base::Sprintf("this app's order %s on %s may still rest there and sell (%s)",
                         o.OrderID.empty() ? o.ClientOrderID : o.OrderID, o.Market, o.State);
  }
  for (const store::Twin& t : records) {
    if (!t.UnconfirmedStopClientID.empty() &&
        (!app.unconfirmedMaySell || app.unconfirmedMaySell(t))) {
      return base::Sprintf("this app's stop %s, placed without a verdict, may have sold",
                           t.UnconfirmedStopClientID);
    }
    if (app.protectiveMaySell && app.protectiveMaySell(t)) {
      return std::string("a stop or take-profit of this app may have sold");
    }
  }
  return std::nullopt;
}

double UntoldOrdersSold(const std::vector<double>& against_per_order, double least, double qty,
                        int orders, double step) {
  if (against_per_order.empty()) return std::numeric_limits<double>::infinity();
  const std::size_t n = static_cast<std::size_t>(std::max(orders, 1));
  if (n == 1 && step > 0 && qty > 0 && least > store::kDustQty) {
    const double near = qty - step * (1 + 1e-9) - store::kDustQty;
    return against_per_order.front() >= near ? qty : 0;
  }
  double sum = 0;
  for (std::size_t i = 0; i < against_per_order.size() && i < n; ++i) {
    sum = base::DecimalSum(sum, against_per_order[i]);
  }
  return sum;
}

std::vector<RecordSettlement> SettleAgainstHolding(
    const std::vector<store::Twin>& records, double held,
    const std::optional<std::vector<store::Twin>>& others) {
  std::vector<RecordSettlement> out;
  if (records.empty() || !std::isfinite(held) || held < 0) return out;
  if (held <= store::kDustQty) {
    for (const store::Twin& t : records) out.push_back({t, 0});
    return out;
  }
  if (!others) return out;
  // Several records of one connection on one market (booked under two spellings by an older
  // build) may be one position twice: none is picked among them.
  if (records.size() != 1) return out;
  std::map<std::string, int> perConnection;
  for (const store::Twin& t : *others) {
    if (++perConnection[t.ConnectionID] > 1) return out;
  }
  // This connection's record beside the others' on the account.
  std::vector<std::pair<const store::Twin*, bool>> all;
  for (const store::Twin& t : records) all.push_back({&t, true});
  for (const store::Twin& t : *others) all.push_back({&t, false});
  double total = 0;
  for (const auto& [t, mine] : all) {
    if (unknownSize(*t)) return out;
    total += t->Qty;
  }
  if (held + store::kDustQty >= total) return out;
  // The oldest keeps what the account holds first, so the newest gives way first; before any, a
  // record whose close went out and could not be told (it may be what the account lacks). What
  // each keeps is counted in decimals, as the venue's sizes are.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    const store::Twin& x = *a.first;
    const store::Twin& y = *b.first;
    const bool xu = !x.UntoldCloseClientOrderID.empty();
    const bool yu = !y.UntoldCloseClientOrderID.empty();
    return std::tie(xu, x.OpenedAt, x.ConnectionID, x.Slug, x.Symbol) <
           std::tie(yu, y.OpenedAt, y.ConnectionID, y.Slug, y.Symbol);
  });
  double left = held;
  for (const auto& [t, mine] : all) {
    // The account holds less than the records: a close of this one that may have been carried
    // out is taken to have been, as far as it went.
    const double untold = t->UntoldCloseClientOrderID.empty() || !(t->UntoldCloseQty > 0)
                              ? 0
                              : std::min(t->UntoldCloseQty, t->Qty);
    const double keep = std::min(left, store::Remainder(t->Qty, untold));
    left = std::max(0.0, store::Remainder(left, keep));
    if (!mine || keep + store::kDustQty >= t->Qty) continue;
    out.push_back({*t, keep > store::kDustQty ? keep : 0});
  }
  return out;
}

namespace {

// Whether this thread runs the account check of a pass (not one a booking or a close asks for on
// its way, which may be within the read-back of an entry).
thread_local bool passCheck = false;
struct passCheckScope {
  bool outer = passCheck;
  passCheckScope() { passCheck = true; }
  ~passCheckScope() { passCheck = outer; }
  passCheckScope(const passCheckScope&) = delete;
  passCheckScope& operator=(const passCheckScope&) = delete;
};

}  // namespace

void Poller::settleWithAccount(const base::Context& ctx, const store::Twin* booked) {
  if (!Twins) return;
  if (booked == nullptr) {
    // Each market once per pass, under the twin lock, re-read under it.
    const passCheckScope scope;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const store::Twin& twin : Twins->All()) {
      if (ctx.Err()) return;
      if (!seen.insert({twin.ConnectionID, base::ToUpper(twin.Symbol), twin.Side}).second) continue;
      std::lock_guard lock(twinMu_);
      const std::optional<store::Twin> current = Twins->GetTwin(twin);
      if (current) settleWithAccount(ctx, &*current);
    }
    return;
  }
  const store::Twin leg = *booked;
  // Options settle at expiry (options_settlement.cpp), and a forwarded record holds nothing at a
  // venue this app can read.
  if (leg.Forwarded || leg.IsCoinPriced() || broker::IsDeribitOptionName(leg.Symbol)) return;
  std::shared_ptr<exec::Executor> executor = executorForTwin(leg);
  if (!executor) return;
  auto* holder = dynamic_cast<exec::LegHoldingReader*>(executor.get());
  if (holder == nullptr) return;
  const MarketNames names = namesOf(ctx, *executor).value_or(MarketNames());
  // A ticket is its own position; otherwise the leg is every record of its market on the
  // connection, under whatever spelling each was booked.
  std::vector<store::Twin> records;
  if (!leg.ExchangePositionID.empty()) {
    records.push_back(leg);
  } else {
    for (store::Twin& t : legsOfMarket(names, leg.ConnectionID, leg.Symbol, leg.Side)) {
      if (t.ExchangePositionID.empty() && !t.Forwarded) records.push_back(std::move(t));
    }
  }
  if (records.empty()) return;
  const std::string market = names(leg.Symbol);
  // Cannot tell is not flat: a read that failed settles nothing.
  base::Result<exec::LegHolding> account =
      holder->HeldLeg(ctx, leg.Symbol, leg.Side, leg.ExchangePositionID);
  if (!account || !std::isfinite(account->Qty) || account->Qty < 0) return;
  double held = account->Qty;
  // An entry booked from a read-back after its answer was lost: the account's trades showed that
  // the leg held less than that since it filled (the user's hand while the app was not looking).
  const std::optional<double> least_since_found = LeastSinceFoundEntry(intents().All(), records);
  if (account->Coins) {
    // Sold down to nothing since the entry filled, and bought back by the user before its record
    // opened: none of what the account holds now is this record's.
    if (least_since_found) held = std::min(held, *least_since_found);
    // Coins held outright move with the venue's fees and lot rounding: only a holding too small
    // to be sold says the position is gone, and a smaller one is never shared out as a reduction.
    const double least = LeastSellable(ctx, *executor, leg.Symbol);
    lockedCoins locked;
    if (held > std::max(least, store::kDustQty)) {
      locked = coinsLockedForOthers(ctx, *executor, leg, names, Twins->All(), held);
      held -= locked.qty;
    }
    // The user sold them all by hand and bought some back while this app was not looking: the
    // account's trades show its coins gone in between, down to what other connections' stops
    // kept aside, walked from after all of those records opened.
    if (held > std::max(least, store::kDustQty)) {
      std::vector<store::Twin> walked = records;
      walked.insert(walked.end(), locked.twins.begin(), locked.twins.end());
      held = LeastSinceRecorded(ctx, *executor, leg, walked, held, true, now(),
                                std::max(least, store::kDustQty) + locked.qty);
      // The account holds as much as the records again (the user bought back what was sold):
      // the other connections' stops are asked only where the trades show the coins down to
      // what those records claim, and this record's coins were the ones sold when those stops
      // keep all of theirs aside.
      const std::vector<store::Twin> all_twins = Twins->All();
      const std::vector<const store::Twin*> theirs = stoppedOthers(leg, names, all_twins);
      if (held > std::max(least, store::kDustQty) && locked.twins.empty() && !theirs.empty()) {
        std::vector<store::Twin> all_walked = records;
        double claimed = 0;
        for (const store::Twin* t : theirs) {
          all_walked.push_back(*t);
          claimed += t->Qty;
        }
        if (LeastSinceRecorded(ctx, *executor, leg, all_walked, held, true, now(),
                               std::max(least, store::kDustQty) + claimed) <= store::kDustQty &&
            coinsLockedForOthers(ctx, *executor, leg, names, all_twins, held, true).qty +
                    store::kDustQty >=
                claimed) {
          held = 0;
        }
      }
      if (held > std::max(least, store::kDustQty)) return;
    }
    held = 0;
  }
  if (!account->Coins) held = LeastSinceRecorded(ctx, *executor, leg, records, held, false, now());
  if (least_since_found) held = std::min(held, *least_since_found);
  // What this app's other connections record of the leg on the same account shares what the
  // account holds with these records (asked only where it holds some). A ticket is its own
  // position, which no other shares.
  auto executorOf = [this](const store::Twin& t) { return executorForTwin(t); };
  std::optional<std::vector<store::Twin>> others = std::vector<store::Twin>();
  if (held > store::kDustQty && leg.ExchangePositionID.empty() && !leg.ConnectionID.empty()) {
    std::vector<store::Twin> legs;
    for (store::Twin& t : legsOfMarket(names, "", leg.Symbol, leg.Side)) {
      if (t.ExchangePositionID.empty() && !t.Forwarded) legs.push_back(std::move(t));
    }
    base::Result<OtherConnectionsShare> share =
        otherConnectionsShare(ctx, *executor, leg.ConnectionID, legs, executorOf);
    if (share) {
      others = std::move(share->twins);
    } else {
      others.reset();
    }
  }

  // Another connection's record that the account's trades show gone since it opened (the user's
  // close by hand while the app was not looking, its own check not come yet) holds no more than
  // that: it crowds out none of what the account holds for these.
  if (others && !others->empty() && !account->Coins) {
    double total = 0;
    for (const store::Twin& t : records) total += t.Qty;
    for (const store::Twin& t : *others) total += t.Qty;
    if (held + store::kDustQty < total) {
      for (store::Twin& t : *others) {
        t.Qty = LeastSinceRecorded(ctx, *executor, t, {t}, t.Qty, false, now());
      }
      // Nor do all of them together hold more than the least the account held since the last of
      // them opened: a record that fits that least on its own may not, beside the others.
      std::vector<store::Twin> all = records;
      all.insert(all.end(), others->begin(), others->end());
      held = std::min(held, LeastSinceRecorded(ctx, *executor, leg, all, held, false, now()));
    }
  }
  // A close that could not be told sold, if anything, no more than the account's trades moved
  // against the leg since its record opened: where they cannot be walked, nothing of it counts
  // beyond the shortfall.
  auto bound_untold = [&](store::Twin t) {
    if (t.UntoldCloseClientOrderID.empty() || !(t.UntoldCloseQty > 0)) return t;
    auto* low = dynamic_cast<exec::LegLowReader*>(executor.get());
    const base::Time from = t.UntoldCloseAt ? t.UntoldCloseAt->Add(-kUntoldClockSlack) : t.OpenedAt;
    base::Result<exec::LegLow> since =
        low == nullptr || from.IsZero()
            ? base::Result<exec::LegLow>(base::Unexpected(base::NewError("no walk")))
            : low->LeastHeldSince(ctx, t.Symbol, t.Side, from);
    if (!since || !std::isfinite(since->Against)) {
      t.UntoldCloseQty = 0;
      return t;
    }
    // This app's own sales of the record since it was marked are among those trades, and none of
    // them was that close.
    double most = store::Remainder(since->Against, t.UntoldCloseOwnSold);
    most = std::min(
        most, UntoldOrdersSold(since->AgainstPerOrder, since->Least, t.UntoldCloseQty,
                               t.UntoldCloseOrders, OrderQuantityStepAt(ctx, *executor, t.Symbol)));
    t.UntoldCloseQty = std::clamp(most, 0.0, t.UntoldCloseQty);
    return t;
  };
  std::vector<store::Twin> bounded;
  for (const store::Twin& t : records) bounded.push_back(bound_untold(t));
  std::optional<std::vector<store::Twin>> others_bounded = others;
  if (others_bounded) {
    for (store::Twin& t : *others_bounded) t = bound_untold(std::move(t));
  }
  // Nothing may look missing (the user bought as much beside it): a close that could not be
  // told, sold as far as the account's trades show since it went out, is taken off its record
  // all the same, so that no later close of the record sells what it already sold.
  if (!account->Coins) {
    // Counted in decimals, as the venue's sizes are: a close sized from a binary leftover would
    // leave a lot of this app's behind.
    auto plus = [](double a, double b) { return store::Remainder(a, -b); };
    double total = 0;
    double untold = 0;
    for (const store::Twin& t : bounded) {
      total = plus(total, t.Qty);
      if (!t.UntoldCloseClientOrderID.empty() && t.UntoldCloseAt) {
        untold = plus(untold, t.UntoldCloseQty);
      }
    }
    if (others_bounded) {
      for (const store::Twin& t : *others_bounded) total = plus(total, t.Qty);
    }
    if (untold > store::kDustQty) {
      held = std::min(held, std::max(0.0, store::Remainder(total, untold)));
    }
  }
  const double account_holds = account->Qty;
  std::vector<RecordSettlement> settled = SettleAgainstHolding(bounded, held, others_bounded);
  if (settled.empty()) return;
  // A close of this app sent before under a record's CloseAgainClientOrderID, which the venue's
  // engine may have carried out late, may be what the account no longer holds: one the venue
  // shows is read back as this app's close, and one it cannot tell of settles nothing yet.
  for (store::Twin& t : records) {
    if (t.CloseAgainClientOrderID.empty()) continue;
    if (base::Error earlier = takeBackEarlierClose(ctx, executor, t, "")) {
      logf("account: %s %s on %s holds %.10f, less than this app's record; not settled yet: %v",
           leg.Side, market, leg.ConnectionID, account->Qty, earlier);
      return;
    }
  }
  // A close of this app given up unseen may be what the account no longer holds: it is asked for
  // again now, after the holding was read. One that shows is booked (or told) by its watch, which
  // changes the records the next pass settles with.
  for (const store::OrderIntent& in : intents().All()) {
    if (!IsWatchedClose(in) || in.Side != leg.Side || in.Symbol.empty() ||
        names(in.Symbol) != market) {
      continue;
    }
    settleWatchedClose(ctx, in);
    const std::optional<store::OrderIntent> still = intents().Get(in.Key);
    if (!still || !IsWatchedClose(*still)) return;
  }

  // Where the account still holds some of the leg, the other connections' records share the
  // shortfall: what of theirs may have sold explains it as well as what of this one's.
  std::vector<store::Twin> sharing = records;
  if (held > store::kDustQty && others) {
    sharing.insert(sharing.end(), others->begin(), others->end());
  }
  // The read-back that booked a record is accounted for by it.
  std::vector<store::OrderIntent> pending = intents().All();
  std::erase_if(pending, [&](const store::OrderIntent& in) {
    return !in.ClientOrderID.empty() &&
           std::any_of(sharing.begin(), sharing.end(), [&](const store::Twin& t) {
             return t.EntryClientOrderID == in.ClientOrderID;
           });
  });
  // An entry still looked for after its window on the other side of the leg would net it, were
  // the engine to carry it out: it explains what the account no longer holds only while it may
  // have landed before the holding was read. It is asked for again now, after that read; one the
  // venue answers it holds no order of had not landed, and the fall is someone else's doing (the
  // user's close by hand). One the asking books or gives up changes the records, which the next
  // pass settles with.
  if (passCheck && !WatchedEntryAnswers::Open()) {
    std::vector<store::OrderIntent> across;
    for (const store::OrderIntent& in : pending) {
      if (in.State == store::kIntentWatched && !IsWatchedClose(in) && in.Side != leg.Side &&
          !in.Symbol.empty() && names(in.Symbol) == market) {
        across.push_back(in);
      }
    }
    if (!across.empty()) {
      const WatchedEntryAnswers answers;
      for (const store::OrderIntent& in : across) settleEntryIntent(ctx, in);
      for (const store::OrderIntent& in : across) {
        const std::optional<store::OrderIntent> still = intents().Get(in.Key);
        if (!still || still->State != store::kIntentWatched) return;
      }
      std::erase_if(pending,
                    [&](const store::OrderIntent& in) { return answers.AnsweredNone(in.Key); });
    }
  }
  // Every connection's on this account: where two connections share it, another connection's
  // order that may still rest can have sold what the account no longer holds; an order on another
  // account of the venue cannot.
  std::vector<AppOrder> resting;
  const std::vector<store::RestingOrder> kept = Twins->Resting().All();
  if (std::any_of(kept.begin(), kept.end(),
                  [&](const store::RestingOrder& o) { return o.Venue == executor->Venue(); })) {
    const store::RestingAccount account = AccountOfConnection(ctx, *executor);
    for (AppOrder& o : AppOrdersOn(*Twins, "", {.Account = &account})) {
      if (!o.OnRecord) continue;
      // One still undecided at its silence limit, of which the user was told, holds nothing back
      // any more: it stays on the record, asked for and cancelled by every sweep, but what the
      // account no longer holds is settled.
      const std::string_view id = o.OrderID.empty() ? o.ClientOrderID : o.OrderID;
      if (std::any_of(kept.begin(), kept.end(), [&](const store::RestingOrder& k) {
            return k.WaitTold && k.ConnectionID == o.ConnectionID &&
                   (k.OrderID == id || k.ClientOrderID == id);
          })) {
        continue;
      }
      resting.push_back(std::move(o));
    }
  }
  // An order on the record that one of these records names as its stop or take-profit is that
  // record's own: whether it sold is read from its own state (protectiveMaySell), not from its
  // being on the record. A stop whose cancel was never answered, still resting with nothing
  // sold, explains nothing the account no longer holds, and must not keep the record for good.
  std::erase_if(resting, [&](const AppOrder& o) {
    return std::any_of(sharing.begin(), sharing.end(), [&](const store::Twin& t) {
      return t.ConnectionID == o.ConnectionID &&
             ((!o.OrderID.empty() && t.ProtectOrderID == o.OrderID) ||
              (!o.ClientOrderID.empty() && (t.TPClientOrderID == o.ClientOrderID ||
                                            t.UnconfirmedStopClientID == o.ClientOrderID)));
    });
  });
  const bool all_gone = held <= store::kDustQty;
  // One known only by the client order id it went out under (placed without a verdict, or by a
  // try a restart cut off) explains the shortfall only while its own record at the venue may say
  // it sold: one the venue never showed, or shows resting or ended with nothing filled, sold none
  // of it. It stays on the record all the same, asked for and cancelled once it shows.
  std::erase_if(resting, [&](const AppOrder& o) {
    if (o.ClientOrderID.empty() || !o.OrderID.empty()) return false;
    store::Twin placed;
    placed.Symbol = o.Market;
    placed.Side = o.Side;
    placed.ConnectionID = o.ConnectionID;
    for (const store::RestingOrder& k : kept) {
      if (k.ConnectionID == o.ConnectionID && k.ClientOrderID == o.ClientOrderID) {
        placed.OpenedAt = k.SentAt;
      }
    }
    return !placementMaySell(ctx, *executor, placed, o.ClientOrderID,
                             StopsRecordedElsewhere(Twins.get(), placed), all_gone);
  });
  // Coins held outright that are all gone: a stop of one of these records that has not shown
  // (placed without a verdict, kept by the record of what may still rest once its read-back window
  // ended, or left by a cancel) explains the fall only when the venue shows that it sold. Coins
  // bought later cannot be told from the records' own, so a record kept past the user's sale of
  // them by hand would outlive it for good, and its stop, once it lands, would lock or sell them.
  const bool coins_gone = all_gone && account->Coins;
  if (coins_gone) {
    std::erase_if(resting, [&](const AppOrder& o) {
      const auto own = std::find_if(records.begin(), records.end(), [&](const store::Twin& t) {
        return t.ConnectionID == o.ConnectionID && protectionStateKey(t) == o.Twin;
      });
      return own != records.end() &&
             !lateStopMaySell(ctx, *executor, o.Market, o.ClientOrderID, o.OrderID, own->OpenedAt,
                              StopsRecordedElsewhere(Twins.get(), *own));
    });
  }
  AppOrders app{.intents = std::move(pending),
                .resting = std::move(resting),
                .marketOf = [&](const std::string& s) { return names(s); },
                .protectiveMaySell =
                    [&](const store::Twin& t) {
                      return protectiveMaySell(ctx, *executor, t,
                                               StopsRecordedElsewhere(Twins.get(), t), all_gone);
                    },
                .unconfirmedMaySell =
                    [&](const store::Twin& t) {
                      return placementMaySell(ctx, *executor, t, t.UnconfirmedStopClientID,
                                              StopsRecordedElsewhere(Twins.get(), t), all_gone);
                    }};
  std::optional<std::string> why = OrderOfThisAppMayExplain(records, app);
  // Each other connection's records are asked of its own executor, of its own orders.
  std::set<std::string> asked;
  for (std::size_t i = records.size(); !why && i < sharing.size(); ++i) {
    const store::Twin& theirs = sharing[i];
    if (!asked.insert(theirs.ConnectionID).second) continue;
    std::vector<store::Twin> group;
    for (std::size_t j = i; j < sharing.size(); ++j) {
      if (sharing[j].ConnectionID == theirs.ConnectionID) group.push_back(sharing[j]);
    }
    std::shared_ptr<exec::Executor> their_executor = executorForTwin(theirs);
    AppOrders their_app = app;
    their_app.protectiveMaySell = [&](const store::Twin& t) {
      return their_executor == nullptr ||
             protectiveMaySell(ctx, *their_executor, t, StopsRecordedElsewhere(Twins.get(), t),
                               false);
    };
    why = OrderOfThisAppMayExplain(group, their_app);
  }
  if (why) {
    logf("account: %s %s on %s holds %.10f, less than this app's record; not settled yet: %s",
         leg.Side, market, leg.ConnectionID, account->Qty, *why);
    return;
  }
  double mineQty = 0, theirs = 0;
  for (const store::Twin& t : records) mineQty += t.Qty;
  if (others) {
    for (const store::Twin& t : *others) theirs += t.Qty;
  }
  auto settleClosedOutside = [&](const store::Twin& twin, double keep, double holds) {
    const std::string venue = venueName(executor->Venue());
    double price = 0;
    if (base::Result<double> q = executor->Quote(ctx, twin.Symbol); q && *q > 0) price = *q;
    if (keep > store::kDustQty) {
      const double gone = store::Remainder(twin.Qty, keep);
      const std::string note =
          !twin.UntoldCloseClientOrderID.empty() && twin.UntoldCloseAt
              ? base::Sprintf(
                    "this app's order under client order id %s, which %s could not tell, may "
                    "have closed %s of this position, as much as the account's trades show sold "
                    "of it since that order went out: it is taken off this record, which now "
                    "holds %s -- check your position on %s",
                    twin.UntoldCloseClientOrderID, venue, plainNumber(gone), plainNumber(keep),
                    venue)
          : theirs > store::kDustQty
              ? base::Sprintf(
                    "%s holds %s of this position, less than the %s this app's connections on "
                    "the account recorded (%s of it on this one): %s were closed outside this app "
                    "(on the exchange, a liquidation, or another order), taken from %s, and "
                    "this connection now holds %s",
                    venue, plainNumber(holds), plainNumber(mineQty + theirs), plainNumber(twin.Qty),
                    plainNumber(gone),
                    twin.UntoldCloseClientOrderID.empty()
                        ? std::string("the newest entry first")
                        : base::Sprintf("this one first, whose close under client order id %s "
                                        "may have been carried out",
                                        twin.UntoldCloseClientOrderID),
                    plainNumber(keep))
              : base::Sprintf(
                    "%s holds %s of this position, less than the %s this app recorded: %s were "
                    "closed outside this app (on the exchange, a liquidation, or another order), "
                    "and this app now holds %s",
                    venue, plainNumber(holds), plainNumber(twin.Qty), plainNumber(gone),
                    plainNumber(keep));
      const reportRecord record = recordOf(ctx, twin);
      aheadReport report;
      if (!record.empty() && price > 0) {
        zelvor::TrackRealUpdateRequest req;
        req.ConnectionID = protectionConnectionID(twin.Slug);
        req.Fill = zelvor::TrackRealFill{.Price = price,
                                         .Quantity = gone,
                                         .Side = twin.Side == "long" ? "short" : "long",
                                         .Note = note};
        req.Status = "partial";
        report = reportAhead(record, std::move(req), twin);
      }
      // This app's stop and take-profit were sized to the whole record: each is sized again to
      // what the record now holds (the old one cancelled before the new one goes out), so that
      // none closes the user's own contracts or another connection's share. The resize is written
      // down as owed before the record shrinks: a restart in between still carries it out.
      const bool ownStop =
          (!twin.ProtectOrderID.empty() || !twin.UnconfirmedStopClientID.empty()) && twin.Stop &&
          ownStopOrderScoped(*executor);
      const bool sized =
          !ownStop && (twin.Stop || twin.TP) && stopsSizedToTwin(*executor, twin.Symbol);
      const std::optional<double> take_profit = sized ? twin.TP : std::nullopt;
      std::optional<owedStep> owed;
      if (ownStop || sized) {
        owed.emplace(
            recordStopMoving(twin, twin.Stop, take_profit, {}, stopMoveRoad{.silent = true}));
      }
      // The close that could not be told is taken as what went, in the same write: a crash in
      // between would take it off the record a second time.
      if (base::Result<void> r = Twins->ReduceTwin(twin, gone, "account",
                                                   [](store::Twin& t) {
                                                     t.UntoldCloseClientOrderID.clear();
                                                     t.UntoldCloseQty = 0;
                                                     t.UntoldCloseAt.reset();
                                                     t.UntoldCloseOwnSold = 0;
                                                     t.UntoldCloseOrders = 0;
                                                   });
          !r) {
        logf("account: %s %s: the record could not be reduced (will retry): %v", twin.Side,
             twin.Symbol, r.error());
        return;
      }
      if (ownStop || sized) {
        if (const std::optional<store::Twin> rest = Twins->GetTwin(twin)) {
          // The resize carried out now writes its own record of the move over the one written
          // above, which stays until it does.
          const bool written = owed && owed->poller != nullptr && owed->held.IsNil();
          if (written) {
            owed->poller = nullptr;
            settlingStopMove_ = owed->key;
          }
          rearmRemainder(ctx, executor, *rest, twin.Stop,
                         base::Sprintf("account: %s %s", twin.Side, twin.Symbol), take_profit);
          if (written) settlingStopMove_.clear();
        }
      }
      if (!report.empty()) {
        if (base::Error err = sendAhead(ctx, report); err) {
          logf("account: %s reduced but report-back failed: %v", twin.Symbol, err);
        }
      }
      appendLocalProtection(twin, kClosedOutsideEvent, std::nullopt, std::nullopt, note);
      logf("account: %s %s: %s", twin.Side, twin.Symbol, note);
      return;
    }
    const bool untold = !twin.UntoldCloseClientOrderID.empty() && twin.UntoldCloseAt;
    const std::string note =
        untold && account_holds > store::kDustQty
            ? base::Sprintf(
                  "this app's order under client order id %s, which %s could not tell, may have "
                  "closed all of this position, as much as the account's trades show sold of it "
                  "since that order went out; what the account holds of it (%s) is not this "
                  "app's, exit price %s -- check your position on %s",
                  twin.UntoldCloseClientOrderID, venue, plainNumber(account_holds),
                  price > 0 ? "taken from the quote when it was noticed" : "not observed", venue)
            : base::Sprintf(
                  "closed outside this app: %s no longer holds this position (closed on the "
                  "exchange, a liquidation, or a stop this app could not read); nothing was sold "
                  "by this app, exit price %s",
                  venue, price > 0 ? "taken from the quote when it was noticed" : "not observed");
    // Named before the twin goes, and written down before it: a crash in between still delivers
    // the close once, and still sweeps what the twin left resting.
    const reportRecord record = recordBeforeRemoval(ctx, twin);
    zelvor::TrackRealCloseRequest req;
    req.ConnectionID = protectionConnectionID(twin.Slug);
    req.Note = note;
    if (twin.Qty > 0 && twin.SizeUnknownReason.empty()) req.ExitQuantity = twin.Qty;
    aheadReport report = reportAhead(record, std::move(req), twin);
    std::optional<double> pct;
    if (price > 0 && twin.EntryPrice > 0) pct = realizedPct(twin, price);
    oweSweepAfterRetiring(twin, price, pct, "");
    if (base::Result<void> r = Twins->RetireTwin(twin); !r) {
      logf("account: %s %s is gone on %s but the record could not be cleared (will retry): %v",
           twin.Side, twin.Symbol, venue, r.error());
      return;
    }
    closeRetiredTradeRow(twin, price, pct, "");
    sweepProtectiveLegs(ctx, twin);
    if (!record.empty()) {
      if (base::Error err = sendAhead(ctx, report); err) {
        logf("account: %s closed outside this app but report-back failed: %v", twin.Symbol, err);
      }
    }
    appendLocalProtection(twin, kClosedOutsideEvent, std::nullopt, std::nullopt, note);
    logf("account: %s %s: %s; the record was retired", twin.Side, twin.Symbol, note);
  };
  for (const RecordSettlement& s : settled) {
    const std::optional<store::Twin> current = Twins->GetTwin(s.twin);
    if (!current || current->OpenedAt != s.twin.OpenedAt) continue;
    settleClosedOutside(*current, s.keep, held);
  }
}

}  // namespace zelvor::poller
