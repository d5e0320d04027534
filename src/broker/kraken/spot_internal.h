// Readers of the Kraken spot answers shared by the connector's source files. Not for other
// modules. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "broker/types.h"

namespace zelvor::broker::kraken::spotdetail {

// The raw JSON as an object; null (or nothing) reads as an empty object, anything else fails.
base::Result<base::json::Value> objectOf(std::string_view raw);
// The member as an object, checked like objectOf; absent or null reads as an empty object.
base::Result<base::json::Value> memberObject(const base::json::Value& obj, std::string_view key);
// A member's text: a string's contents or a number's text; "" for anything else.
std::string textOf(const base::json::Value& obj, std::string_view key);
// The state of a venue order row (QueryOrders, OpenOrders, ClosedOrders).
ExchangeOrderStatus orderRowStatus(const std::string& id, const base::json::Value& row);
// The error entries that leave an order's fate open, and those that only say "slow down".
bool krakenSpotOutcomeUnknownError(std::string_view entry);
bool krakenSpotRateLimitError(std::string_view entry);

}  // namespace zelvor::broker::kraken::spotdetail
