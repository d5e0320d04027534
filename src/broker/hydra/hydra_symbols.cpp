/*
 * Translates instrument names and position codes by lookups in two constant tables and by plain
 * text cutting. One table maps book symbols to the venue name and contract facts; the other maps
 * aliases back to the book symbol. Input is trimmed before it is matched. Lookups by book symbol
 * ignore case, while the contract facts accept a venue name only in its exact spelling.
 */
#include "broker/hydra/hydra_symbols.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zelvor::broker::hydra {
namespace {

// Built once on first use and never destroyed, so references to it stay valid until the program
// ends. Keys must be upper case, because lookups upper-case the symbol first. The numbers follow
// the field order: ID, multiplier, minimum size, increment.
const std::map<std::string, HydraInstrument, std::less<>>& hydraInstruments() {
  static const auto* table = new std::map<std::string, HydraInstrument, std::less<>>{
      {"BTCUSDT", {"BTC/USD.crypto", 0, 1.0, 0.00001, 0.00001}},
      {"BTCUSD", {"BTC/USD.crypto", 0, 1.0, 0.00001, 0.00001}},
  };
  return *table;
}

// Values must be final book symbols, since an alias is not followed a second time.
const std::map<std::string, std::string, std::less<>>& hydraBookSymbols() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"BTC/USD.crypto", "BTCUSDT"},
      {"BTCUSD", "BTCUSDT"},
  };
  return *table;
}

// Tries the key in any case, then the exact venue name: " btcusdt " is found, "btc/usd.crypto" is
// not.
const HydraInstrument* findInstrument(std::string_view symbol) {
  const std::string_view trimmed = base::TrimSpace(symbol);
  const auto& table = hydraInstruments();
  if (auto it = table.find(base::ToUpper(trimmed)); it != table.end()) return &it->second;
  for (const auto& [key, row] : table) {
    if (row.Name == trimmed) return &row;
  }
  return nullptr;
}

// "#1234/5678" without its blanks and its one leading "#".
std::string_view bareCode(std::string_view code) {
  // The result is a view into the caller's text and must not outlive it.
  code = base::TrimSpace(code);
  if (code.starts_with('#')) code.remove_prefix(1);
  return code;
}

}  // namespace

bool HydraIsVenueShaped(std::string_view symbol) {
  const std::string_view s = base::TrimSpace(symbol);
  return s.find('/') != std::string_view::npos || s.find('.') != std::string_view::npos;
}

base::Result<std::string> HydraVenueSymbol(std::string_view symbol) {
  const std::string_view trimmed = base::TrimSpace(symbol);
  // A venue-shaped name passes without a table lookup, so "ETH/USD.crypto" is returned although it
  // has no row.
  if (HydraIsVenueShaped(trimmed)) return std::string(trimmed);
  const auto& table = hydraInstruments();
  if (auto it = table.find(base::ToUpper(trimmed)); it != table.end()) return it->second.Name;
  return base::Unexpected(base::Errorf(
      "hydra: no DXTrade instrument mapped for symbol %q (add it to hydraInstruments only after "
      "the venue's instrument list has confirmed its name and contract multiplier)",
      symbol));
}

// Looks up the whole name first; failing that, upper-cases it, cuts at the first ".", drops "/"
// and "-", and looks up the rest. "btc-usd" becomes "BTCUSD" and then "BTCUSDT"; "ETH/USD.crypto"
// has no alias and stays "ETHUSD".
std::string HydraBookSymbol(std::string_view symbol) {
  // An alias is found in any case ("BTC/USD.CRYPTO" is the platform's "BTC/USD.crypto"), and the
  // book symbol of a book symbol is itself: "BTC/USD" reads as BTCUSD, which is BTCUSDT here.
  const auto alias = [](std::string_view s) -> std::optional<std::string> {
    for (const auto& [name, book] : hydraBookSymbols()) {
      if (base::EqualFold(name, s)) return book;
    }
    return std::nullopt;
  };
  const std::string_view trimmed = base::TrimSpace(symbol);
  if (std::optional<std::string> book = alias(trimmed)) return *book;
  std::string out;
  for (char c : base::ToUpper(trimmed)) {
    if (c == '.') break;
    if (c != '/' && c != '-') out.push_back(c);
  }
  return alias(out).value_or(out);
}

double HydraContractMultiplier(std::string_view symbol) {
  const HydraInstrument* row = findInstrument(symbol);
  // The default 1 leaves a product unchanged, but a caller cannot tell it from a listed multiplier
  // of 1.
  return row != nullptr ? row->Multiplier : 1;
}

double HydraQuantityIncrement(std::string_view symbol) {
  const HydraInstrument* row = findInstrument(symbol);
  return row != nullptr ? row->MinOrderIncrement : 0;
}

std::optional<std::int64_t> hydraInstrumentIDFromPositionCode(std::string_view code) {
  const std::string_view bare = bareCode(code);
  const std::size_t slash = bare.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = bare.substr(0, slash);
  if (id.empty()) return std::nullopt;
  // Digits only, so a sign is refused before parsing: "#-3/5" has no id.
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto v = base::ParseInt(id);
  // Refuses zero, as in "#0/5", and a run of digits that does not parse as an integer.
  if (!v || *v <= 0) return std::nullopt;
  return *v;
}

std::string hydraNumericPositionCode(std::string_view code) {
  const std::string_view bare = bareCode(code);
  const std::size_t slash = bare.find('/');
  if (slash == std::string_view::npos) return std::string(bare);
  // Cuts at the first "/" only and checks nothing: "#7/12/3" gives "12/3".
  return std::string(bare.substr(slash + 1));
}

}  // namespace zelvor::broker::hydra
