/*
 * Translates between Deribit option names such as BTC-7MAR25-90000-P and their parts, in both
 * directions. Text input is trimmed and upper-cased first, so case and outer blanks do not matter.
 * Parsing checks the grammar before it splits the name, then checks each part and finally the
 * calendar date. Building refuses values that a name could not express faithfully. The remaining
 * helpers derive a currency, an index name or an expiry label from looser input and signal a miss
 * with an empty string, not an error.
 */
#include "options/deribit_names.h"

#include <cmath>
#include <map>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "symbolutil/symbolutil.h"

namespace zelvor::options {

namespace {

// The position carries meaning: index plus 1 is the month number when parsing, and month minus 1
// is the index when building.
constexpr std::array<std::string_view, 12> deribitMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Built on the first call and shared afterwards; C++ makes that initialisation safe across
// threads. The keys view string literals, which live as long as the program.
const std::map<std::string_view, int>& deribitMonthByName() {
  static const std::map<std::string_view, int> kByName = [] {
    std::map<std::string_view, int> m;
    for (std::size_t i = 0; i < deribitMonthNames.size(); ++i) {
      m.emplace(deribitMonthNames[i], static_cast<int>(i) + 1);
    }
    return m;
  }();
  return kByName;
}

// The six groups of a name already known to match the grammar.
struct nameParts {
  std::string currency, day, month, year, strike, right;
};

// Cuts the date field from its right end, because only the day varies in length. For 7MAR25, n is
// 6, giving day 7, month MAR and year 25; for 16APR25, n is 7 and the day takes two characters.
// Call it only with a name that passed the grammar test: a shorter date would make n - 5 wrap
// around.
nameParts splitName(const std::string& up) {
  // The grammar leaves exactly four "-"-separated fields, and the date field ends in three
  // letters and two digits after its one or two day digits.
  const auto f = base::Split(up, "-");
  const std::string& date = f[1];
  const std::size_t n = date.size();
  return nameParts{.currency = f[0],
                   .day = date.substr(0, n - 5),
                   .month = date.substr(n - 5, 3),
                   .year = date.substr(n - 2),
                   .strike = f[2],
                   .right = f[3]};
}

}  // namespace

bool IsDeribitOptionName(std::string_view name) {
  // symbolutil's option-instrument test is this very grammar with both cases allowed, which is
  // the same as matching the upper-cased name.
  return symbolutil::IsOptionsInstrument(base::ToUpper(base::TrimSpace(name)));
}

base::Result<DeribitOption> ParseDeribitOptionName(std::string_view name) {
  const std::string up = base::ToUpper(base::TrimSpace(name));
  if (!IsDeribitOptionName(up)) {
    return base::Unexpected(base::Errorf("not a Deribit option instrument name: %q", name));
  }
  // Safe to split from here on, since the grammar has been checked on this same upper-cased text.
  const nameParts p = splitName(up);
  auto day = base::ParseInt(p.day);
  if (!day || *day < 1 || *day > 31) {
    return base::Unexpected(base::Errorf("invalid day in %q", name));
  }
  const auto& months = deribitMonthByName();
  const auto month = months.find(p.month);
  // The grammar asks for three letters, not for a real month, so a name with XYZ there is turned
  // away here.
  if (month == months.end()) {
    return base::Unexpected(base::Errorf("invalid month in %q", name));
  }
  auto yy = base::ParseInt(p.year);
  if (!yy) return base::Unexpected(base::Errorf("invalid year in %q", name));
  // Two digits are read as 2000 to 2099, so 25 means 2025.
  const int year = 2000 + static_cast<int>(*yy);
  auto strike = base::ParseFloat(p.strike);
  // Written as a negation so that a NaN fails too, along with zero.
  if (!strike || !(*strike > 0)) {
    return base::Unexpected(base::Errorf("invalid strike in %q", name));
  }
  const base::Time expires =
      base::Time::Date(year, month->second, static_cast<int>(*day), DeribitSettlementHourUTC);
  // The range test above lets 31FEB25 through. Date carries the surplus days into March, so the
  // day and month no longer match those in the name.
  if (expires.Day() != *day || static_cast<int>(expires.Month()) != month->second) {
    return base::Unexpected(base::Errorf("calendar-impossible date in %q", name));
  }
  return DeribitOption{
      .Currency = p.currency, .ExpiresAt = expires, .Strike = *strike, .IsCall = p.right == "C"};
}

// The time of day does not go into the name. Parsing the name gives back the same UTC date, but at
// DeribitSettlementHourUTC.
base::Result<std::string> BuildDeribitOptionName(std::string_view currency,
                                                 const base::Time& expires_at, double strike,
                                                 bool is_call) {
  const std::string cur = base::ToUpper(base::TrimSpace(currency));
  if (cur.empty()) return base::Unexpected(base::NewError("deribit instrument: empty currency"));
  if (!(strike > 0)) {
    return base::Unexpected(
        base::Errorf("deribit instrument: strike must be positive, got %v", strike));
  }
  // An infinite strike is no whole number either; it has no name.
  if (std::isinf(strike) || strike != std::trunc(strike)) {
    return base::Unexpected(
        base::Errorf("deribit instrument: strike %v is not an integer; listed strikes always "
                     "are, and truncating would name a different contract",
                     strike));
  }
  if (expires_at.IsZero())
    return base::Unexpected(base::NewError("deribit instrument: zero expiry"));
  // The day, month and year must all be read in UTC, as near midnight another zone can show a
  // different date.
  const base::Time u = expires_at.UTC();
  // The second modulo keeps a negative year in 0 to 99, as C++ remainders take the dividend's
  // sign: -1 becomes 99, while 2025 gives 25.
  const int yy = ((u.Year() % 100) + 100) % 100;
  // The strike is printed from the float itself, so a strike past the 64-bit integers still
  // prints its own digits.
  return base::Sprintf("%s-%d%s%02d-%s-%s", cur, u.Day(),
                       deribitMonthNames[static_cast<int>(u.Month()) - 1], yy,
                       base::FormatFloat(strike, 'f', 0), is_call ? "C" : "P");
}

// Tries a full option name first and returns its currency without consulting deribitCurrencies.
// Otherwise it strips at most one suffix, and what remains must equal a listed currency exactly.
std::string DeribitCurrencyForSymbol(std::string_view symbol) {
  std::string up = base::ToUpper(base::TrimSpace(symbol));
  if (auto opt = ParseDeribitOptionName(up)) return opt->Currency;
  // The first matching suffix wins, so the list's order matters wherever one suffix is the tail of
  // another.
  for (std::string_view suffix : deribitSymbolSuffixes) {
    if (up.ends_with(suffix)) {
      up.resize(up.size() - suffix.size());
      break;
    }
  }
  for (std::string_view c : deribitCurrencies) {
    if (up == c) return up;
  }
  return "";
}

std::pair<std::string, bool> DeribitIndexForCurrency(std::string_view currency) {
  const std::string c = base::ToUpper(base::TrimSpace(currency));
  if (c == "BTC") return {"btc_usd", true};
  if (c == "ETH") return {"eth_usd", true};
  return {"", false};
}

// Splits without checking the grammar, so btc-7mar25-90000-p gives 7MAR25, but BTC-PERPETUAL gives
// PERPETUAL. Callers needing a real date should parse the name instead.
std::string deribitExpiryKey(std::string_view instrument) {
  const auto parts = base::Split(base::ToUpper(base::TrimSpace(instrument)), "-");
  if (parts.size() < 2) return "";
  return parts[1];
}

}  // namespace zelvor::options
