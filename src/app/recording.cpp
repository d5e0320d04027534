#include "app/recording.h"

#include "base/format.h"

namespace zelvor::app {

base::Result<VenueVCRSettings> resolveVenueVCR(const EnvLookup& env) {
  VenueVCRSettings s;
  s.mode = env("ZELVOR_VENUE_VCR_MODE");
  if (!s.mode.empty() && s.mode != kVCRModeRecord && s.mode != kVCRModeReplay) {
    return base::Unexpected(
        base::Errorf("%s=%s is not a venue VCR mode (want record or replay, or unset for live)",
                     "ZELVOR_VENUE_VCR_MODE", s.mode));
  }
  s.dir = env("ZELVOR_VENUE_VCR_DIR");
  s.pinned = env("ZELVOR_PIN_BACKGROUND_LOOPS") == "1";
  return s;
}

base::Result<void> startVenueVCR(const VenueVCRSettings& settings, const std::string& cassette) {
  (void)cassette;
  if (!settings.active()) return {};
  return base::Unexpected(base::Errorf(
      "ZELVOR_VENUE_VCR_MODE=%s: recording and replay are not available in this version; unset "
      "ZELVOR_VENUE_VCR_MODE to run live",
      settings.mode));
}

base::Duration loopPeriod(const VenueVCRSettings& settings, base::Duration period) {
  return settings.active() && settings.pinned ? 24 * base::Hour : period;
}

}  // namespace zelvor::app
