// What the Binance connectors' source files share beyond their public headers: the venue's
// failure body and exchange-information records, the JSON decoding with the operation's
// failure text, and exact step arithmetic. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/rat.h"
#include "broker/binance/rest.h"
#include "broker/liquidity/book.h"

namespace zelvor::broker::binance {

struct binanceErrorBody {
  std::int64_t Code = 0;
  std::string Msg;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("code", &binanceErrorBody::Code),
                      base::json::Field("msg", &binanceErrorBody::Msg));
};

// One symbol filter; each type fills only its own keys.
struct binanceFilter {
  std::string FilterType, TickSize, StepSize, MinQty, MinNotional;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("filterType", &binanceFilter::FilterType),
                      base::json::Field("tickSize", &binanceFilter::TickSize),
                      base::json::Field("stepSize", &binanceFilter::StepSize),
                      base::json::Field("minQty", &binanceFilter::MinQty),
                      base::json::Field("minNotional", &binanceFilter::MinNotional));
};

struct binanceSymbolInfo {
  std::string Symbol;
  std::vector<binanceFilter> Filters;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &binanceSymbolInfo::Symbol),
                      base::json::Field("filters", &binanceSymbolInfo::Filters));
};

struct binanceExchangeInfo {
  std::vector<binanceSymbolInfo> Symbols;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbols", &binanceExchangeInfo::Symbols));
};

// The body as T; a failure reads "<failure>: <cause>".
template <typename T>
base::Result<T> decode(const std::string& body, std::string_view failure) {
  auto v = base::json::Unmarshal<T>(body);
  if (!v) return base::Unexpected(base::Errorf("%s: %w", failure, v.error()));
  return v;
}

base::Result<void> checkBinanceResponse(std::string_view body, int status);

// A page of the account's trade list as T rows, from the answer to its read; a failure reads
// "account trades: <cause>".
template <typename T>
base::Result<std::vector<T>> accountTradePage(const base::Result<binanceAnswer>& a) {
  if (!a) return base::Unexpected(base::Errorf("account trades: %w", a.error()));
  if (auto ok = checkBinanceResponse(a->body, a->status); !ok) {
    return base::Unexpected(base::Errorf("account trades: %w", ok.error()));
  }
  return decode<std::vector<T>>(a->body, "account trades: parse");
}

// --- spot and cross-margin wire records ---

struct binanceSpotFill {
  std::string Price, Qty, Commission, CommissionAsset;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("price", &binanceSpotFill::Price),
                      base::json::Field("qty", &binanceSpotFill::Qty),
                      base::json::Field("commission", &binanceSpotFill::Commission),
                      base::json::Field("commissionAsset", &binanceSpotFill::CommissionAsset));
};

struct binanceSpotOrderAck {
  std::int64_t OrderID = 0;
  std::string ClientOrderID, Symbol, Side, Type, Status, OrigQty, ExecutedQty, CummulativeQuoteQty;
  std::vector<binanceSpotFill> Fills;
  std::string StopPrice;  // a stop order's trigger
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("orderId", &binanceSpotOrderAck::OrderID),
      base::json::Field("clientOrderId", &binanceSpotOrderAck::ClientOrderID),
      base::json::Field("symbol", &binanceSpotOrderAck::Symbol),
      base::json::Field("side", &binanceSpotOrderAck::Side),
      base::json::Field("type", &binanceSpotOrderAck::Type),
      base::json::Field("status", &binanceSpotOrderAck::Status),
      base::json::Field("origQty", &binanceSpotOrderAck::OrigQty),
      base::json::Field("executedQty", &binanceSpotOrderAck::ExecutedQty),
      base::json::Field("cummulativeQuoteQty", &binanceSpotOrderAck::CummulativeQuoteQty),
      base::json::Field("fills", &binanceSpotOrderAck::Fills),
      base::json::Field("stopPrice", &binanceSpotOrderAck::StopPrice));
};

// The last trade price of one symbol (/api/v3/ticker/price).
struct binanceSpotTicker {
  std::string Symbol, Price;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &binanceSpotTicker::Symbol),
                      base::json::Field("price", &binanceSpotTicker::Price));
};

// One coin of the spot wallet, or of the cross-margin account (which adds the debt columns).
struct binanceSpotAsset {
  std::string Asset, Free, Locked, Borrowed, Interest, NetAsset;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("asset", &binanceSpotAsset::Asset),
                      base::json::Field("free", &binanceSpotAsset::Free),
                      base::json::Field("locked", &binanceSpotAsset::Locked),
                      base::json::Field("borrowed", &binanceSpotAsset::Borrowed),
                      base::json::Field("interest", &binanceSpotAsset::Interest),
                      base::json::Field("netAsset", &binanceSpotAsset::NetAsset));
};

struct binanceSpotAccountResp {
  std::vector<binanceSpotAsset> Balances;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("balances", &binanceSpotAccountResp::Balances));
};

struct binanceMarginAccountResp {
  std::string MarginLevel, TotalAssetOfBtc;
  std::vector<binanceSpotAsset> UserAssets;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("marginLevel", &binanceMarginAccountResp::MarginLevel),
      base::json::Field("totalAssetOfBtc", &binanceMarginAccountResp::TotalAssetOfBtc),
      base::json::Field("userAssets", &binanceMarginAccountResp::UserAssets));
};

// --- shared routines ---

// The venue's error code of a failure body; 0 when the body carries none.
std::int64_t binanceErrorCode(std::string_view body);

// The first entry of the exchange information whose symbol equals symbol ignoring case. An
// unreadable body fails "<parseFailure>: <cause>", a missing symbol "<venue>: <symbol> is not
// listed".
base::Result<binanceSymbolInfo> listedSymbol(const std::string& body, const std::string& symbol,
                                             std::string_view parseFailure, std::string_view venue);

// value / unit truncated toward zero, as an integer-valued Rat.
base::Result<base::Rat> truncQuotient(const base::Rat& value, const base::Rat& unit);

// roundPriceToTick of an exact price; priceText names the price in the failure text.
base::Result<std::string> roundRatToTick(const base::Rat& price, std::string_view priceText,
                                         std::string_view tick, std::string_view side);

// The public depth of a symbol (trimmed and upper-cased, not rewritten) at path, 100 levels a
// side in the venue's order, rows that are not two positive numbers dropped; never degraded.
// Failure texts begin with the venue's name ("<venue> depth fetch: ...").
base::Result<liquidity::FetchedBook> fetchBinanceBook(const binanceRequester& rest,
                                                      const base::Context& ctx,
                                                      std::string_view path, std::string_view venue,
                                                      const std::string& symbol);

}  // namespace zelvor::broker::binance
