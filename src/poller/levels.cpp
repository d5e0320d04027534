/*
 * Tests stop and target prices against a reference price for a long or short side. Both
 * directional checks get their sign from one helper, and the pair validator runs them in turn; the
 * band check ignores side.
 */
#include "poller/levels.h"

#include <cmath>
#include <string>

#include "base/strings.h"

namespace zelvor::poller {
namespace {

// +1 for a long, -1 for a short, 0 for any other side; with the numbers usable.
int usableSide(std::string_view side, double reference, double level) {
  // Written as !(x > 0) so that NaN is rejected too.
  if (!(reference > 0) || !std::isfinite(level) || !(level > 0)) return 0;
  const std::string s = base::ToLower(base::TrimSpace(side));
  if (s == "long") return 1;
  if (s == "short") return -1;
  return 0;
}

}  // namespace

bool stopIsProtective(std::string_view side, double reference, double stop) {
  const int dir = usableSide(side, reference, stop);
  // Strict comparisons: for a long at 100, a stop of 95 passes but 100 fails. A zero dir fails
  // both branches.
  return (dir > 0 && reference > stop) || (dir < 0 && reference < stop);
}

bool targetIsAhead(std::string_view side, double reference, double target) {
  const int dir = usableSide(side, reference, target);
  return (dir > 0 && target > reference) || (dir < 0 && target < reference);
}

bool withinPriceBand(double reference, double price) {
  if (!(reference > 0) || !std::isfinite(reference) || !(price > 0) || !std::isfinite(price)) {
    return false;
  }
  // The band is symmetric by ratio, not by distance, and includes both edges.
  return price <= reference * kPriceBand && price >= reference / kPriceBand;
}

std::pair<std::optional<double>, std::optional<double>> ValidateSuggestedLevels(
    std::string_view side, double entry, std::optional<double> stop,
    std::optional<double> take_profit) {
  // All or nothing: one absent or misplaced level empties both results.
  if (!(entry > 0) || !stop || !take_profit) return {};
  if (!stopIsProtective(side, entry, *stop) || !targetIsAhead(side, entry, *take_profit)) {
    return {};
  }
  return {stop, take_profit};
}

}  // namespace zelvor::poller
