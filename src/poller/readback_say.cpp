// What the read-back of an order whose answer was lost says in the log: when it starts, when what
// it finds changes, and at intervals while nothing does.

#include <mutex>
#include <string>

#include "poller/bookkeeping.h"
#include "poller/poller.h"

namespace zelvor::poller {

void Poller::sayReadback(const std::string& key, const std::string& state,
                         const std::string& line) {
  const base::Time at = now();
  {
    std::lock_guard lock(readbackSaidMu_);
    // The read-backs that ended long ago are forgotten: a key is said again only while its
    // intent lives, and that is at most kLostOrderSilenceLimit after its answer was lost.
    std::erase_if(readbackSaid_, [&](const auto& entry) {
      return at.Sub(entry.second.at) > kLostOrderSilenceLimit;
    });
    auto it = readbackSaid_.find(key);
    if (it != readbackSaid_.end() && it->second.state == state &&
        at.Sub(it->second.at) < kReadbackSayEvery) {
      return;
    }
    readbackSaid_.insert_or_assign(key, readbackSaid{.state = state, .at = at});
  }
  logf("%s", line);
}

}  // namespace zelvor::poller
