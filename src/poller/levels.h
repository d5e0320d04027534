// Checks of suggested stop-loss and take-profit levels against an entry or reference price: a
// stop must sit on the losing side of the price and a target on the winning side. The AI
// assessor checks the levels it suggests with them, and the adoption of venue positions the
// levels a user or the AI gives.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace zelvor::poller {

// How far from the market a price a user states may lie, as a factor either way: a position's
// price moves, but not by this much while it is held. Beyond it a number is a typing mistake,
// every figure derived from it meaningless, and written out for a venue it is no price the venue
// lists (5e-324 has 324 digits).
inline constexpr double kPriceBand = 1e6;

// Whether price lies within kPriceBand of reference either way (false for anything not above 0).
bool withinPriceBand(double reference, double price);

// Both levels when the entry is above 0, both are given, the stop protects and the target lies
// ahead for the side; otherwise neither.
std::pair<std::optional<double>, std::optional<double>> ValidateSuggestedLevels(
    std::string_view side, double entry, std::optional<double> stop,
    std::optional<double> take_profit);

// Whether stop lies on the losing side of reference for the side ("long" or "short", trimmed,
// any case): below it for a long, above it for a short. False for a reference of 0 or less and
// for a stop that is not a finite number above 0.
bool stopIsProtective(std::string_view side, double reference, double stop);

// Whether target lies on the winning side of reference for the side: above it for a long,
// below it for a short; the same tests on the numbers as stopIsProtective.
bool targetIsAhead(std::string_view side, double reference, double target);

}  // namespace zelvor::poller
