/*
 * Forwards the app's venue recording calls to vcr::venuevcr and translates between the two
 * settings structs, where pinned here is pinLoops there.
 */
#include "app/recording.h"

#include "base/format.h"
#include "vcr/venuevcr/recording.h"

namespace zelvor::app {

namespace {

vcr::venuevcr::venueVCRSettings toVCR(const VenueVCRSettings& s) {
  return {.mode = s.mode, .dir = s.dir, .pinLoops = s.pinned};
}

}  // namespace

base::Result<VenueVCRSettings> resolveVenueVCR(const EnvLookup& env) {
  auto s = vcr::venuevcr::resolveVenueVCR(env);
  if (!s) return base::Unexpected(s.error());
  return VenueVCRSettings{.mode = s->mode, .dir = s->dir, .pinned = s->pinLoops};
}

base::Result<void> startVenueVCR(const VenueVCRSettings& settings, const std::string& cassette) {
  return vcr::venuevcr::startVenueVCR(toVCR(settings), cassette);
}

void retireVenueVCROnShutdown(const VenueVCRSettings& settings) {
  vcr::venuevcr::retireVenueVCROnShutdown(toVCR(settings));
}

// Both conditions are needed: pinned settings that are not active leave the period alone. When
// both hold, a 60 s loop ticks once in 24 hours.
base::Duration loopPeriod(const VenueVCRSettings& settings, base::Duration period) {
  return settings.active() && settings.pinned ? 24 * base::Hour : period;
}

}  // namespace zelvor::app
