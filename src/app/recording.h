// The recording settings start-up reads: whether venue traffic is recorded to cassettes, replayed
// from them, or live (the default, when nothing is set), where the tapes live, and whether the
// background loops are pinned to a daily tick so that a recording is driven step by step.
//
// Recording and replay themselves are not part of this build yet. Start-up therefore refuses to
// start when a mode is set rather than run live: a user who asked for a replay must never have
// real orders sent instead.
//
// Thread-safety: pure functions of the environment they are given.
#pragma once

#include <string>

#include "app/config.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::app {

inline constexpr std::string_view kVCRModeRecord = "record";
inline constexpr std::string_view kVCRModeReplay = "replay";

struct VenueVCRSettings {
  std::string mode;  // "" (live), "record" or "replay"
  std::string dir;
  bool pinned = false;  // background loops tick once a day

  bool active() const { return !mode.empty(); }
  bool operator==(const VenueVCRSettings&) const = default;
};

// Reads ZELVOR_VENUE_VCR_MODE, ZELVOR_VENUE_VCR_DIR and ZELVOR_PIN_BACKGROUND_LOOPS. A mode other
// than empty, "record" or "replay" fails with "%s=%s is not a venue VCR mode (want record or
// replay, or unset for live)".
base::Result<VenueVCRSettings> resolveVenueVCR(const EnvLookup& env = processEnv);

// Starts recording or replay with the named boot cassette; with no mode it does nothing.
base::Result<void> startVenueVCR(const VenueVCRSettings& settings, const std::string& cassette);

// The period of the poll, reconciliation and equity loops: once a day while a recording mode is
// set and the loops are pinned, otherwise the given period.
base::Duration loopPeriod(const VenueVCRSettings& settings, base::Duration period);

}  // namespace zelvor::app
