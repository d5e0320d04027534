// The pre-trade guard: the last checks an automatic entry passes before an executor is
// chosen. Each refusal names why, and says whether the user may still take the signal by
// hand (a prop-firm breach may not: the firm's limits bind manual trades too).
//
// Thread-safety: Evaluate is a pure function of its input.
#pragma once

#include <string>

#include "base/time.h"

namespace zelvor::guard {

struct Input {
  int OpenCount = 0;         // open twins now
  int MaxOpen = 0;           // most open twins; 0 or less: no limit
  bool SymbolHeld = false;   // a leg of this symbol and side is already held
  std::string Assessment;    // the agent's own assessment of the signal
  double Confidence = 0;     // the agent's confidence, 0..1
  double MinConf = 0;        // confidence floor; 0 or less: no floor
  bool StopPresent = false;  // the order will carry a stop
  base::Duration SignalAge;
  base::Duration MaxAge;           // oldest signal accepted; 0 or less: no limit
  bool WouldBreachLimits = false;  // the prop-firm check refused the trade
  std::string BreachReason;        // the prop-firm check's sentence
};

struct Result {
  bool Allow = false;
  std::string Reason;
  bool Overridable = false;  // the user may still take the refused signal by hand
};

// The first check that fails decides, in this order: prop-firm breach, open-position limit,
// leg already held, stop present, assessment ("aligned" or empty), confidence floor, age.
Result Evaluate(const Input& in);

}  // namespace zelvor::guard
