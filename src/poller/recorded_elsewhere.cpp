#include "poller/recorded_elsewhere.h"

#include <algorithm>

#include "poller/app_orders.h"

namespace zelvor::poller {

std::vector<std::string> StopsRecordedElsewhere(const store::TwinStore* twins,
                                                const store::Twin& twin) {
  std::vector<std::string> ids;
  if (twins == nullptr) return ids;
  auto add = [&](const std::string& id) {
    if (id.empty() || TwinNamesOrder(twin, id, id)) return;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // Every twin's stop, and another connection's orders that may still rest, which are its own
  // even once no twin names them (a cancel refused, a stop left by a twin that closed). Another
  // twin's take-profit and stop placed without a verdict are named by their client order ids.
  for (const AppOrder& o : AppOrdersOn(*twins, "", {})) {
    if (o.OnRecord) {
      if (o.ConnectionID != twin.ConnectionID) add(o.OrderID);
    } else if (o.State == kTwinStop) {
      add(o.OrderID);
    } else {
      add(o.ClientOrderID);
    }
  }
  return ids;
}

}  // namespace zelvor::poller
