// Helpers shared by the paper venue tests. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "broker/types.h"
#include "store/paper_connector.h"
#include "timeutil/timeutil.h"

namespace zelvor::store::testing {

inline const base::Context kCtx;

// Pins the program clock for a test.
class FixedClock {
 public:
  explicit FixedClock(base::Time t = base::Time::Unix(1700000000)) {
    timeutil::SetClockForTest([t] { return t; });
  }
  ~FixedClock() { timeutil::ResetClockForTest(); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// Clears the atomic-write fault hook when a test ends, also when it fails.
class WriteFault {
 public:
  // Fails every atomic write at its "write" step with the given text.
  explicit WriteFault(std::string text) {
    base::SetWriteFileAtomicFaultForTest([text](std::string_view step) {
      return step == "write" ? base::NewError(text) : base::Error();
    });
  }
  ~WriteFault() { base::SetWriteFileAtomicFaultForTest(nullptr); }
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;
};

inline broker::OrderRequest Order(std::string side, double quantity, std::optional<double> price,
                                  std::string mode = "", std::string symbol = "BTCUSDT") {
  broker::OrderRequest r;
  r.Symbol = std::move(symbol);
  r.Side = std::move(side);
  r.Type = "market";
  r.Quantity = quantity;
  r.Price = price;
  r.OpposingSideMode = std::move(mode);
  return r;
}

// The position under a key, or nullopt.
inline std::optional<broker::Position> Held(const PaperConnector& c, const std::string& key) {
  PaperSnapshot s = c.Snapshot();
  auto it = s.Positions.find(key);
  if (it == s.Positions.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelvor::store::testing
