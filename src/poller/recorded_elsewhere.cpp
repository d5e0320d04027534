#include "poller/recorded_elsewhere.h"

#include <algorithm>

#include "poller/app_orders.h"

namespace zelvor::poller {

std::vector<std::string> StopsRecordedElsewhere(const store::TwinStore* twins,
                                                const store::Twin& twin) {
  std::vector<std::string> ids;
  if (twins == nullptr) return ids;
  auto add = [&](const std::string& id) {
    if (id.empty() || id == twin.ProtectOrderID) return;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // Every twin's stop, and another connection's orders that may still rest, which are its own
  // even once no twin names them (a cancel refused, a stop left by a twin that closed).
  for (const AppOrder& o : AppOrdersOn(*twins, "", {})) {
    if (o.OnRecord ? o.ConnectionID != twin.ConnectionID : o.State == kTwinStop) add(o.OrderID);
  }
  return ids;
}

}  // namespace zelvor::poller
