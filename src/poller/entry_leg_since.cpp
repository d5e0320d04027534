#include "poller/entry_leg_since.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelvor::poller {

double LeastSellable(const base::Context& ctx, exec::Executor& executor,
                     const std::string& symbol) {
  auto* mins = dynamic_cast<exec::OrderMinimumReader*>(&executor);
  if (mins == nullptr) return 0;
  base::Result<double> q = mins->MinimumQuantity(ctx, symbol);
  return q && std::isfinite(*q) && *q > 0 ? *q : 0;
}

double LeastSinceRecorded(const base::Context& ctx, exec::Executor& executor,
                          const store::Twin& leg, const std::vector<store::Twin>& records,
                          double held, bool coins, base::Time now, double least) {
  constexpr base::Duration kVenueClockSlack = base::Second * 10;
  // How far short of the records the coins at the walk's start may be, the entry's fee taken in
  // the coin among it.
  constexpr double kCoinSlack = 0.01;
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr) return held;
  double recorded = 0;
  base::Time opened;
  for (const store::Twin& t : records) {
    recorded += t.Qty;
    if (t.OpenedAt.IsZero()) return held;
    if (opened < t.OpenedAt) opened = t.OpenedAt;
  }
  // Nothing can have come after an opening this recent.
  if (now.Before(opened.Add(kVenueClockSlack))) return held;
  base::Result<exec::LegLow> low_since =
      low->LeastHeldSince(ctx, leg.Symbol, leg.Side, opened.Add(kVenueClockSlack));
  // The walk back must find at least the records held when it starts: one that does not missed
  // a trade (a list that has not caught up yet), or began after they were gone, and tells nothing.
  if (coins) {
    const bool flat = low_since && std::isfinite(low_since->Least) &&
                      low_since->AtSince + recorded * kCoinSlack + store::kDustQty >= recorded &&
                      low_since->Least <= std::max(least, store::kDustQty);
    return flat ? 0 : held;
  }
  // A least that the records fit in says nothing of them: the account held more beside them then
  // (another connection's entry since, the user's), and what it holds now is shared as it stands.
  if (!low_since || !std::isfinite(low_since->Least) ||
      low_since->AtSince + store::kDustQty < recorded || low_since->Least >= held ||
      low_since->Least + store::kDustQty >= recorded) {
    return held;
  }
  return low_since->Least <= store::kDustQty ? 0 : low_since->Least;
}

std::optional<EntryLegSince> EntryKeptSince(const base::Context& ctx, exec::Executor& executor,
                                            const std::string& symbol, const std::string& side,
                                            base::Time after, const std::string& after_order,
                                            double entry_qty, double recorded) {
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr || after.IsZero() || !(entry_qty > store::kDustQty) ||
      !std::isfinite(recorded) || recorded < 0) {
    return std::nullopt;
  }
  base::Result<exec::LegLow> since = low->LeastHeldSince(ctx, symbol, side, after, after_order);
  if (!since || !std::isfinite(since->Least) || !std::isfinite(since->AtSince)) {
    return std::nullopt;
  }
  const double kept = std::clamp(since->Least - recorded, 0.0, entry_qty);
  return EntryLegSince{.least = std::max(0.0, since->Least),
                       .kept = kept <= store::kDustQty ? 0 : kept,
                       .covers = since->AtSince + store::kDustQty >= recorded + entry_qty};
}

namespace {

// A venue clock a little ahead of this one may stamp the entry's fill after the time it went
// out on this one.
constexpr base::Duration kSentClockSlack = base::Second * 10;

// Where a walk of the trades after an entry's own starts: the trades after the entry's own are
// told by its order id (an engine that took it late filled it later than it went out, and the
// user's hand may trade within the same moment); where the venue names no order, past the moment
// it stamped the order with, else past when it went out.
base::Time walkFrom(const exec::Fill& fill, base::Time sent) {
  if (!fill.OrderID.empty()) {
    const base::Time from =
        !fill.FilledAt.IsZero() && fill.FilledAt.Before(sent) ? fill.FilledAt : sent;
    return from.Add(-kSentClockSlack);
  }
  if (!fill.FilledAt.IsZero()) return fill.FilledAt.Add(base::Millisecond);
  return sent.Add(kSentClockSlack);
}

}  // namespace

std::optional<EntryLookup> LookUpEntryUnarmed(const base::Context& ctx, exec::Executor& executor,
                                              exec::EntryFinder& finder, const exec::Order& order,
                                              const std::string& side, base::Time sent,
                                              double recorded) {
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr || sent.IsZero()) return std::nullopt;
  // Nothing traded against the leg since a little before the entry went out: nothing of it can
  // have been closed, and it is looked up once, as before, its protection armed.
  base::Result<exec::LegLow> window =
      low->LeastHeldSince(ctx, order.Symbol, side, sent.Add(-kSentClockSlack));
  if (!window || !(window->Against > store::kDustQty)) return std::nullopt;
  exec::Order unprotected = order;
  unprotected.StopLoss.reset();
  unprotected.TakeProfit.reset();
  unprotected.EarlierStopClientID.clear();
  EntryLookup out{.found = finder.FindEntry(ctx, unprotected)};
  if (!out.found || !*out.found || (*out.found)->Resting ||
      !((*out.found)->Quantity > store::kDustQty)) {
    return out;
  }
  const exec::Fill& fill = **out.found;
  out.since = EntryKeptSince(ctx, executor, order.Symbol, side, walkFrom(fill, sent), fill.OrderID,
                             fill.Quantity, recorded);
  return out;
}

std::optional<bool> AcrossSinceSent(const base::Context& ctx, exec::Executor& executor,
                                    const std::string& symbol, const std::string& side,
                                    base::Time sent) {
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr || sent.IsZero()) return std::nullopt;
  base::Result<exec::LegLow> window =
      low->LeastHeldSince(ctx, symbol, side, sent.Add(-kSentClockSlack));
  if (!window || !std::isfinite(window->Net) || !std::isfinite(window->Against)) {
    return std::nullopt;
  }
  return window->Net < -store::kDustQty || window->Against > store::kDustQty;
}

std::optional<NetAfter> NetAfterOrder(const base::Context& ctx, exec::Executor& executor,
                                      const std::string& symbol, const std::string& side,
                                      const exec::Fill& fill, base::Time sent) {
  auto* low = dynamic_cast<exec::LegLowReader*>(&executor);
  if (low == nullptr || fill.OrderID.empty() || sent.IsZero()) return std::nullopt;
  base::Result<exec::LegLow> at =
      low->LeastHeldSince(ctx, symbol, side, walkFrom(fill, sent), fill.OrderID);
  if (!at || !std::isfinite(at->Net)) return std::nullopt;
  return NetAfter{.net = at->Net, .later = std::move(at->Orders)};
}

}  // namespace zelvor::poller
