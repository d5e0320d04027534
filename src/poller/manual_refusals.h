// How the manual operations tell their refusals apart: this app's own refusal (a bad request, a
// rule of this system, a local check), a block by the user's AI gate, and the venue's refusal,
// which is every other failure of a venue order. The control API shows the three differently,
// and only the venue's refusals are reported to the cloud service.
//
// Thread-safety: plain values and pure functions; any thread may use them.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::poller {

// A refusal that this app decided itself. Its text is the wrapped failure's; the wrapped
// failure stays in the chain.
struct ManualAppRefusedError {
  base::Error Err;
  std::string Text() const { return Err.Text(); }
};
// Wraps a failure as this app's refusal.
base::Error appRefused(base::Error err);

// The AI gate blocked a manual trade.
struct ManualGateBlockedError {
  std::string Reason;
  double Confidence = 0;
  double MinConfidence = 0;
  bool Aligned = false;
  std::string Text() const;
};

// Whether a failed venue order was the venue's refusal rather than a local check inside the
// executor (liquidity block, opposing-side rule, local size limit, a missing stop, the risk
// gate).
bool manualRefusalIsTheVenues(const base::Error& failure);
// The same, false for any failure that this app marked as its own refusal.
bool RefusalIsTheVenues(const base::Error& failure);

// How long an AI gate call may take inside a caller's deadline: one that ends twelve seconds
// before it, so the caller has time left to answer; the caller's context when its deadline is
// that close or it has none.
inline constexpr base::Duration kGateDeadlineMargin = base::Second * 12;
std::pair<base::Context, base::CancelFunc> gateContext(const base::Context& ctx);

}  // namespace zelvor::poller
