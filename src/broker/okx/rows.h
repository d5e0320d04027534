// The venue rows the OKX derivative connectors read (account configuration, balance, positions,
// one order, pending orders, leverage) and their mapping onto the shared records. A connector
// passes the conversion of a venue size in contracts to its own quantity unit (base coin on the
// USDT swaps, a USD notional on the inverse swaps) and the prefix of its failure texts.
//
// Thread-safety: everything here is pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/okx/rest.h"
#include "broker/types.h"

namespace zelvor::broker::okx {

struct okxAccountConfig {
  std::string PosMode;
  std::string Perm;
  std::string AcctLv;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("posMode", &okxAccountConfig::PosMode),
                      base::json::Field("perm", &okxAccountConfig::Perm),
                      base::json::Field("acctLv", &okxAccountConfig::AcctLv));
};

struct okxPosition {
  std::string InstID, PosSide, Pos, AvgPx, MarkPx, Upl, Lever, LiqPx, MgnMode, PosID, CTime, UTime;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("instId", &okxPosition::InstID),
      base::json::Field("posSide", &okxPosition::PosSide),
      base::json::Field("pos", &okxPosition::Pos), base::json::Field("avgPx", &okxPosition::AvgPx),
      base::json::Field("markPx", &okxPosition::MarkPx),
      base::json::Field("upl", &okxPosition::Upl), base::json::Field("lever", &okxPosition::Lever),
      base::json::Field("liqPx", &okxPosition::LiqPx),
      base::json::Field("mgnMode", &okxPosition::MgnMode),
      base::json::Field("posId", &okxPosition::PosID),
      base::json::Field("cTime", &okxPosition::CTime),
      base::json::Field("uTime", &okxPosition::UTime));
};

struct okxOrderRow {
  std::string OrdID, ClOrdID, InstID, State, Sz, AccFillSz, AvgPx, Side, OrdType, CTime, UTime;
  // What the fills cost (negative: charged, positive: a rebate), in FeeCcy.
  std::string Fee, FeeCcy;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("ordId", &okxOrderRow::OrdID),
      base::json::Field("clOrdId", &okxOrderRow::ClOrdID),
      base::json::Field("instId", &okxOrderRow::InstID),
      base::json::Field("state", &okxOrderRow::State), base::json::Field("sz", &okxOrderRow::Sz),
      base::json::Field("accFillSz", &okxOrderRow::AccFillSz),
      base::json::Field("avgPx", &okxOrderRow::AvgPx),
      base::json::Field("side", &okxOrderRow::Side),
      base::json::Field("ordType", &okxOrderRow::OrdType),
      base::json::Field("cTime", &okxOrderRow::CTime),
      base::json::Field("uTime", &okxOrderRow::UTime), base::json::Field("fee", &okxOrderRow::Fee),
      base::json::Field("feeCcy", &okxOrderRow::FeeCcy));
};

struct okxOpenOrderRow {
  std::string OrdID, ClOrdID, InstID, Side, OrdType, Sz, AccFillSz, Px, State, ReduceOnly, CTime;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("ordId", &okxOpenOrderRow::OrdID),
                      base::json::Field("clOrdId", &okxOpenOrderRow::ClOrdID),
                      base::json::Field("instId", &okxOpenOrderRow::InstID),
                      base::json::Field("side", &okxOpenOrderRow::Side),
                      base::json::Field("ordType", &okxOpenOrderRow::OrdType),
                      base::json::Field("sz", &okxOpenOrderRow::Sz),
                      base::json::Field("accFillSz", &okxOpenOrderRow::AccFillSz),
                      base::json::Field("px", &okxOpenOrderRow::Px),
                      base::json::Field("state", &okxOpenOrderRow::State),
                      base::json::Field("reduceOnly", &okxOpenOrderRow::ReduceOnly),
                      base::json::Field("cTime", &okxOpenOrderRow::CTime));
};

// A venue size in contracts in the connector's quantity unit.
using okxSizeFn = std::function<base::Result<double>(std::string_view contracts)>;

// Unix milliseconds in UTC; the zero time unless the text is a whole number of 1 or more.
base::Time okxMillis(std::string_view text);

// A JSON string, and a JSON object of string members written in the order given.
std::string okxQuoted(std::string_view s);
std::string okxStringObject(const std::vector<std::pair<std::string, std::string>>& members);

// What an order request asks the venue for, checked before anything is sent: the side "buy" or
// "sell" and a type the contract names, both after lower-casing; a wrong order is worse than a
// refusal.
struct okxOrderShape {
  std::string side;  // "buy" | "sell"
  bool limit = false;
};
base::Result<okxOrderShape> okxShapeOf(const OrderRequest& req, std::string_view prefix);

// The request symbol as an order result names it: "/" and "-" removed, upper-cased.
std::string okxResultSymbol(std::string_view symbol);

// The first account configuration row; an answer without one fails with
// "<prefix>: parse account config: %v (%s)".
base::Result<okxAccountConfig> okxAccountConfigFrom(std::string_view data, std::string_view prefix);
// Refuses a key that may withdraw: the app never needs it, and a leaked one could empty the
// account.
base::Result<void> okxRefuseWithdraw(const okxAccountConfig& config, std::string_view prefix);

// The balance of currency ccy from a balance answer (the last detail row of that currency wins;
// none leaves every amount 0). The venue's equity already holds the unrealised PnL.
base::Result<AccountBalance> okxBalanceFrom(std::string_view data, std::string_view ccy,
                                            std::string_view prefix);

// The first leverage row's "lever"; an answer without one fails with
// "<prefix>: parse leverage: %v (%s)".
base::Result<double> okxLeverageFrom(std::string_view data, std::string_view prefix);
// The set-leverage body, naming the currency ccy first when one is given; a leverage below 1 or
// not whole is refused before any request.
base::Result<std::string> okxLeverageBody(std::string_view instID, double leverage,
                                          std::string_view mgnMode, std::string_view prefix,
                                          std::string_view ccy = "");

// The position fields common to the derivative connectors; Symbol, Side and Quantity are the
// caller's.
Position okxPositionFrom(const okxPosition& row, std::string symbol, bool isShort, double quantity);

// One order's state; symbol as the caller names it.
base::Result<ExchangeOrderStatus> okxOrderStateFrom(const okxOrderRow& row, const okxSizeFn& size,
                                                    std::string symbol);
// One pending order; symbol as the caller names it.
base::Result<Order> okxOpenOrderFrom(const okxOpenOrderRow& row, const okxSizeFn& size,
                                     std::string symbol);

// The order placed on instID under client_order_id (as okxClientOrderID sends it); none when
// the venue answers that it holds no such order.
base::Result<std::optional<ExchangeOrderStatus>> okxFindByClientID(
    const base::Context& ctx, const RestClient& client, const std::string& instID,
    const std::string& client_order_id, const okxSizeFn& size, std::string symbol);

}  // namespace zelvor::broker::okx
