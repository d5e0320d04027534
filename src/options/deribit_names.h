// Deribit option instrument names: recognising, parsing and building names such as
// BTC-7MAR25-90000-P (currency, expiry day, month code, two-digit year, whole strike, C or P),
// the currency behind a Deribit symbol and the delivery index behind a currency. The Deribit
// connector, its simulator and every part of the system that tells option symbols from
// perpetual and spot ones share these rules and their failure texts.
//
// Names are trimmed and upper-cased before they are read; every failure quotes the name as the
// caller gave it. No input aborts: a bad one ends in a plain failure.
//
// Thread-safety: pure functions over constant tables; any thread may call them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace zelvor::options {

// The hour of day (UTC) at which an option expires on the date its name gives.
inline constexpr int DeribitSettlementHourUTC = 8;

// The currencies whose books the connector lists, and the only bases a non-option symbol may
// name.
inline constexpr std::array<std::string_view, 2> deribitCurrencies = {"BTC", "ETH"};

// Suffixes stripped from a non-option symbol to find its base, tried in this order.
inline constexpr std::array<std::string_view, 5> deribitSymbolSuffixes = {"-PERPETUAL", "USDT",
                                                                          "USDC", "USD", "PERP"};

// A parsed option instrument name.
struct DeribitOption {
  std::string Currency;  // upper case, as named (not only BTC and ETH)
  base::Time ExpiresAt;  // the named day at DeribitSettlementHourUTC, UTC
  double Strike = 0;
  bool IsCall = false;
};

// Whether the trimmed, upper-cased text has the grammar of an option instrument name. A name
// with a decimal strike does not.
bool IsDeribitOptionName(std::string_view name);

// Parses a name; fails "not a Deribit option instrument name: %q", "invalid day in %q",
// "invalid month in %q", "invalid year in %q", "invalid strike in %q" or
// "calendar-impossible date in %q" (31 April, 29 February of a common year).
base::Result<DeribitOption> ParseDeribitOptionName(std::string_view name);

// The instrument name of a contract. Only the UTC date of the expiry counts, not its time of
// day. Refuses an empty currency, a strike that is not a positive whole number (truncating
// would name a different contract) and the zero time.
base::Result<std::string> BuildDeribitOptionName(std::string_view currency,
                                                 const base::Time& expires_at, double strike,
                                                 bool is_call);

// "BTC" or "ETH" for a perpetual or spot symbol on them (BTC-PERPETUAL, BTCUSDT, ethusd, BTC),
// the currency of an option name whatever its letters, else empty.
std::string DeribitCurrencyForSymbol(std::string_view symbol);

// The delivery index of a currency: "btc_usd" for BTC, "eth_usd" for ETH (trimmed, any case),
// or empty and false.
std::pair<std::string, bool> DeribitIndexForCurrency(std::string_view currency);

// The date part of an instrument name (7MAR25 of BTC-7MAR25-90000-P), used as a contract's
// expiry label; empty for a name without "-".
std::string deribitExpiryKey(std::string_view instrument);

}  // namespace zelvor::options
