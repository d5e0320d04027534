// Symbol utilities shared by venue code: the option-instrument name test and the feed-alias
// table (some feeds name an instrument differently from the venues). Pure functions over
// tables built once at start; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::symbolutil {

// True when the trimmed symbol reads as an option instrument: underlying, day, month,
// two-digit year, strike and right separated by hyphens ("BTC-27JUN25-60000-P").
bool IsOptionsInstrument(std::string_view symbol);

// The feed's name for a symbol (upper-cased input), or the upper-cased symbol itself.
std::string FeedAlias(std::string_view symbol);

// The built-in alias table.
const std::map<std::string, std::string>& FeedAliases();

// Checks an alias table: entries non-empty, upper case, not mapping to themselves, no chains.
base::Result<void> ValidateFeedAliases(const std::map<std::string, std::string>& table);

// Checks the built-in table; start-up stops the process with this failure's text.
base::Result<void> CheckFeedAliasesAtStart();

}  // namespace zelvor::symbolutil
