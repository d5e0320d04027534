#include "poller/leg_overhang.h"

#include <vector>

#include "base/strings.h"
#include "poller/app_orders.h"

namespace zelvor::poller {
namespace {

std::string whyOnRecord(std::string_view state) {
  if (state == store::kRestingCancelUnsettled) {
    return "its cancel was refused or never answered";
  }
  if (state == store::kRestingUnconfirmed) return "it was placed without a verdict";
  return "its position closed and its cancel is not settled";
}

std::string nameOf(const AppOrder& o) { return o.OrderID.empty() ? o.ClientOrderID : o.OrderID; }

}  // namespace

std::optional<LegOverhang> FindLegOverhang(
    const store::TwinStore& twins, std::string_view market, std::string_view side,
    std::string_view venue, const std::function<store::RestingAccount()>& account,
    const std::function<bool(const store::Twin&)>& resize_owed) {
  std::optional<store::RestingAccount> mine;
  for (const AppOrder& o :
       AppOrdersOn(twins, market,
                   {.Side = std::string(side), .Venue = std::string(venue), .RecordOnly = true})) {
    if (!o.Side.empty() && o.Side != side) continue;
    if (!mine) mine = account();
    // Narrowed to the account: the record's own orders of the venue on it.
    for (const AppOrder& r : AppOrdersOn(twins, market,
                                         {.ConnectionID = o.ConnectionID,
                                         .Side = std::string(side),
                                         .Account = &*mine,
                                         .RecordOnly = true})) {
      if (nameOf(r) == nameOf(o)) {
        return LegOverhang{
            .ConnectionID = o.ConnectionID, .Order = nameOf(o), .Why = whyOnRecord(o.State)};
      }
    }
  }
  for (const store::Twin& t : twins.All()) {
    if (t.Side != side || base::ToUpper(t.Symbol) != base::ToUpper(market)) continue;
    const std::string& order = !t.ProtectOrderID.empty()            ? t.ProtectOrderID
                               : !t.UnconfirmedStopClientID.empty() ? t.UnconfirmedStopClientID
                                                                    : t.TPClientOrderID;
    if (order.empty() || !resize_owed(t)) continue;
    return LegOverhang{
        .ConnectionID = t.ConnectionID,
        .Order = order,
        .Why =
            "it is still sized to more than its position now holds, and its resize is not "
            "settled at the venue"};
  }
  return std::nullopt;
}

}  // namespace zelvor::poller
