#include "poller/app_orders.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "poller/twin_close.h"

namespace zelvor::poller {
namespace {

}  // namespace

bool TwinNamesOrder(const store::Twin& t, std::string_view order_id, std::string_view client_id) {
  for (const std::string* id :
       {&t.ProtectOrderID, &t.UnconfirmedStopClientID, &t.TPClientOrderID}) {
    if (id->empty()) continue;
    if (*id == order_id || *id == client_id) return true;
  }
  return false;
}

store::RestingAccount AccountOfConnection(const base::Context& ctx, exec::Executor& executor) {
  store::RestingAccount out{.Venue = executor.Venue()};
  if (auto* reader = dynamic_cast<exec::PositionAccountReader*>(&executor)) {
    if (base::Result<std::optional<std::string>> id = reader->AccountOf(ctx); id && *id) {
      out.ID = **id;
    }
  }
  if (auto* address = dynamic_cast<exec::VenueAddressReader*>(&executor)) {
    if (base::Result<std::string> at = address->VenueAddress(ctx); at) out.Address = *at;
  }
  return out;
}

void NameAccount(const base::Context& ctx, exec::Executor* executor, store::RestingOrder& order) {
  if (executor == nullptr) return;
  const store::RestingAccount account = AccountOfConnection(ctx, *executor);
  order.AccountID = account.ID;
  order.VenueAddress = account.Address;
}

std::vector<AppOrder> AppOrdersOn(const store::TwinStore& twins, std::string_view market,
                                  const AppOrdersQuery& query) {
  std::vector<AppOrder> out;
  const std::vector<store::Twin> all = twins.All();
  auto wanted = [&](std::string_view connection, std::string_view symbol, std::string_view side) {
    if (!query.ConnectionID.empty() && connection != query.ConnectionID) return false;
    if (!market.empty() && !base::EqualFold(symbol, market)) return false;
    return query.Side.empty() || side.empty() || side == query.Side;
  };
  if (!query.RecordOnly) {
    for (const store::Twin& t : all) {
      if (!wanted(t.ConnectionID, t.Symbol, t.Side)) continue;
      const double qty = t.SizeUnknownReason.empty() && t.Qty > 0 ? t.Qty : 0;
      auto add = [&](const std::string& id, bool client, std::string_view state) {
        if (id.empty()) return;
        AppOrder o{.ConnectionID = t.ConnectionID,
                   .Market = t.Symbol,
                   .Side = t.Side,
                   .Qty = qty,
                   .State = std::string(state),
                   .Twin = protectionStateKey(t)};
        (client ? o.ClientOrderID : o.OrderID) = id;
        out.push_back(std::move(o));
      };
      add(t.ProtectOrderID, false, kTwinStop);
      add(t.UnconfirmedStopClientID, true, kTwinUnconfirmedStop);
      add(t.TPClientOrderID, true, kTwinTakeProfit);
    }
  }
  for (const store::RestingOrder& r : twins.Resting().All()) {
    if (!wanted(r.ConnectionID, r.Market, r.Side)) continue;
    if (query.Account != nullptr) {
      if (!store::MayBeOneAccount(store::AccountOf(r), *query.Account)) continue;
    } else if (!query.Venue.empty() && r.Venue != query.Venue) {
      continue;
    }
    // An open twin of its connection that names it reads and settles it itself.
    if (query.RecordOnly && std::any_of(all.begin(), all.end(), [&](const store::Twin& t) {
          return t.ConnectionID == r.ConnectionID && TwinNamesOrder(t, r.OrderID, r.ClientOrderID);
        })) {
      continue;
    }
    out.push_back(AppOrder{.ConnectionID = r.ConnectionID,
                           .Market = r.Market,
                           .Side = r.Side,
                           .OrderID = r.OrderID,
                           .ClientOrderID = r.ClientOrderID,
                           .Qty = r.Qty,
                           .State = r.State,
                           .OnRecord = true,
                           .Twin = r.Twin});
  }
  return out;
}

std::vector<AppOrder> AddRecordedOrders(const store::TwinStore& twins, std::string_view venue,
                                        exec::ProtectiveLegs& legs) {
  auto named = [&](const std::string& id) {
    return !id.empty() &&
           (std::find(legs.OrderIDs.begin(), legs.OrderIDs.end(), id) != legs.OrderIDs.end() ||
            std::find(legs.ClientOrderIDs.begin(), legs.ClientOrderIDs.end(), id) !=
                legs.ClientOrderIDs.end());
  };
  std::vector<AppOrder> out;
  for (AppOrder& o : AppOrdersOn(twins, legs.Symbol,
                                 {.ConnectionID = legs.Owner,
                                 .Side = legs.Side,
                                 .Venue = std::string(venue),
                                 .RecordOnly = true})) {
    if (o.ConnectionID != legs.Owner || named(o.OrderID) || named(o.ClientOrderID)) continue;
    if (!o.OrderID.empty()) legs.OrderIDs.push_back(o.OrderID);
    if (!o.ClientOrderID.empty()) legs.ClientOrderIDs.push_back(o.ClientOrderID);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace zelvor::poller
