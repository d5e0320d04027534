// Values shared by indicator series.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace zelvor::pine {

// The not-available value of a series: a NaN with its own bit pattern, so that "no value"
// can be told apart from a NaN produced by arithmetic.
inline const double NA = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});

inline bool IsNA(double v) {
  return std::bit_cast<std::uint64_t>(v) == std::uint64_t{0x7FF8000000000001};
}

}  // namespace zelvor::pine
