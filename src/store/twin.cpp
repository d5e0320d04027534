/*
 * Builds the text keys that twins are stored under. Each longer form extends the shorter one, so
 * the side check in TwinKey covers them all and its error comes back unchanged through the others.
 */
#include "store/twin.h"

#include "base/format.h"

namespace zelvor::store {

bool IsTwinSide(std::string_view side) { return side == "long" || side == "short"; }

base::Result<std::string> TwinKey(std::string_view symbol, std::string_view side) {
  if (!IsTwinSide(side)) {
    return base::Unexpected(base::Errorf("twin for %q has no usable side %q", symbol, side));
  }
  std::string key;
  key.reserve(symbol.size() + 1 + side.size());
  key.append(symbol).append("|").append(side);
  return key;
}

base::Result<std::string> TwinKeyFor(std::string_view symbol, std::string_view side,
                                     std::string_view connection_id) {
  base::Result<std::string> key = TwinKey(symbol, side);
  if (key && !connection_id.empty()) key->append("|").append(connection_id);
  return key;
}

// A blank part is left out, separator included, so connection x without a ticket and ticket x
// without a connection both end as S|long|x. Code that replaces a twin by key has to compare the
// fields too.
base::Result<std::string> TwinKeyForTicket(std::string_view symbol, std::string_view side,
                                           std::string_view connection_id,
                                           std::string_view ticket) {
  base::Result<std::string> key = TwinKeyFor(symbol, side, connection_id);
  if (key && !ticket.empty()) key->append("|").append(ticket);
  return key;
}

base::Result<std::string> FullTwinKey(const Twin& t) {
  return TwinKeyForTicket(t.Symbol, t.Side, t.ConnectionID, t.ExchangePositionID);
}

}  // namespace zelvor::store
