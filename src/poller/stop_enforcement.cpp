// Stops that no one holds: a venue that rests no stop leaves a position's stop to the desktop
// protection pass, and while that pass is off the position has none. The user is told once per
// connection when the configuration names such a live connection, and once more when an entry
// lands there; the position rows say who holds each stop.

#include <string>

#include "base/format.h"
#include "exec/executor.h"
#include "poller/poller.h"
#include "poller/twin_close.h"

namespace zelvor::poller {
namespace {

// The venue rests no stop, neither with the order nor after it.
bool venueHoldsNoStops(const broker::ConnectorCapabilities& caps) {
  return !caps.SupportsTPSL && !caps.SupportsBracketOrders;
}

}  // namespace

bool Poller::appEnforcesStop(const store::Twin& twin) const {
  const localProtectionPolicy policy = localProtectionPolicySnapshot();
  return policy.Enabled && policy.Mode != "off" && twin.Origin == store::kOriginLocal;
}

std::string Poller::StopEnforcer(const store::Twin& twin) const {
  const bool hasStop = twin.Stop.has_value() && *twin.Stop > 0;
  if (hasStop && twin.EntryPrice > 0 && !twin.StopNotAtVenue) return "venue";
  if ((twin.SyntheticStop || hasStop) && appEnforcesStop(twin)) return "app";
  return "none";
}

void Poller::warnUnenforcedStops() {
  const localProtectionPolicy policy = localProtectionPolicySnapshot();
  if (policy.Enabled && policy.Mode != "off") return;
  std::optional<std::map<std::string, zelvor::ExecAgentConfig>> config = ExecConfigSnapshot();
  if (!config) return;
  for (const auto& [slug, row] : *config) {
    if (row.ConnectionID.empty()) continue;
    {
      std::lock_guard lock(unenforcedMu_);
      if (!unenforcedChecked_.insert(row.ConnectionID).second) continue;
    }
    if (!connectionIsLive(slug, row).live) continue;
    std::shared_ptr<exec::Executor> executor = executorFor(slug, row);
    if (!executor || !venueHoldsNoStops(executor->Capabilities())) continue;
    logf(
        "WARNING: your live %s connection %s holds no stop at the exchange, and the local "
        "protection engine is off, so nothing on this computer enforces the stops of its "
        "positions: they stay open whatever the price does until you close them. Turn local "
        "protection on (ZELVOR_LOCAL_PROTECTION=true) to have the desktop close a position when "
        "the price crosses its stop.",
        row.BrokerType, row.ConnectionID);
  }
}

void Poller::noteUnenforcedEntryStop(const std::string& slug, const std::string& connection,
                                     const std::string& venue) {
  {
    std::lock_guard lock(unenforcedMu_);
    if (!unenforcedEntryNoted_.insert(connection.empty() ? venue : connection).second) return;
  }
  logf(
      "WARNING: agent %s opened a position on %s whose stop is not held by the exchange, and "
      "nothing on this computer enforces it (the local protection engine is off or does not "
      "cover this position): close it yourself if the price crosses its stop, or turn local "
      "protection on.",
      slug, venue);
}

void Poller::noteUnheldTakeProfit(const store::Twin& twin, exec::Executor& executor) {
  if (!twin.TP || !(*twin.TP > 0) || !ownStopOrderScoped(executor)) return;
  // A venue that rests this app's stop as a sell of the holding's coins rests no take-profit
  // beside it (both would claim the same coins), and no rule of the desktop closes a position at
  // its take-profit: nothing does.
  logf(
      "WARNING: the take-profit at %v of your %s %s position is not held by %s, which rests only "
      "this app's stop for a holding, and nothing on this computer closes the position at that "
      "level: set it on the exchange yourself in place of the stop, or close the position when "
      "the price gets there.",
      *twin.TP, twin.Side, twin.Symbol, venueName(executor.Venue()));
}

}  // namespace zelvor::poller
