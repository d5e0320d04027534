#include "poller/recorded_elsewhere.h"

#include <algorithm>

namespace zelvor::poller {

std::vector<std::string> StopsRecordedElsewhere(const store::TwinStore* twins,
                                                const store::Twin& twin) {
  std::vector<std::string> ids;
  if (twins == nullptr) return ids;
  for (const store::Twin& t : twins->All()) {
    const std::string& id = t.ProtectOrderID;
    if (id.empty() || id == twin.ProtectOrderID) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace zelvor::poller
