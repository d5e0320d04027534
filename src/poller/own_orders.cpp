// What a restart finds of this app's own protective orders that no record names. An app that
// stopped between the venue taking one of its stops and the write that records it (an entry's
// stop before its twin, an adoption's, a remainder's re-armed stop, a stop moved by a trail)
// left that stop at the venue with nothing that names it: a stop of a spot holding there locks
// the coins, so the stop the restarted road places in its place is refused, and a close-position
// stop of a position the app no longer tracks would close the next one opened on the symbol.
//
// Once after start-up, before any road acts again, every leg a twin or a recorded order names is
// listed at its venue. A twin whose stop is not known to rest there takes on such a stop when it
// fits it (a stop sized to what the twin holds, or one of the whole position); every other stop
// of this app that nothing names is cancelled, and a take-profit too where no twin holds the leg.
// A leg whose venue could not be asked is listed again on the next pass.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exec/executor.h"
#include "poller/poller.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace {

bool fitsTwin(const exec::OwnProtectiveOrder& o, const store::Twin& t) {
  if (!o.Stop) return false;
  return o.Size == 0 || std::fabs(o.Size - t.Qty) <= std::max(store::kDustQty, t.Qty * 1e-6);
}

}  // namespace

void Poller::reconcileOwnOrders(const base::Context& ctx) {
  if (ownOrdersReconciled_ || !Twins) return;
  std::lock_guard lock(twinMu_);
  struct leg {
    std::shared_ptr<exec::Executor> executor;
    std::string connection;
    std::string symbol;
  };
  std::map<std::pair<std::string, std::string>, leg> legs;
  for (const store::Twin& t : Twins->All()) {
    if (std::shared_ptr<exec::Executor> executor = executorForTwin(t)) {
      legs.try_emplace({t.ConnectionID, t.Symbol}, leg{executor, t.ConnectionID, t.Symbol});
    }
  }
  bool all_asked = true;
  for (const store::OrderIntent& in : intents().All()) {
    if (in.State == store::kIntentDone || in.Kind == store::kIntentSweep) continue;
    if (legs.contains({in.ConnectionID, in.Symbol})) continue;
    std::optional<zelvor::ExecAgentConfig> config;
    std::shared_ptr<exec::Executor> executor = intentExecutor(in, config);
    if (!executor) {
      // The connection's settings have not loaded yet: asked again on the next pass.
      if (connectionSettingsPending()) all_asked = false;
      continue;
    }
    legs.try_emplace({in.ConnectionID, in.Symbol}, leg{executor, in.ConnectionID, in.Symbol});
  }

  for (const auto& [key, l] : legs) {
    if (ctx.Err()) return;
    auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(l.executor.get());
    if (own == nullptr) continue;
    base::Result<std::vector<exec::OwnProtectiveOrder>> listed =
        own->ListOwnProtective(ctx, l.symbol);
    if (!listed) {
      // A venue that cannot list them, or cannot tell ours, never will: nothing to look for.
      // Any other failure tells nothing: the leg is listed again on the next pass.
      if (!base::Is(listed.error(), exec::ErrNoOwnOrderListing)) all_asked = false;
      continue;
    }
    std::vector<store::Twin> twins;
    for (const store::Twin& t : Twins->All()) {
      if (t.ConnectionID == l.connection && store::SameTwinSymbol(t.Symbol, l.symbol)) {
        twins.push_back(t);
      }
    }
    std::set<std::string> named;
    for (const store::Twin& t : twins) {
      if (!t.ProtectOrderID.empty()) named.insert(t.ProtectOrderID);
      if (!t.UnconfirmedStopClientID.empty()) named.insert(t.UnconfirmedStopClientID);
    }
    auto isNamed = [&](const exec::OwnProtectiveOrder& o) {
      return named.contains(o.OrderID) ||
             (!o.ClientOrderID.empty() && named.contains(o.ClientOrderID));
    };
    auto rests = [&](const std::string& id) {
      return std::any_of(listed->begin(), listed->end(),
                         [&](const exec::OwnProtectiveOrder& o) { return o.OrderID == id; });
    };
    std::vector<exec::OwnProtectiveOrder> orphans;
    for (const exec::OwnProtectiveOrder& o : *listed) {
      if (!isNamed(o)) orphans.push_back(o);
    }
    if (orphans.empty()) continue;

    // A twin whose stop is not known to rest takes on one of this app's stops that fits it.
    for (const store::Twin& t : twins) {
      if (!t.Stop) continue;
      if (!t.ProtectOrderID.empty() && !t.StopNotAtVenue && rests(t.ProtectOrderID)) continue;
      if (!t.ProtectOrderID.empty() && !rests(t.ProtectOrderID)) {
        // A stop that filled closed the position: its settlement retires the twin.
        if (auto* fills = dynamic_cast<exec::OwnStopFillProber*>(l.executor.get())) {
          const exec::OwnStopFillStatus st = fills->OwnStopFill(ctx, t.Symbol, t.ProtectOrderID);
          if (!st.known || st.filled) continue;
        }
      }
      auto fit = std::find_if(orphans.begin(), orphans.end(),
                              [&](const exec::OwnProtectiveOrder& o) { return fitsTwin(o, t); });
      if (fit == orphans.end()) continue;
      const exec::OwnProtectiveOrder taken = *fit;
      orphans.erase(fit);
      if (base::Result<void> r = Twins->MutateTwin(t,
                                                   [&](store::Twin& tw) {
                                                     tw.ProtectOrderID = taken.OrderID;
                                                     tw.StopNotAtVenue = false;
                                                     tw.UnconfirmedStopClientID.clear();
                                                     tw.Stop = taken.Stop;
                                                   });
          !r) {
        logf("protect %s: a stop of this app found resting could not be recorded (%v)", t.Symbol,
             r.error());
        continue;
      }
      logf(
          "protect %s %s: this app's stop %s at %v was placed before the app stopped and not "
          "recorded; it is this position's stop now",
          t.Side, t.Symbol, taken.OrderID, *taken.Stop);
    }

    // A take-profit of the whole position is the leg's while a twin holds it.
    std::vector<std::string> cancel;
    for (const exec::OwnProtectiveOrder& o : orphans) {
      if (!o.Stop && o.TakeProfit && !twins.empty()) continue;
      cancel.push_back(o.OrderID);
    }
    if (cancel.empty()) continue;
    const exec::CancelledLegs swept = own->CancelOwnProtective(ctx, l.symbol, cancel);
    if (swept.Err) {
      all_asked = false;
      logf(
          "protect %s: %d order(s) of this app that no position of it names rest at the venue, and "
          "could not be confirmed cancelled (%v); tried again on the next pass",
          l.symbol, static_cast<int>(cancel.size()), swept.Err);
      continue;
    }
    logf(
        "protect %s: cancelled %d order(s) of this app that no position of it names (placed before "
        "the app stopped, and not recorded)",
        l.symbol, swept.Cancelled);
  }
  ownOrdersReconciled_ = all_asked;
}

}  // namespace zelvor::poller
