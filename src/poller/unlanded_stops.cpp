#include "poller/unlanded_stops.h"

#include <string>

#include "broker/risk.h"
#include "poller/twin_close.h"

namespace zelvor::poller {

bool SweepShowsGone(std::string_view order_id) { return !order_id.empty(); }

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

}  // namespace zelvor::poller
