/*
 * Works on one chain's contract list. ComputeDeltas compacts that list in place, so the expiry
 * queries run afterwards no longer see the contracts it dropped. The queries only read, and hand
 * back their own strings and copies.
 */
#include "options/chain.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "options/pricing.h"

namespace zelvor::options {

namespace {

// Room a filtered list starts with: one expiry of a venue chain rarely lists more contracts.
constexpr std::size_t kExpiryContractsHint = 32;

}  // namespace

double Contract::AbsDelta() const { return std::fabs(Delta); }

void Chain::ComputeDeltas(base::Time now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < Contracts.size(); ++i) {
    Contract& c = Contracts[i];
    const base::Duration left = c.ExpiresAt.Sub(now);
    const double seconds = left.Seconds();
    const double years = seconds > 0 ? seconds / kSecondsPerYear : 0;
    if (!(years > 0)) continue;
    // MarkIV is in percent, so 55 goes in as 0.55.
    const auto [delta, ok] = ForwardDelta(c.Forward, c.Strike, c.MarkIV / 100, years, c.IsCall);
    if (!ok) continue;
    c.Delta = delta;
    c.DaysToExpiry = left.Hours() / 24;
    // While nothing has been dropped, kept equals i, and moving a contract onto itself could leave
    // its strings without their text.
    if (kept != i) Contracts[kept] = std::move(c);
    ++kept;
  }
  Contracts.erase(Contracts.begin() + static_cast<std::ptrdiff_t>(kept), Contracts.end());
}

std::vector<std::string> Chain::Expiries() const {
  std::map<std::string, base::Time> at;
  for (const Contract& c : Contracts) at[c.Expiry] = c.ExpiresAt;
  std::vector<std::pair<std::string, base::Time>> labels(at.begin(), at.end());
  // The map yields labels in text order, where 16APR25 comes before 9MAR25, so they are sorted
  // again by time.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (auto& [label, _] : labels) out.push_back(std::move(label));
  return out;
}

std::vector<Contract> Chain::FilterByExpiry(std::string_view expiry) const {
  std::vector<Contract> out;
  out.reserve(kExpiryContractsHint);
  for (const Contract& c : Contracts) {
    if (c.Expiry == expiry) out.push_back(c);
  }
  return out;
}

}  // namespace zelvor::options
