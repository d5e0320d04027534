/*
 * Holds the small rules behind the stored records: which names are reserved, when an AI key counts
 * as working, what the default protection is and when it runs.
 */
#include "vault/records.h"

#include <algorithm>

namespace zelvor::vault {

bool IsReservedEntry(std::string_view name) {
  return name == kOrderTagsEntry || std::find(kReservedEntries.begin(), kReservedEntries.end(),
                                              name) != kReservedEntries.end();
}

bool KeyHealth::Working() const {
  // Without this check a key never used would count as working, since its two zero times are
  // equal.
  if (LastOKAt.IsZero()) return false;
  return !LastErrorAt.After(LastOKAt);
}

KeyHealth KeyHealth::Record(const base::Error& err, base::Time at) const {
  KeyHealth next = *this;
  if (err) {
    next.LastErrorAt = at;
    next.LastError = err.Text().substr(0, kMaxKeyErrorBytes);
  } else {
    next.LastOKAt = at;
  }
  return next;
}

HelmwardProtectionSettings DefaultHelmwardProtection() {
  HelmwardProtectionSettings h;
  // Assigning through the base reference sets only the inherited fields; Trailing is filled
  // separately below.
  static_cast<trading::ProactiveProtectionSettings&>(h) =
      trading::DefaultProactiveProtectionSettings();
  h.Trailing = trading::TrailingStopSettings{
      .Enabled = true,
      .LookbackCandles = 20,
      .CandleInterval = "5m",
      .BreakevenEnabled = true,
      .BreakevenThresholdPct = 1,
  };
  return h;
}

bool ProtectionSettings::Effective() const {
  // An empty mode counts as off, so Enabled alone does not start protection.
  return Enabled && !ProtectionMode.empty() && ProtectionMode != kProtectionModeOff;
}

std::string LiveAckKey(std::string_view slug, std::string_view connection_id) {
  std::string key;
  key.reserve(slug.size() + 1 + connection_id.size());
  key.append(slug).append("|").append(connection_id);
  return key;
}

}  // namespace zelvor::vault
