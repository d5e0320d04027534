// The Helmward settings in force: how the AI exit review is gated (Proactive) and how the
// candle trail moves stops (Trailing). The vault stores the same values in its Helmward record;
// this pair is what the protection pass and the Helmward reviews are handed. The checks live in
// trading/protection_checks.h.
//
// Thread-safety: a plain value, copied freely between threads.
#pragma once

#include "trading/protection_settings.h"

namespace zelvor::protect {

struct HelmwardSettings {
  trading::ProactiveProtectionSettings Proactive;
  trading::TrailingStopSettings Trailing;

  bool operator==(const HelmwardSettings&) const = default;
};

}  // namespace zelvor::protect
