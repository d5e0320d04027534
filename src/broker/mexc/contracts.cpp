/*
 * Turns symbols, base quantities and prices into the venue's spelling, whole contract counts and
 * on-tick price text. Contract normalises the symbol, then answers from a process-wide cache or
 * fetches and stores the metadata; the conversions take that metadata as an argument and send
 * nothing. Sizes and ticks go from the venue's number text straight into exact rationals, because
 * flooring a binary quotient can lose a unit: 0.7 / 0.1 in doubles falls just below 7.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "broker/venuecache/venuecache.h"

namespace zelvor::broker::mexc {

namespace {

// Contracts by venue symbol, shared by every MEXC futures connector, public ones included.
struct contractCache {
  std::shared_mutex mu;  // guards bySymbol
  std::unordered_map<std::string, MEXCContract> bySymbol;
};

// The first call builds the cache and registers its reset, once per process. The cache is not
// deleted, so it stays usable while other statics are destroyed at exit.
contractCache& mexcContractCache() {
  static contractCache* c = [] {
    auto* cache = new contractCache();
    venuecache::Register(resetMEXCContractCache);
    return cache;
  }();
  return *c;
}

// None of these is a suffix of another, so at most one matches and their order does not matter.
constexpr std::string_view kQuotes[] = {"USDT", "USDC", "USD"};

}  // namespace

base::Result<std::string> MEXCSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  if (s.empty()) return base::Unexpected(base::NewError("mexc: empty symbol"));
  // A spelling with a separator says where its base ends, as the venue's "_" does: "BTC/USDT"
  // and "btc-usdt" are BTC_USDT.
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '/' || c == '-' || c == ' '; }, '_');
  // The quote is not checked on this path: "BTC/EUR" passes as BTC_EUR though kQuotes lacks EUR.
  if (s.find('_') != std::string::npos) return s;
  for (std::string_view q : kQuotes) {
    // The strict size test demands a base: "BTCUSDT" splits into BTC and USDT, a bare "USDT" does
    // not.
    if (s.size() > q.size() && s.ends_with(q)) {
      return s.substr(0, s.size() - q.size()) + "_" + std::string(q);
    }
  }
  return base::Unexpected(base::Errorf(
      "mexc: cannot split %q into base and quote; MEXC contracts are spelled BASE_QUOTE (e.g. "
      "BTC_USDT)",
      symbol));
}

std::optional<std::string> MEXCSymbolReverse(std::string_view venueSymbol) {
  std::string s = base::ToUpper(base::TrimSpace(venueSymbol));
  if (s.empty()) return std::nullopt;
  std::erase(s, '_');
  return s;
}

// Goes to the venue spelling and back, so "btc-usdt" and "BTC_USDT" both end as BTCUSDT. A symbol
// that cannot be split is only trimmed and upper-cased.
std::string MEXCConnector::CanonicalSymbol(const std::string& symbol) const {
  if (base::Result<std::string> contract = MEXCSymbol(symbol)) {
    if (std::optional<std::string> named = MEXCSymbolReverse(*contract)) return *named;
  }
  return base::ToUpper(base::TrimSpace(symbol));
}

void resetMEXCContractCache() {
  contractCache& c = mexcContractCache();
  std::unique_lock lock(c.mu);
  c.bySymbol = {};
}

base::Result<MEXCContract> MEXCConnector::Contract(const base::Context& ctx,
                                                   std::string_view symbol) const {
  base::Result<std::string> vs = MEXCSymbol(symbol);
  if (!vs) return base::Unexpected(vs.error());
  contractCache& cache = mexcContractCache();
  {
    std::shared_lock lock(cache.mu);
    // The entry is copied out while the shared lock is held, so a reset cannot remove it midway.
    if (auto it = cache.bySymbol.find(*vs); it != cache.bySymbol.end()) return it->second;
  }
  base::Result<std::string> data =
      doRequest(ctx, "GET", "/api/v1/contract/detail", {{"symbol", *vs}}, std::nullopt);
  if (!data) {
    return base::Unexpected(base::Errorf("mexc contract detail %s: %w", *vs, data.error()));
  }
  base::Result<MEXCContract> c = base::json::Unmarshal<MEXCContract>(*data);
  if (!c) {
    return base::Unexpected(
        base::Errorf("mexc contract detail %s: failed to parse: %w", *vs, c.error()));
  }
  // An answer can parse and still name no contract; refusing it here keeps it out of the cache.
  if (c->Symbol.empty()) {
    return base::Unexpected(
        base::Errorf("mexc contract detail %s: the venue returned no contract", *vs));
  }
  {
    std::unique_lock lock(cache.mu);
    // Keyed by the requested spelling, as the lookup is. Callers that miss together each fetch,
    // and the last store wins.
    cache.bySymbol[*vs] = *c;
  }
  return *c;
}

base::Result<base::Rat> mexcRat(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Unexpected(base::NewError("mexc: empty decimal"));
  base::Result<base::Rat> r = base::Rat::Parse(t);
  // Zero is refused too, since sizes and ticks serve as divisors and steps.
  if (!r || r->Sign() <= 0) {
    return base::Unexpected(base::Errorf("mexc: %q is not a positive decimal", t));
  }
  return r;
}

base::Result<base::Rat> MEXCContract::contractSizeRat() const {
  return mexcRat(ContractSize.Text());
}
base::Result<base::Rat> MEXCContract::tickRat() const { return mexcRat(PriceUnit.Text()); }

double MEXCContract::ContractSizeFloat() const {
  base::Result<double> f = ContractSize.Float64();
  return f ? *f : 0;
}

base::Result<std::int64_t> mexcContracts(double quantity, const MEXCContract& contract) {
  // NaN is let through so that the finite check below reports it; positive infinity ends there
  // too.
  if (!(quantity > 0) && !std::isnan(quantity)) {
    return base::Unexpected(base::Errorf("mexc: quantity must be positive, got %v", quantity));
  }
  base::Result<base::Rat> size = contract.contractSizeRat();
  if (!size) {
    return base::Unexpected(
        base::Errorf("mexc %s: unreadable contractSize: %w", contract.Symbol, size.error()));
  }
  base::Result<base::Rat> q = base::Rat::FromDouble(quantity);
  if (!std::isfinite(quantity) || !q) {
    return base::Unexpected(base::Errorf("mexc: quantity %v is not a finite number", quantity));
  }
  base::Result<base::Rat> ratio = q->Div(*size);
  // Drops the part contract: 0.75 at size 0.1 is 7.5, so 7. A failed division is carried into the
  // next check.
  base::Result<base::Rat> whole = ratio ? ratio->FloorToStep(base::Rat(1)) : ratio;
  if (!whole) return base::Unexpected(whole.error());
  if (*whole < base::Rat(1)) {
    return base::Unexpected(base::Errorf(
        "mexc %s: %v %s is below one contract (contractSize %s); the venue's minimum order is %s "
        "contract(s)",
        contract.Symbol, quantity, contract.BaseCoin, contract.ContractSize.Text(),
        contract.MinVol.Text()));
  }
  base::Result<std::int64_t> count = whole->ToInt64();
  if (!count) {
    return base::Unexpected(
        base::Errorf("mexc %s: %v %s is more contracts than the venue can express", contract.Symbol,
                     quantity, contract.BaseCoin));
  }
  std::string_view mv = base::TrimSpace(contract.MinVol.Text());
  std::int64_t minVol = 0;
  auto [end, ec] = std::from_chars(mv.data(), mv.data() + mv.size(), minVol);
  // The minimum counts only when its whole text reads as an integer of at least 1; "", "0" and
  // "1.0" set none.
  if (!mv.empty() && ec == std::errc() && end == mv.data() + mv.size() && minVol >= 1 &&
      minVol > *count) {
    return base::Unexpected(base::Errorf("mexc %s: %d contract(s) is below the venue minimum of %d",
                                         contract.Symbol, *count, minVol));
  }
  return *count;
}

std::optional<std::int64_t> mexcWholeCount(double v) {
  // Negated so that NaN, which fails the comparison, also gives none. The bound sits just under
  // 2^63, about 9.223e18.
  if (!(std::fabs(v) < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(v));
}

double mexcBaseUnits(std::int64_t contracts, const MEXCContract& contract) {
  base::Result<base::Rat> size = contract.contractSizeRat();
  if (!size) return 0;
  // Multiplies exactly and rounds once at the end: 7 contracts of 0.1 give 0.7, where doubles give
  // 0.7000000000000001.
  return (base::Rat(contracts) * *size).ToDouble();
}

base::Result<std::string> mexcRoundPrice(double price, const MEXCContract& contract) {
  if (!(price > 0) && !std::isnan(price)) {
    return base::Unexpected(
        base::Errorf("mexc %s: price must be positive, got %v", contract.Symbol, price));
  }
  base::Result<base::Rat> tick = contract.tickRat();
  if (!tick) {
    return base::Unexpected(
        base::Errorf("mexc %s: unreadable priceUnit: %w", contract.Symbol, tick.error()));
  }
  base::Result<base::Rat> p = base::Rat::FromDouble(price);
  if (!std::isfinite(price) || !p) {
    return base::Unexpected(
        base::Errorf("mexc %s: price %v is not a finite number", contract.Symbol, price));
  }
  // Rounds down whatever the order's side, which is not known here: 65000.59 on tick 0.5 becomes
  // 65000.5.
  base::Result<base::Rat> rounded = p->FloorToStep(*tick);
  if (!rounded) return base::Unexpected(rounded.error());
  if (rounded->IsZero()) {
    return base::Unexpected(base::Errorf("mexc %s: price %v rounds to zero on tick %s",
                                         contract.Symbol, price, contract.PriceUnit.Text()));
  }
  return mexcRatString(*rounded);
}

std::string mexcRatString(const base::Rat& r) {
  if (r.IsInt()) return r.Num();
  std::string s = r.FloatString(12);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // A fraction too small for 12 decimals leaves a bare point: 1.0000000000001 ends as "1".
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Reduce-only turns the side against the opposite position: a plain buy opens a long, a
// reduce-only buy closes a short. The match is case-sensitive.
base::Result<int> mexcSide(std::string_view side, bool reduceOnly) {
  if (side == "buy") return reduceOnly ? mexcSideCloseShort : mexcSideOpenLong;
  if (side == "sell") return reduceOnly ? mexcSideCloseLong : mexcSideOpenShort;
  return base::Unexpected(base::Errorf("mexc: unknown order side %q", side));
}

}  // namespace zelvor::broker::mexc
