// An entry read back after its answer was lost, booked as far as the account holds it for this
// app (late_landing.h). Called with the twin lock held.

#include "poller/late_landing.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "broker/opposing.h"
#include "exec/executor.h"
#include "poller/account_share.h"
#include "poller/bookkeeping.h"
#include "poller/entry.h"
#include "poller/entry_leg_since.h"
#include "poller/netted_share.h"
#include "poller/poller.h"
#include "poller/twin_close.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "zelvor/reports.h"

namespace zelvor::poller {

LateLandingSplit SplitLateLanding(double filled, const LateLandingHeld& held) {
  LateLandingSplit out;
  if (!(filled > 0)) return out;
  // Counted in decimals, as the venue's sizes are: a record booked a hair short of them would
  // leave a lot of its own behind its stop and its close.
  auto minus = [](double a, double b) { return store::Remainder(a, b); };
  // Signed along the entry's side.
  const double account = minus(held.sideHeld, held.otherHeld);
  // Before the order landed the account held account - filled: what it held on the other side
  // then is the most the order can have closed there.
  const double heldAcross = std::max(0.0, minus(filled, account));
  out.closedOwn = std::clamp(std::min(held.ownOpposite, heldAcross), 0.0, filled);
  const double records =
      minus(minus(held.recordsBeside, minus(held.ownOpposite, out.closedOwn)), held.othersOpposite);
  out.booked = std::clamp(minus(account, records), 0.0, minus(filled, out.closedOwn));
  out.notOwn = std::max(0.0, minus(minus(filled, out.closedOwn), out.booked));
  return out;
}

std::string LateLandingSentence(const std::string& venue, const std::string& order_side,
                                const std::string& entry_side, const std::string& symbol,
                                const std::string& order_id, const std::string& client_order_id,
                                double filled, const LateLandingSplit& split) {
  const std::string across(broker::OppositeOf(entry_side));
  std::string s = base::Sprintf(
      "%s carried out the %s order of %s %s late (order %s, client order id %s), after the "
      "account had moved, and holds one position per market, so it netted the order against "
      "what the account held:",
      venue, order_side, plainNumber(filled), symbol, order_id, client_order_id);
  if (split.closedOwn > 0) {
    s += base::Sprintf(" %s of it closed this app's %s position there;",
                       plainNumber(split.closedOwn), across);
  }
  if (split.notOwn > 0) {
    s += base::Sprintf(
        " %s of it went against a %s position this app does not hold (your own, or one closed "
        "outside this app since) and reduced it;",
        plainNumber(split.notOwn), across);
  }
  if (split.booked > 0) {
    s += base::Sprintf(" this app holds the remaining %s as a %s position",
                       plainNumber(split.booked), entry_side);
  } else {
    s += base::Sprintf(" this app holds no %s position from it", entry_side);
  }
  return s + base::Sprintf(" -- check your %s position on %s", symbol, venue);
}

bool Poller::landLate(const base::Context& ctx, const base::Context& book,
                      exec::EntryFinder& finder, const store::OrderIntent& in,
                      const std::string& nonce, std::optional<std::int64_t> manual_signal_id,
                      const entryPlacement& e, const Outcome& out,
                      base::Result<std::optional<exec::Fill>>& found) {
  const exec::Order& order = e.order;
  auto* prober = dynamic_cast<exec::OpenLegProber*>(e.executor.get());
  auto* protector = dynamic_cast<exec::OpenedSizeProtector*>(e.executor.get());
  // Only a market of one position whose protection this app places after the fill: a venue
  // holding both sides opens the entry beside the other, one that brackets at placement protects
  // what it filled, and an option is bought, never netted by this road. An entry whose stop an
  // earlier try placed and that rests filled as it went out, not late: what moved the account
  // since is another's doing, which the account check settles.
  bool nets = prober != nullptr && protector != nullptr && e.plan == nullptr &&
              in.Kind != store::kIntentManualOption && order.EarlierStopClientID.empty();
  if (nets) {
    const broker::ConnectorCapabilities caps = e.executor->Capabilities();
    nets = !caps.SupportsHedgePositions && !caps.SupportsBracketOrders;
  }
  // Coins are held, not netted: a buy adds to them, and a sale is never an entry there.
  if (auto* scope = dynamic_cast<exec::PositionFeedScoped*>(e.executor.get()); nets && scope) {
    nets = scope->SeesOpenPosition(ctx, in.Symbol);
  }
  if (auto* shorts = dynamic_cast<exec::ShortHoldingReporter*>(e.executor.get()); nets && shorts) {
    nets = shorts->CanHoldShort(ctx, in.Symbol);
  }
  if (!nets) {
    found = finder.FindEntry(ctx, order);
    return false;
  }
  const std::string venue = e.executor->Venue();
  const std::string name = venueName(venue);
  const std::string across(broker::OppositeOf(in.Side));
  const bool automatic = in.Kind == store::kIntentEntry;
  nettedEntry netted{
      .executor = e.executor,
      .connection = in.ConnectionID,
      .slug = in.Slug,
      .symbol = in.Symbol,
      .side = in.Side,
      .source = std::string(automatic ? zelvor::kReportSourceAuto : zelvor::kReportSourceManual) +
                in.Slug,
      .signalID = automatic ? std::optional<std::int64_t>(in.SignalID) : manual_signal_id};
  // Where filled would go as the account and this app's records stand; why not, when that
  // cannot be told (a read that got no answer, a record of a size this app does not know, or
  // several it could not tell apart: nothing is split on a guess).
  // With net_after, the account as the order left it, signed along its side; else as it stands.
  auto split_of = [&](double filled, const std::optional<NetAfter>& net_after =
                                         std::nullopt) -> std::pair<LateLandingSplit, std::string> {
    auto [side_held, side_known] = prober->OpenLegSize(ctx, in.Symbol, in.Side, "");
    auto [other_held, other_known] = prober->OpenLegSize(ctx, in.Symbol, across, "");
    if (net_after) {
      side_held = std::max(0.0, net_after->net);
      other_held = std::max(0.0, -net_after->net);
      side_known = other_known = true;
    }
    if (!side_known || !other_known || !std::isfinite(side_held) || !std::isfinite(other_held)) {
      return {{}, base::Sprintf("what %s holds of %s could not be read", name, in.Symbol)};
    }
    const MarketNames names = namesOf(ctx, *e.executor).value_or(MarketNames());
    const std::vector<store::Twin> own_across = nettableTwins(book, netted);
    const std::vector<store::Twin> beside =
        legsOfMarket(names, in.ConnectionID, in.Symbol, in.Side);
    auto executor_of = [this](const store::Twin& t) { return executorForTwin(t); };
    const base::Result<OtherConnectionsShare> others_beside =
        otherConnectionsShare(ctx, *e.executor, in.ConnectionID,
                              legsOfMarket(names, "", in.Symbol, in.Side), executor_of);
    const base::Result<OtherConnectionsShare> others_across = otherConnectionsShare(
        ctx, *e.executor, in.ConnectionID, legsOfMarket(names, "", in.Symbol, across), executor_of);
    if (!others_beside || !others_across) {
      return {{},
              "which account this app's other connections trade could not be told: " +
                  (!others_beside ? others_beside.error() : others_across.error()).Text()};
    }
    const std::optional<double> own = NettableShare(own_across);
    const std::optional<double> own_beside = NettableShare(beside);
    if (own_across.size() > 1 || !own || (!beside.empty() && !own_beside)) {
      return {{}, "this app's records of the market are not of sizes it can split it by"};
    }
    // The records beside hold no more than the account held at its least since the newest of
    // them opened, as its trades tell: the user's close by hand while the order was on its way
    // took them, whatever the account holds now with the order in it.
    double recorded_beside = own_beside.value_or(0) + others_beside->qty;
    std::vector<store::Twin> all_beside = beside;
    all_beside.insert(all_beside.end(), others_beside->twins.begin(), others_beside->twins.end());
    if (!all_beside.empty() && recorded_beside > store::kDustQty) {
      recorded_beside = LeastSinceRecorded(ctx, *e.executor, all_beside.front(), all_beside,
                                           recorded_beside, false, now());
    }
    // Judged by the account as the order left it, the records beside are those that stood then:
    // one booked from an order carried out after it (another order landing late beside it) did
    // not, and the account as the order left it holds none of it.
    if (net_after && !net_after->later.empty()) {
      for (const store::Twin& t : all_beside) {
        if (t.EntryClientOrderID.empty() || t.OpenedAt.Before(in.SentAt)) continue;
        std::shared_ptr<exec::Executor> theirs = executorForTwin(t);
        auto* by_id = dynamic_cast<exec::EntryFinder*>(theirs.get());
        if (by_id == nullptr) continue;
        exec::Order entry{.Symbol = t.Symbol, .Side = t.Side, .Quantity = t.Qty};
        entry.ClientOrderID = t.EntryClientOrderID;
        base::Result<std::optional<exec::Fill>> its = by_id->FindEntry(ctx, entry);
        if (!its) {
          return {{},
                  base::Sprintf("the order of this app's record beside it could not be read: %v",
                                its.error())};
        }
        if (*its && std::find(net_after->later.begin(), net_after->later.end(), (*its)->OrderID) !=
                        net_after->later.end()) {
          recorded_beside = std::max(0.0, recorded_beside - t.Qty);
        }
      }
    }
    return {SplitLateLanding(filled, {.sideHeld = side_held,
                                      .otherHeld = other_held,
                                      .ownOpposite = *own,
                                      .recordsBeside = recorded_beside,
                                      .othersOpposite = others_across->qty}),
            ""};
  };
  auto netted_any = [](const LateLandingSplit& s) {
    return s.closedOwn > store::kDustQty || s.notOwn > store::kDustQty;
  };
  // As the account stands before the look-up (an order that landed since the last pass shows in
  // it): an order that went nowhere else is looked up and protected as ever, in one read. Where
  // the account's trades can be walked, the order is judged by what it met when it landed
  // instead: another order carried out after it can hide what it netted from the account as it
  // stands.
  const std::optional<bool> across_since =
      AcrossSinceSent(ctx, *e.executor, in.Symbol, in.Side, in.SentAt);
  if (across_since == false) {
    found = finder.FindEntry(ctx, order);
    return false;
  }
  if (!across_since) {
    if (const auto [before, why] = split_of(order.Quantity); !why.empty() || !netted_any(before)) {
      found = finder.FindEntry(ctx, order);
      return false;
    }
  }
  // Looked up unprotected: a stop sized to the whole order would rest on a position that is not
  // this app's once the order was netted.
  exec::Order bare = order;
  bare.StopLoss.reset();
  bare.TakeProfit.reset();
  bare.EarlierStopClientID.clear();
  found = finder.FindEntry(ctx, bare);
  if (!found || !*found) return false;
  if ((*found)->Resting) {
    found = finder.FindEntry(ctx, order);
    return false;
  }
  const exec::Fill landed = **found;
  // Carried out as it went out, the order met the account the opposing-side rule read before it
  // was sent: what moved the account since is another's doing (the user's hand while the app was
  // down), which the account check settles once it is booked.
  if (!landed.FilledAt.IsZero() && !in.SentAt.IsZero() &&
      landed.FilledAt.Sub(in.SentAt) <= kCarriedOutLateAfter) {
    found = finder.FindEntry(ctx, order);
    return false;
  }
  // Read again now that the fill shows: it may have landed just after the first read.
  const auto [split, why] = split_of(
      landed.Quantity, NetAfterOrder(ctx, *e.executor, in.Symbol, in.Side, landed, in.SentAt));
  if (!why.empty()) {
    // Booked whole, the order could stand on a position that is not this app's: the next pass
    // asks again.
    found = base::Unexpected(base::Errorf(
        "the order filled, and how much of it this app holds could not be told: %s", why));
    return false;
  }
  if (!netted_any(split)) {
    found = finder.FindEntry(ctx, order);
    return false;
  }

  const std::string client_id =
      landed.ClientOrderID.empty() ? in.ClientOrderID : landed.ClientOrderID;
  const std::string sentence =
      LateLandingSentence(name, in.Side == "long" ? "buy" : "sell", in.Side, in.Symbol,
                          landed.OrderID, client_id, landed.Quantity, split);
  logf("%s %s entry of agent %s: %s", in.Side, in.Symbol, in.Slug, sentence);
  // A close of the own position recorded under the order's id is this order's, booked by its own
  // record (a restart cut the booking short): never recorded twice.
  const std::vector<store::OrderIntent> all = intents().All();
  const bool close_recorded = std::any_of(all.begin(), all.end(), [&](const store::OrderIntent& o) {
    return o.Key != in.Key && o.ClientOrderID == client_id &&
           (o.Kind == store::kIntentClose || o.Kind == store::kIntentExit);
  });
  if (split.closedOwn > store::kDustQty && !close_recorded) {
    (void)bookNettedClose(book, netted,
                          broker::OpposingClose{.Quantity = split.closedOwn,
                                                .Price = landed.Price,
                                                .OrderID = landed.OrderID,
                                                .ClientOrderID = client_id,
                                                .FilledAt = landed.FilledAt});
  }
  auto tell = [&] {
    reportExecFailureAs(book, netted.source, in.Slug, automatic ? e.reported() : in.Symbol, in.Side,
                        sentence, netted.signalID, {client_id});
  };
  if (split.booked > store::kDustQty) {
    exec::Fill fill = landed;
    fill.ClientOrderID = client_id;
    fill.Quantity = split.booked;
    if (order.StopLoss || order.TakeProfit) {
      // What earlier tries' stops sold of the entry stays sold: the stop covers what is left.
      double sold = 0;
      for (const broker::StopSale& s : fill.StopSales) sold += s.Sold() ? s.Quantity : 0;
      const exec::ProtectOutcome p = protector->ProtectOpenedSize(
          book, in.Symbol, order.StopLoss, order.TakeProfit, std::max(0.0, split.booked - sold),
          exec::RestingStop{.Unconfirmed = order.EarlierStopClientID}, order.ProtectionNames);
      fill.ProtectOrderID = p.Resting.OrderID;
      fill.UnconfirmedStopClientID = p.Resting.Unconfirmed;
      fill.TPClientOrderID = p.TakeProfitClientID;
      if (p.Sold.Sold()) fill.StopSales.push_back(p.Sold);
      fill.StopNotAtVenue = p.Err && order.StopLoss.has_value();
      if (p.Err) {
        logf("%s %s entry of agent %s: booked, but its protection was not set: %v", in.Side,
             in.Symbol, in.Slug, p.Err);
      }
    }
    bookFoundEntry(book, in, nonce, manual_signal_id, e, out, fill);
    tell();
    return true;
  }
  // Nothing of it is this app's: no position, no protection.
  tell();
  if (automatic) {
    Outcome ended = out;
    ended.Skipped = sentence;
    if (in.State != store::kIntentWatched) {
      appendSignalLog(in.Slug, e.signal, store::kOutcomeSkipped, sentence, false);
    }
    finishSignalIntent(in.Key, Processed{std::move(ended), true});
  } else if (in.State == store::kIntentWatched) {
    (void)intents().Remove(in.Key);
  } else {
    (void)intents().End(in.Key, store::kStepEnded, sentence);
  }
  return true;
}

}  // namespace zelvor::poller
