// Cloud protection events of followed agents: the fetch of each agent's latest events, the
// count of consecutive fetch failures behind the degraded flag, the recovery of lost
// seen-protection markers and the walk over the events not yet processed.

#include <vector>

#include "poller/poller.h"

namespace zelvor::poller {
namespace {

// Only the newest events are ever considered for an agent in one pass.
constexpr int kProtectionEventsLimit = 20;
// Consecutive failures after which the agent's protection feed counts as degraded.
constexpr int kProtectionDegradedAfter = 3;

}  // namespace

void Poller::ProcessProtectionEvents(const base::Context& ctx, const std::string& slug) {
  if (!Protection || !Twins || !ProtectionSeen) return;

  base::Result<zelvor::ProtectionEventsResponse> page =
      Protection->AgentProtectionEvents(ctx, slug, kProtectionEventsLimit, 0);
  if (!page) {
    recordProtectionFetchFailure(slug, page.error());
    return;
  }
  recordProtectionFetchSuccess(slug);

  const std::vector<zelvor::ProtectionEvent>& events = page->Items;
  if (ProtectionSeen->Lost(slug)) {
    // The agent's marker went with a damaged file: what the service lists now counts as
    // applied, so no old stop move or exit is applied a second time.
    std::vector<store::SeenEvent> listed;
    listed.reserve(events.size());
    for (const zelvor::ProtectionEvent& e : events) listed.push_back({e.EventType, e.ID});
    if (base::Result<void> saved = ProtectionSeen->RestoreLost(slug, listed); !saved) {
      logf("agent %s: failed to save the rebuilt seen-protection markers (continuing): %v", slug,
           saved.error());
    }
    logf(
        "agent %s: the record of which protection events were already applied was lost with a "
        "damaged seen-protection file, so the %d event(s) listed now are treated as applied and "
        "none of them is applied again.",
        slug, events.size());
    return;
  }

  // Newest first from the service: walk from the last item to the first.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (ProtectionSeen->Has(slug, it->EventType, it->ID)) continue;
    applyProtectionEvent(ctx, slug, *it);
  }
}

void Poller::recordProtectionFetchFailure(const std::string& slug, const base::Error& err) {
  const int count = ++protectionFetchFailures_[slug];
  logf("agent %s: protection events fetch failed (%d consecutive): %v", slug, count, err);
  if (count == kProtectionDegradedAfter) {
    logf(
        "agent %s: PROTECTION FEED DEGRADED after %d consecutive fetch failures -- "
        "server-computed trailing-stop/breakeven/proactive exits are NOT being mirrored onto your "
        "book until it recovers",
        slug, kProtectionDegradedAfter);
  }
  refreshProtectionDegraded();
}

void Poller::recordProtectionFetchSuccess(const std::string& slug) {
  if (protectionFetchFailures_.erase(slug) > 0) refreshProtectionDegraded();
}

void Poller::refreshProtectionDegraded() {
  bool degraded = false;
  for (const auto& [_, count] : protectionFetchFailures_) {
    if (count >= kProtectionDegradedAfter) degraded = true;
  }
  protectionDegraded_.store(degraded);
}

bool Poller::ProtectionDegraded() const { return protectionDegraded_.load(); }

void Poller::applyProtectionEvent(const base::Context& /*ctx*/, const std::string& /*slug*/,
                                  const zelvor::ProtectionEvent& /*event*/) {
  // Mirroring an event moves a stop or closes part of a position at the venue through the
  // agent's executor, under the twin lock. Without a way to reach that executor the event is
  // left unprocessed (not marked seen), so it is applied once mirroring can act on it and is
  // never recorded as done when nothing was done.
}

}  // namespace zelvor::poller
