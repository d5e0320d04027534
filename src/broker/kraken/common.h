// What the two Kraken connectors (Kraken Futures and Kraken spot) share: the HMAC key made from
// the API secret as the venue issues it, the number rules of orders (cutting a size to a number
// of decimals without rounding, rounding a price to the tick, and the plain decimal text of a
// number), and the fill read-back's lookup of an order through the connector's own status read.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "broker/connector.h"
#include "broker/rounding.h"
#include "broker/verdicts.h"

namespace zelvor::broker::kraken {

// The signing key: the secret as padded standard base64. A damaged secret is not reported: the
// bytes decoded before the damage serve as the key, and the venue then refuses the signature.
std::string krakenSigningKey(std::string_view secret);

// The most decimals truncateDecimals keeps or fills.
inline constexpr int kMaxTruncateDecimals = 18;
// Cuts a plain decimal text (optional leading "-") to exactly digits decimals (at most
// kMaxTruncateDecimals) without rounding, filling with "0"; digits <= 0 keeps the integer part
// alone, without a point.
std::string truncateDecimals(std::string_view text, int digits);
// The same over the shortest fixed-point text of v.
std::string truncateDecimals(double v, int digits);

// Prices are rounded to the tick with the shared rule.
using broker::roundToTick;

// The shortest plain decimal text (never an exponent) that reads back as v, with trailing
// zeros and then a trailing point removed: 2, 0.5, 0.0000001.
std::string formatKrakenNumber(double v);

// The read-back's lookup: the connector's GetOrderStatus of the id. The connector must outlive
// the lookup.
OrderStatusLookup krakenOrderStatusLookup(BrokerConnector& connector);

}  // namespace zelvor::broker::kraken
