// The manual options buy as the "/positions/enter-option" route sees it: the poller's options
// entry behind one small interface that start-up fills in, with the records the route reads.
// Its refusals are told apart as the manual entry's are (manual.h): a manualGateBlocked in the
// chain is the AI gate, RefusalIsTheVenues the venue, anything else this app.
//
// Thread-safety: an implementation is called from many request threads at once; it takes the
// poller's twin lock itself.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zelvor/market.h"

namespace zelvor::controlapi {

// A manual buy of an option contract at the premium the preview showed.
struct manualOptionsRequest {
  std::string Slug;
  std::string Contract;
  double Contracts = 0;
  double RefPremiumUSD = 0;  // the entry is capped against it
  bool OverrideVerdict = false;
  zelvor::SignalSummary Grounding;  // the underlying's recent signals, for the AI gate
};

// What the buy filled.
struct manualOptionsResult {
  std::string Contract;
  double Contracts = 0;
  double PriceCoin = 0;
  double PriceUSD = 0;
  double Forward = 0;
  double DriftPct = 0;
  bool Partial = false;
};

class optionsEntryController {
 public:
  virtual ~optionsEntryController() = default;
  virtual base::Result<manualOptionsResult> ManualOptionsEntry(
      const base::Context& ctx, const manualOptionsRequest& request) = 0;
  // Whether the venue, not this app, refused the buy that failed so.
  virtual bool RefusalIsTheVenues(const base::Error& failure) const = 0;
};

}  // namespace zelvor::controlapi
