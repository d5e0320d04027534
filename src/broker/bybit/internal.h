// Helpers shared by the Bybit connectors' source files: JSON bodies written with their keys in
// ascending byte order (the signature covers the exact bytes), the venue's millisecond times,
// the instrument caches, and the JSON field tables of the venue's rows. Pure functions, except
// the caches, which guard themselves; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "broker/bybit/bybit.h"

namespace zelvor::broker::bybit {

// A JSON string literal.
std::string jsonString(std::string_view s);
// An object from already-encoded values, keys in ascending byte order.
std::string jsonObject(const std::map<std::string, std::string>& fields);
// Unix milliseconds text as a UTC time; the zero time when it does not parse or is not above 0.
base::Time bybitMillis(std::string_view text);
// The characters of a client order id the venue allows in an orderLinkId, at most 36 of them.
std::string bybitLinkIDChars(std::string_view supplied);

// A spot symbol as the venue writes it: trimmed and upper-cased.
std::string bybitSpotSymbol(std::string_view symbol);

// Whether an order in this venue state counts as open (compared lower-cased).
bool bybitOrderStatusOpen(std::string_view status);

// The venue's rate-limit code: a refusal before it takes the request.
inline constexpr std::int64_t kBybitRateLimit = 10006;

// A process-wide map of instrument rules by key; entries never expire, Reset empties it. No
// lock is held while the caller fetches a missing entry, so two misses may both fetch (the
// later store wins with the same value).
class instrumentCache {
 public:
  std::optional<BybitInstrument> Get(const std::string& key) const;
  void Put(const std::string& key, BybitInstrument inst);
  void Reset();

 private:
  mutable std::shared_mutex mu_;  // guards map_
  std::map<std::string, BybitInstrument> map_;
};

constexpr auto JsonFields(base::json::Tag<BybitOrderRow>) {
  namespace j = base::json;
  using T = BybitOrderRow;
  return std::make_tuple(
      j::Field("orderId", &T::OrderID), j::Field("orderLinkId", &T::OrderLinkID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("orderType", &T::OrderType), j::Field("orderStatus", &T::OrderStatus),
      j::Field("qty", &T::Qty), j::Field("cumExecQty", &T::CumExecQty),
      j::Field("leavesQty", &T::LeavesQty), j::Field("avgPrice", &T::AvgPrice),
      j::Field("price", &T::Price), j::Field("triggerPrice", &T::TriggerPrice),
      j::Field("stopOrderType", &T::StopOrderType), j::Field("reduceOnly", &T::ReduceOnly),
      j::Field("createdTime", &T::CreatedTime), j::Field("rejectReason", &T::RejectReason),
      j::Field("cumFeeDetail", &T::CumFeeDetail));
}

constexpr auto JsonFields(base::json::Tag<BybitCoin>) {
  namespace j = base::json;
  using T = BybitCoin;
  return std::make_tuple(j::Field("coin", &T::Coin), j::Field("equity", &T::Equity),
                         j::Field("walletBalance", &T::WalletBalance),
                         j::Field("borrowAmount", &T::BorrowAmount));
}

constexpr auto JsonFields(base::json::Tag<BybitWallet>) {
  namespace j = base::json;
  using T = BybitWallet;
  return std::make_tuple(
      j::Field("accountType", &T::AccountType), j::Field("totalEquity", &T::TotalEquity),
      j::Field("totalWalletBalance", &T::TotalWalletBalance),
      j::Field("totalMarginBalance", &T::TotalMarginBalance),
      j::Field("totalAvailableBalance", &T::TotalAvailableBalance),
      j::Field("totalPerpUPL", &T::TotalPerpUPL),
      j::Field("totalInitialMargin", &T::TotalInitialMargin), j::Field("coin", &T::Coin));
}

constexpr auto JsonFields(base::json::Tag<BybitPositionRow>) {
  namespace j = base::json;
  using T = BybitPositionRow;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side), j::Field("size", &T::Size),
      j::Field("avgPrice", &T::AvgPrice), j::Field("markPrice", &T::MarkPrice),
      j::Field("unrealisedPnl", &T::UnrealisedPnl), j::Field("leverage", &T::Leverage),
      j::Field("liqPrice", &T::LiqPrice), j::Field("positionIdx", &T::PositionIdx),
      j::Field("tradeMode", &T::TradeMode), j::Field("stopLoss", &T::StopLoss),
      j::Field("takeProfit", &T::TakeProfit), j::Field("createdTime", &T::CreatedTime));
}

// A spot row of instruments-info; marginTrading tells whether the venue lends on the pair.
struct bybitSpotLotSizeFilter {
  std::string BasePrecision, MinOrderQty, MaxOrderQty, MinOrderAmt;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("basePrecision", &bybitSpotLotSizeFilter::BasePrecision),
                      base::json::Field("minOrderQty", &bybitSpotLotSizeFilter::MinOrderQty),
                      base::json::Field("maxOrderQty", &bybitSpotLotSizeFilter::MaxOrderQty),
                      base::json::Field("minOrderAmt", &bybitSpotLotSizeFilter::MinOrderAmt));
};
struct bybitSpotPriceFilter {
  std::string TickSize;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("tickSize", &bybitSpotPriceFilter::TickSize));
};
struct bybitSpotInstrumentRow {
  std::string Symbol, Status, MarginTrading;
  bybitSpotLotSizeFilter Lot;
  bybitSpotPriceFilter Price;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &bybitSpotInstrumentRow::Symbol),
                      base::json::Field("status", &bybitSpotInstrumentRow::Status),
                      base::json::Field("marginTrading", &bybitSpotInstrumentRow::MarginTrading),
                      base::json::Field("lotSizeFilter", &bybitSpotInstrumentRow::Lot),
                      base::json::Field("priceFilter", &bybitSpotInstrumentRow::Price));
};

// The "result" of an order placement.
struct bybitOrderAck {
  std::string OrderID, OrderLinkID;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("orderId", &bybitOrderAck::OrderID),
                      base::json::Field("orderLinkId", &bybitOrderAck::OrderLinkID));
};

// The "result" shape of every list answer.
template <class Row>
struct listOf {
  std::vector<Row> List;
  static constexpr auto kJsonFields = std::make_tuple(base::json::Field("list", &listOf::List));
};

}  // namespace zelvor::broker::bybit
