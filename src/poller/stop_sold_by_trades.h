#pragma once

// What the account's trades say of a record's stop that the venue no longer lists and whose own
// record its reads by id no longer reach (a read by id keeps an order for months, the list of the
// account's trades for longer): whether that stop sold the whole record it was sized to.
//
// A stop sized to the record sells all of it in one order when it fires, unless the leg holds
// less by then, and then the leg goes flat. So on a leg that never went flat since the record
// opened, a stop that fired is one order of its size against the leg. The newest such order
// alone is taken for it: an older one of the same size may be this app's own earlier exit.
//
// Thread-safety: a pure function, and a read that takes no lock of its own.
#include <optional>
#include <string>

#include "base/context.h"
#include "exec/executor.h"
#include "store/twin.h"

namespace zelvor::poller {

// The venue order that sold the stop's record, and what it sold.
struct StopSoldWhole {
  std::string OrderID;
  double Qty = 0;
};

// Whether the trades walked since the record opened (since) show its stop of stop_qty sold it
// whole: the leg never went flat, and the newest order against it traded the stop's size (within
// one step of the venue's, step; 0: not known, then exactly).
std::optional<StopSoldWhole> StopSoldWholeByTrades(const exec::LegLow& since, double stop_qty,
                                                   double step);

// The step the market's orders land on at executor's venue (0: not known).
double OrderQuantityStepAt(const base::Context& ctx, exec::Executor& executor,
                           const std::string& symbol);

// Reads the account's trades of the twin's leg since it opened and asks StopSoldWholeByTrades of
// the twin's own stop, sized to the twin (what it holds, with what its recorded stop already
// booked of it). None where the trades cannot be read or do not show it.
std::optional<StopSoldWhole> ReadStopSoldWhole(const base::Context& ctx, exec::Executor& executor,
                                               const store::Twin& twin);

// What the user is told when the trades settle a stop (named as the user knows it) at venue.
std::string StopSoldWholeSaid(const std::string& stop, const std::string& venue,
                              const StopSoldWhole& sold);

}  // namespace zelvor::poller
