// The recording settings start-up reads: whether venue traffic is recorded to cassettes, replayed
// from them, or live (the default, when nothing is set), where the tapes live, and whether the
// background loops are pinned to a daily tick so that a recording is driven step by step.
//
// The recording control itself (cassettes, push-channel tapes, the server price tape) is module
// vcr/venuevcr; these are start-up's views of it.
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

// Retires every tape at shutdown (each drain bounded, each outcome logged); with no mode it does
// nothing.
void retireVenueVCROnShutdown(const VenueVCRSettings& settings);

// The period of the poll, reconciliation and equity loops: once a day while a recording mode is
// set and the loops are pinned, otherwise the given period.
base::Duration loopPeriod(const VenueVCRSettings& settings, base::Duration period);

}  // namespace zelvor::app
