// The trade-history import as the "/history/import" route sees it: the poller's import behind
// one small interface that start-up fills in. The import brings a connection's closed venue
// round trips into the user's journal on the cloud service, filed under one agent.
//
// Thread-safety: an implementation is called from many request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::controlapi {

// What one import did, also when it stopped on a failure.
struct importSummary {
  int Considered = 0;       // closed round trips the venue returned
  int Imported = 0;         // reported as an open and a close
  int AlreadyPresent = 0;   // the journal already held them closed
  int SkippedOpen = 0;      // tickets still open, which the venue left out
  int SkippedUnusable = 0;  // round trips without a usable opening fill
  int Failed = 0;           // 1 when the import stopped on a failure
  base::Time Since;
  base::Duration Window;  // the span the venue searched
};

class historyImporter {
 public:
  virtual ~historyImporter() = default;
  // Imports the round trips closed since the given time. The summary holds what was done up to
  // a failure; the failure is null when the import ran to its end.
  virtual std::pair<importSummary, base::Error> ImportHistory(const base::Context& ctx,
                                                              const std::string& slug,
                                                              const std::string& connection_id,
                                                              base::Time since) = 0;
};

// The look-back window of an import in days: 90 for 0 or less, at most 365.
int importWindowDays(std::int64_t since_days);

}  // namespace zelvor::controlapi
