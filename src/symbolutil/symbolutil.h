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

// Checks the built-in table; the failure's text is the one the process stops with.
base::Result<void> CheckFeedAliasesAtStart();

// Checks a table as the program's start does for the built-in one (before main, once): a table
// that breaks a rule is logged with CheckFeedAliasesAtStart's text and ends the process with
// status 1, since every alias lookup would be wrong.
void MustBeValidFeedAliases(const std::map<std::string, std::string>& table);

}  // namespace zelvor::symbolutil
