// Order books as the liquidity tools see them: price levels, a snapshot of both sides, the
// source of books (Estimator) that venue connectors and the public book readers implement,
// the mid price of a book, and the small tools a venue reader uses to turn its depth answer
// into levels.
//
// Both sides of a snapshot are ordered best first: bids by falling price, asks by rising
// price. Sources deliver them so (SortBestFirst helps a source whose venue does not); the
// gate and MidPrice sort nothing themselves.
//
// Thread-safety: the records are plain values; the functions are pure. An Estimator may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::broker::liquidity {

struct Level {
  double Price = 0;
  double Qty = 0;  // base quantity
};

struct BookSnapshot {
  std::vector<Level> Bids;
  std::vector<Level> Asks;
  base::Time FetchedAt;
};

// One fetched book and whether its source marked it degraded (served from a fallback).
struct FetchedBook {
  BookSnapshot Snapshot;
  bool Degraded = false;
};

// A source of order books.
class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual base::Result<FetchedBook> FetchBook(const base::Context& ctx,
                                              const std::string& symbol) = 0;
  // The broker name used in cache keys and estimates.
  virtual std::string LiquidityBroker() const = 0;
  // Whether the books come from the venue's test network, whose prices have nothing to do with
  // the live market's: the book cache never serves one network's book to the other. A source
  // that reads the live market only (most) keeps the default.
  virtual bool LiquidityTestnet() const { return false; }
};

// The middle of the best bid and the best ask. Refuses a book with an empty side, a best
// price that is not a positive finite number, and a crossed book (best bid above best ask);
// equal best prices are allowed.
base::Result<double> MidPrice(const std::string& symbol, const BookSnapshot& snap);

// Orders bids by falling and asks by rising price. Stable: equal prices keep their order.
void SortBestFirst(BookSnapshot& snap);

// Levels from a venue's depth rows, each [price text, quantity text, ...] (columns after the
// second are ignored). A row is dropped when it has fewer than two columns, when either text
// is not a finite decimal number, or when either value is 0 or less; the rest keep their order.
std::vector<Level> ParseStringLevels(const std::vector<std::vector<std::string>>& rows);
// The same for rows whose columns arrived as JSON numbers, given as their number texts.
std::vector<Level> ParseNumberLevels(const std::vector<std::vector<std::string>>& rows);

// One depth row of a venue that sizes its book in whole contracts: the price and the count.
struct ContractLevel {
  double Price = 0;
  std::int64_t Contracts = 0;
};
// Reads [price, contracts, ...] whose members are JSON numbers or numeric texts (members after
// the second are ignored): the price as a finite float, the count as an integer or, when it is
// not one, as a float cut toward zero. None when a member is missing or does not read. Zero
// and negative values are given back as they are; the venue's reader decides about them.
std::optional<ContractLevel> ParseContractLevel(const std::vector<base::json::RawMessage>& row);

constexpr auto JsonFields(base::json::Tag<Level>) {
  namespace j = base::json;
  return std::make_tuple(j::Field("price", &Level::Price), j::Field("qty", &Level::Qty));
}

constexpr auto JsonFields(base::json::Tag<BookSnapshot>) {
  namespace j = base::json;
  using T = BookSnapshot;
  return std::make_tuple(j::Field("bids", &T::Bids), j::Field("asks", &T::Asks),
                         j::Field("fetched_at", &T::FetchedAt));
}

}  // namespace zelvor::broker::liquidity
