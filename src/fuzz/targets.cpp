/*
 * Pairs each fuzz target's name with its entry function in one constant table.
 */
#include "fuzz/targets.h"

#include <array>

namespace zelvor::fuzz {

std::span<const Target> Targets() {
  // Static, because the returned span only points into this array.
  static constexpr std::array<Target, 6> kTargets{{
      {"cloud_records", FuzzCloudRecords},
      {"venue_answers", FuzzVenueAnswers},
      {"relay", FuzzRelay},
      {"control_api", FuzzControlAPI},
      {"files", FuzzFiles},
      {"text", FuzzText},
  }};
  return kTargets;
}

}  // namespace zelvor::fuzz
