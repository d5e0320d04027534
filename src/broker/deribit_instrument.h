// The instrument a Deribit order trades, shared by the Deribit connector and its simulator so
// that both send an order to the same contract and refuse the same mistakes.
//
// Thread-safety: a pure function; any thread may call it.
#pragma once

#include <string>

#include "base/error.h"
#include "broker/types.h"

namespace zelvor::broker {

// The instrument name to send for an order. An option order (OptionType "call" or "put")
// trades the contract its currency, expiry, strike and right build: its symbol may name only
// the underlying (BTC, BTCUSDT, BTC-PERPETUAL) or that same contract in any letter case; a
// symbol naming another contract is refused rather than silently corrected. Any other order
// keeps its symbol, unless the symbol is an option name (a plain order on an option would lose
// its contract fields). The request's own option checks (ValidateOptions) come first.
base::Result<std::string> DeribitOrderInstrument(const OrderRequest& req);

}  // namespace zelvor::broker
