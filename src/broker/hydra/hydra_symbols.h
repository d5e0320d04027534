// Hydra's instrument names: the static, hand-maintained table of what the connector trades with
// its contract facts, the translations between the book symbols the rest of the system uses
// ("BTCUSDT") and the DXtrade venue symbols ("BTC/USD.crypto"), and the venue position codes
// ("#1234/5678": instrument id, "/", the position's own code).
//
// The table is the one source of the contract multiplier and quantity step that sizing uses
// for this venue, and a symbol outside it cannot be traded: add a row only once the venue's own
// instrument list has confirmed its name and multiplier.
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::broker::hydra {

struct HydraInstrument {
  std::string Name;     // venue symbol
  std::int64_t ID = 0;  // always 0: ids are learnt at run time
  double Multiplier = 0;
  double MinOrderSize = 0;
  double MinOrderIncrement = 0;
};

// True when the trimmed symbol contains "/" or ".": a venue symbol rather than a book one.
bool HydraIsVenueShaped(std::string_view symbol);
// The venue symbol of a book symbol in the table; a venue-shaped symbol is returned trimmed as
// it is. Any other symbol is refused: the table lists what this connector may trade.
base::Result<std::string> HydraVenueSymbol(std::string_view symbol);
// The book symbol of a venue, alias or book symbol; never fails.
std::string HydraBookSymbol(std::string_view symbol);
// Contract multiplier of a table instrument (by book symbol or exact venue name); 1 otherwise.
double HydraContractMultiplier(std::string_view symbol);
// Quantity step of a table instrument (by book symbol or exact venue name); 0 otherwise.
double HydraQuantityIncrement(std::string_view symbol);

// The instrument id a position code starts with ("#1234/5678" gives 1234), if any.
std::optional<std::int64_t> hydraInstrumentIDFromPositionCode(std::string_view code);
// The position's own code, after the first "/" ("#1234/5678" gives "5678"; "5678" itself).
std::string hydraNumericPositionCode(std::string_view code);

}  // namespace zelvor::broker::hydra
