#include "poller/recorded_elsewhere.h"

#include <algorithm>

#include "store/resting_orders.h"

namespace zelvor::poller {

std::vector<std::string> StopsRecordedElsewhere(const store::TwinStore* twins,
                                                const store::Twin& twin) {
  std::vector<std::string> ids;
  if (twins == nullptr) return ids;
  auto add = [&](const std::string& id) {
    if (id.empty() || id == twin.ProtectOrderID) return;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const store::Twin& t : twins->All()) add(t.ProtectOrderID);
  // Another connection's orders that may still rest are its own even once no twin names them
  // (a cancel refused, a stop left by a twin that closed).
  for (const store::RestingOrder& o : twins->Resting().All()) {
    if (o.ConnectionID != twin.ConnectionID) add(o.OrderID);
  }
  return ids;
}

}  // namespace zelvor::poller
