#include "broker/liquidity/book.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"

namespace zelvor::broker::liquidity {

base::Result<double> MidPrice(const std::string& symbol, const BookSnapshot& snap) {
  if (snap.Bids.empty() || snap.Asks.empty()) {
    return base::Unexpected(base::Errorf("no order book for %s", symbol));
  }
  double bid = 0;
  for (const Level& l : snap.Bids) {
    if (l.Price > bid) bid = l.Price;
  }
  // The first ask counts whatever it is; a later ask replaces it only with a better positive
  // price, so a broken first level is caught below rather than skipped over.
  double ask = snap.Asks.front().Price;
  for (std::size_t i = 1; i < snap.Asks.size(); ++i) {
    double p = snap.Asks[i].Price;
    if (p > 0 && p < ask) ask = p;
  }
  // Written so that NaN fails too: a NaN mid would pass every later "price <= 0" check.
  if (!(bid > 0) || !(ask > 0) || !std::isfinite(bid) || !std::isfinite(ask)) {
    return base::Unexpected(
        base::Errorf("no usable order book for %s: best bid %g, best ask %g", symbol, bid, ask));
  }
  if (bid > ask) {
    return base::Unexpected(base::Errorf(
        "crossed order book for %s: best bid %g is above best ask %g", symbol, bid, ask));
  }
  return (bid + ask) * 0.5;
}

void SortBestFirst(BookSnapshot& snap) {
  std::stable_sort(snap.Bids.begin(), snap.Bids.end(),
                   [](const Level& a, const Level& b) { return a.Price > b.Price; });
  std::stable_sort(snap.Asks.begin(), snap.Asks.end(),
                   [](const Level& a, const Level& b) { return a.Price < b.Price; });
}

namespace {

// A positive finite number, or nothing. The parser also reads "NaN" and "Inf", which no
// venue means as a price or a size.
std::optional<double> positiveNumber(const std::string& text) {
  base::Result<double> v = base::ParseFloat(text);
  if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
  return *v;
}

}  // namespace

std::vector<Level> ParseStringLevels(const std::vector<std::vector<std::string>>& rows) {
  std::vector<Level> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    std::optional<double> price = positiveNumber(row[0]);
    std::optional<double> qty = positiveNumber(row[1]);
    if (!price || !qty) continue;
    out.push_back({*price, *qty});
  }
  return out;
}

namespace {

// A member's number text: a JSON number's literal, or the content of a JSON string.
std::optional<std::string> memberText(const base::json::RawMessage& m) {
  const std::string& raw = m.Text();
  if (!raw.empty() && raw.front() == '"') {
    base::Result<std::string> s = base::json::Unmarshal<std::string>(raw);
    if (!s) return std::nullopt;
    return *s;
  }
  return raw;
}

}  // namespace

std::optional<ContractLevel> ParseContractLevel(const std::vector<base::json::RawMessage>& row) {
  if (row.size() < 2) return std::nullopt;
  std::optional<std::string> priceText = memberText(row[0]);
  std::optional<std::string> countText = memberText(row[1]);
  if (!priceText || !countText) return std::nullopt;
  base::Result<double> price = base::ParseFloat(*priceText);
  if (!price || !std::isfinite(*price)) return std::nullopt;
  if (base::Result<std::int64_t> n = base::ParseInt(*countText)) {
    return ContractLevel{*price, *n};
  }
  // A fractional count (12.7) is a whole 12: the venue trades whole contracts only.
  base::Result<double> f = base::ParseFloat(*countText);
  if (!f || !std::isfinite(*f) || std::abs(*f) >= 9.2e18) return std::nullopt;
  return ContractLevel{*price, static_cast<std::int64_t>(std::trunc(*f))};
}

std::vector<Level> ParseNumberLevels(const std::vector<std::vector<std::string>>& rows) {
  return ParseStringLevels(rows);
}

}  // namespace zelvor::broker::liquidity
