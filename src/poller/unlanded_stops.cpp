#include "poller/unlanded_stops.h"

#include <algorithm>
#include <string>

#include "broker/risk.h"
#include "poller/app_orders.h"
#include "poller/twin_close.h"

namespace zelvor::poller {

bool SweepShowsGone(std::string_view order_id) { return !order_id.empty(); }

void EndConfirmedStop(store::RestingOrders& record, const store::Twin& twin) {
  if (twin.ProtectOrderID.empty()) return;
  (void)record.Ended(twin.ConnectionID, twin.ProtectOrderID);
}

store::RestingOrder UnlandedStop(const store::Twin& twin, std::string_view venue, base::Time sent) {
  // A placement key of several parts "/" apart begins with the id it went out under.
  const std::string_view key = twin.UnconfirmedStopClientID;
  const std::optional<base::Time> stamped = broker::ClientOrderIDTime(key.substr(0, key.find('/')));
  return store::RestingOrder{.Venue = std::string(venue),
                             .Market = twin.Symbol,
                             .ConnectionID = twin.ConnectionID,
                             .Slug = twin.Slug,
                             .Side = twin.Side,
                             .ClientOrderID = twin.UnconfirmedStopClientID,
                             .State = std::string(store::kRestingLeft),
                             .Qty = twin.Qty,
                             .Twin = protectionStateKey(twin),
                             .SentAt = stamped.value_or(sent)};
}

base::Result<void> KeepUnlandedStop(const base::Context& ctx, exec::Executor* executor,
                                    store::RestingOrders& record, const store::Twin& twin,
                                    base::Time now, std::string_view still_named) {
  if (executor == nullptr || twin.UnconfirmedStopClientID.empty() ||
      twin.UnconfirmedStopClientID == still_named ||
      record.Find(twin.ConnectionID, twin.UnconfirmedStopClientID)) {
    return {};
  }
  store::RestingOrder unlanded = UnlandedStop(twin, executor->Venue(), now);
  unlanded.State = std::string(store::kRestingUnconfirmed);
  NameAccount(ctx, executor, unlanded);
  return record.Note(std::move(unlanded));
}

namespace {

// The record's entry for the entry's stop sent under id, which no twin names.
store::RestingOrder entryStop(const base::Context& ctx, exec::Executor& executor,
                              const store::OrderIntent& in, const std::string& id,
                              std::string why) {
  const std::optional<base::Time> stamped = broker::ClientOrderIDTime(id);
  store::RestingOrder unshown{.Venue = executor.Venue(),
                              .Market = in.Symbol,
                              .ConnectionID = in.ConnectionID,
                              .Slug = in.Slug,
                              .Side = in.Side,
                              .ClientOrderID = id,
                              .State = std::string(store::kRestingUnconfirmed),
                              .Qty = in.Quantity,
                              .SentAt = stamped.value_or(in.SentAt),
                              .Why = std::move(why)};
  NameAccount(ctx, &executor, unshown);
  return unshown;
}

}  // namespace

base::Result<void> KeepUnshownEarlierStops(const base::Context& ctx, exec::Executor& executor,
                                           store::RestingOrders& record,
                                           const store::OrderIntent& in, std::string_view kept,
                                           const std::vector<std::string>& sent) {
  if (!in.Protective) return {};
  auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(&executor);
  if (own == nullptr) return {};
  for (const std::string& id : in.Protective->Earlier) {
    if (id.empty() || id == kept || record.Find(in.ConnectionID, id)) continue;
    if (std::find(sent.begin(), sent.end(), id) == sent.end()) continue;
    base::Result<std::optional<exec::FoundProtective>> found =
        own->FindOwnProtective(ctx, in.Symbol, id);
    // One that rests or ended was shown, and the booking takes it (or cancelled it already).
    if (found && *found) continue;
    if (base::Result<void> r =
            record.Note(entryStop(ctx, executor, in, id, found ? "" : found.error().Text()));
        !r) {
      return r;
    }
  }
  return {};
}

void KeepUnnamedEntryOrders(const base::Context& ctx, exec::Executor* executor,
                            store::RestingOrders& record, const store::OrderIntent& in,
                            const store::Twin& twin, const std::vector<std::string>& stops,
                            bool take_profit) {
  auto* own = dynamic_cast<exec::OwnProtectiveOrders*>(executor);
  if (own == nullptr) return;
  auto keep = [&](const std::string& id, bool unshown_too) {
    if (id.empty() || TwinNamesOrder(twin, "", id) || record.Find(in.ConnectionID, id)) return;
    base::Result<std::optional<exec::FoundProtective>> found =
        own->FindOwnProtective(ctx, in.Symbol, id);
    if (!found) return;
    if (*found ? (*found)->Resting && !TwinNamesOrder(twin, (*found)->OrderID, "") : unshown_too) {
      (void)record.Note(entryStop(ctx, *executor, in, id, ""));
    }
  };
  for (const std::string& id : stops) keep(id, true);
  if (take_profit && in.Protective) keep(in.Protective->TakeProfit, false);
}

base::Result<void> KeepStopsOfEntryGivenUp(const base::Context& ctx, exec::Executor& executor,
                                           store::RestingOrders& record,
                                           const store::OrderIntent& in,
                                           const std::vector<std::string>& sent) {
  // Only where the venue holds this app's stops, and the record can ask for them.
  if (dynamic_cast<exec::OwnProtectiveOrders*>(&executor) == nullptr) return {};
  for (const std::string& id : sent) {
    if (id.empty() || record.Find(in.ConnectionID, id)) continue;
    if (base::Result<void> r = record.Note(entryStop(ctx, executor, in, id, "")); !r) return r;
  }
  return {};
}

}  // namespace zelvor::poller
