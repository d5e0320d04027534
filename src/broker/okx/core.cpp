#include "broker/okx/core.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/okx/instruments.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

base::Result<void> okxRequireCredentials(std::string_view apiKey, std::string_view apiSecret,
                                         std::string_view passphrase, std::string_view prefix) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::Errorf("%s: an API key and secret are required", prefix));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(
        base::Errorf("%s: the API passphrase is required (OKX sends it on every request)", prefix));
  }
  return {};
}

base::Error okxNeedsInstrument(std::string_view prefix, std::string_view method,
                               std::string_view how) {
  return base::Errorf("%s: %s needs the instrument (OKX %s by instId + ordId); use %sForSymbol",
                      prefix, method, how, method);
}

base::Result<void> okxRefuseOptions(const OrderRequest& req, std::string_view prefix,
                                    std::string_view where) {
  if (req.IsOptions()) {
    return base::Unexpected(
        base::Errorf("%s: options orders are not supported on %s", prefix, where));
  }
  return {};
}

base::Result<void> okxRefuseHedgeMode(const okxAccountConfig& config, std::string_view prefix,
                                      std::string_view advice) {
  if (base::EqualFold(config.PosMode, "long_short_mode")) {
    return base::Unexpected(
        base::Errorf("%s: the account is in Long/Short (hedge) position mode; this connector "
                     "places net-mode orders only%s",
                     prefix, advice));
  }
  return {};
}

AccountInfo okxAccountInfoFrom(const AccountBalance& b, std::string_view prefix,
                               std::string_view accountName, std::string positionMode,
                               std::string marginMode) {
  return AccountInfo{.AccountID = std::string(prefix),
                     .AccountName = std::string(accountName),
                     .BrokerType = std::string(prefix),
                     .Currency = b.Currency,
                     .TotalBalance = b.TotalBalance,
                     .AvailableBalance = b.AvailableBalance,
                     .UnrealizedPnL = b.UnrealizedPnL,
                     .MarginUsed = b.MarginUsed,
                     .PositionMode = std::move(positionMode),
                     .MarginMode = std::move(marginMode)};
}

base::Result<Position> okxHeldForClose(base::Result<std::optional<Position>> pos,
                                       const std::string& symbol) {
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(pos.error())));
  }
  if (!*pos) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  return std::move(**pos);
}

OrderRequest okxReduceOrder(const Position& held, const std::string& symbol,
                            std::optional<double> quantity) {
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = held.Side == "short" ? "buy" : "sell";
  req.Type = "market";
  req.Quantity = quantity ? *quantity : held.Quantity;
  req.ReduceOnly = true;
  return req;
}

base::Result<std::optional<Position>> okxNetPositionFrom(
    const okxPosition& row, const std::optional<std::string>& symbol, std::string_view prefix,
    std::string_view kind, const std::function<base::Result<okxSizeFn>()>& sizing) {
  if (!symbol) {
    return base::Unexpected(base::Errorf("%s: position %q is not %s", prefix, row.InstID, kind));
  }
  if (row.PosSide == "long" || row.PosSide == "short") {
    return base::Unexpected(base::Errorf(
        "%s: %s is held in Long/Short (hedge) mode; this connector supports net mode only", prefix,
        row.InstID));
  }
  auto size = sizing();
  if (!size) return base::Unexpected(size.error());
  auto pos = okxRat(row.Pos);
  if (!pos) return base::Unexpected(pos.error());
  if (pos->IsZero()) return std::optional<Position>();
  auto qty = (*size)(okxFormat(pos->Abs(), 12));
  if (!qty) return base::Unexpected(qty.error());
  return std::optional<Position>(okxPositionFrom(row, *symbol, pos->Sign() < 0, *qty));
}

std::string okxOrderBody(const OrderRequest& req, std::string_view instID,
                         const std::optional<std::string>& px, bool reduceOnly,
                         std::string_view side, std::string_view sz, std::string_view tdMode,
                         bool baseCcy) {
  std::string body = "{\"clOrdId\":" + okxQuoted(okxClientOrderID(req.ClientOrderID)) +
                     ",\"instId\":" + okxQuoted(instID) +
                     ",\"ordType\":" + okxQuoted(px ? "limit" : "market");
  if (px) body += ",\"px\":" + okxQuoted(*px);
  if (reduceOnly) body += ",\"reduceOnly\":true";
  body += ",\"side\":" + okxQuoted(side) + ",\"sz\":" + okxQuoted(sz) +
          ",\"tdMode\":" + okxQuoted(tdMode);
  if (baseCcy) body += ",\"tgtCcy\":\"base_ccy\"";
  return body + "}";
}

base::Result<std::optional<std::string>> okxLimitPrice(
    const OrderRequest& req, const okxOrderShape& shape, std::string_view prefix,
    const std::function<base::Result<std::string>(double price, std::string_view side)>& round) {
  if (!shape.limit) return std::optional<std::string>();
  if (!req.Price || !(*req.Price > 0)) {
    return base::Unexpected(base::Errorf("%s: a limit order needs a price", prefix));
  }
  auto px = round(*req.Price, shape.side);
  if (!px) return base::Unexpected(px.error());
  return std::optional<std::string>(std::move(*px));
}

// ---- the core ----

OKXConnectorCore::OKXConnectorCore(RestClient::Variant variant, std::string tdMode)
    : tdMode_(std::move(tdMode)),
      variant_(variant),
      prefix_(RestClient(RestClient::Options{.variant = variant}).Prefix()) {}

void OKXConnectorCore::init(std::string apiKey, std::string apiSecret, std::string passphrase,
                            std::string baseURL) {
  apiKey_ = std::move(apiKey);
  apiSecret_ = std::move(apiSecret);
  passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = std::string(kOKXDefaultURL);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  baseURL_ = std::move(baseURL);
  client_ = NewOKXHTTPClient();
  fillReadback_ = FillReadback{
      .Venue = prefix_, .Attempts = 3, .Pause = base::Second, .Budget = base::Second * 8};
}

RestClient OKXConnectorCore::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = variant_,
                                        .client = client_});
}

base::Result<std::string> OKXConnectorCore::do_(const base::Context& ctx, std::string_view method,
                                                const std::string& path,
                                                const std::optional<std::string>& body, bool sign,
                                                RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

base::Result<void> OKXConnectorCore::Ping(const base::Context& ctx) {
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> OKXConnectorCore::SetStopLoss(const base::Context&, const std::string&, double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXConnectorCore::SetTakeProfit(const base::Context&, const std::string&,
                                                   double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXConnectorCore::ModifyTPSL(const base::Context&, const std::string&,
                                                std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}

// ---- account ----

base::Result<okxAccountConfig> OKXConnectorCore::accountConfig(const base::Context& ctx) const {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(data.error());
  return okxAccountConfigFrom(*data, prefix_);
}

base::Result<void> OKXConnectorCore::validateAccount(const base::Context& ctx,
                                                     bool netModeOnly) const {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  auto cfg = okxAccountConfigFrom(*data, prefix_);
  if (!cfg) return base::Unexpected(cfg.error());
  if (auto refused = okxRefuseWithdraw(*cfg, prefix_); !refused) return refused;
  if (netModeOnly) return okxRefuseHedgeMode(*cfg, prefix_);
  return {};
}

base::Result<AccountBalance> OKXConnectorCore::balance(const base::Context& ctx,
                                                       std::string_view ccy) const {
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=" + net::QueryEscape(ccy), std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, ccy, prefix_);
}

// ---- rows ----

base::Result<std::vector<Position>> OKXConnectorCore::positions(
    const base::Context& ctx, std::string_view instType,
    const std::function<bool(const std::string& instID)>& keep,
    const std::function<base::Result<std::optional<Position>>(const okxPosition&)>& convert,
    bool skipUnavailable) const {
  auto rows =
      getRows<okxPosition>(ctx, "/api/v5/account/positions?instType=" + std::string(instType),
                           "get positions", "positions");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Position> out;
  for (const auto& row : *rows) {
    if (!keep(row.InstID)) continue;
    auto p = convert(row);
    if (!p && skipUnavailable &&
        okxSkipUnavailableRow(p.error(), prefix_, "position", row.InstID)) {
      continue;
    }
    if (!p) return base::Unexpected(p.error());
    if (*p) out.push_back(std::move(**p));
  }
  return out;
}

base::Result<std::vector<Order>> OKXConnectorCore::openOrders(
    const base::Context& ctx, std::string_view instType,
    const std::function<std::optional<std::string>(const std::string& instID)>& symbolOf,
    const std::function<base::Result<okxSizeFn>(const std::string& instID)>& sizing,
    bool skipUnavailable) const {
  auto rows = getRows<okxOpenOrderRow>(
      ctx, "/api/v5/trade/orders-pending?instType=" + std::string(instType), "get open orders",
      "open orders");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  for (const auto& r : *rows) {
    auto sym = symbolOf(r.InstID);
    if (!sym) continue;
    auto size = sizing(r.InstID);
    if (!size && skipUnavailable &&
        okxSkipUnavailableRow(size.error(), prefix_, "open order", r.InstID)) {
      continue;
    }
    if (!size) return base::Unexpected(size.error());
    auto o = okxOpenOrderFrom(r, *size, *sym);
    if (!o) return base::Unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

// ---- orders ----

base::Result<OrderResult> OKXConnectorCore::submitOrder(
    const base::Context& ctx, const OrderRequest& req, const std::string& body,
    const std::string& sz, const okxSizeFn& size, std::string_view unit,
    const StateFn& state) const {
  // Sent once: a lost answer may still have placed the order, so it is never resent.
  auto data = do_(ctx, "POST", "/api/v5/trade/order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());

  double qty = 0;
  if (auto q = size(sz)) {
    qty = *q;
  } else {
    base::Logf("[%s] order %s placed but its size %q could not be converted to %s: %v", prefix_,
               ack->OrdID, sz, unit, q.error());
  }
  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = qty,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  OrderStatusLookup lookup =
      [state](const base::Context& c,
              const std::string& ordID) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = state(c, ordID);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  ApplyFillReadback(ctx, fillReadback_, &res, lookup, clock());
  return res;
}

base::Result<std::string> OKXConnectorCore::orderAnswer(const base::Context& ctx,
                                                        const std::string& instID,
                                                        const std::string& ordID) const {
  return do_(ctx, "GET",
             "/api/v5/trade/order?instId=" + net::QueryEscape(instID) +
                 "&ordId=" + net::QueryEscape(ordID),
             std::nullopt);
}

base::Result<okxOrderRow> OKXConnectorCore::orderRow(const base::Context& ctx,
                                                     const std::string& instID,
                                                     const std::string& ordID) const {
  auto data = orderAnswer(ctx, instID, ordID);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("%s: parse order state: %v (%s)", prefix_,
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  return rows->front();
}

base::Result<void> OKXConnectorCore::cancel(const base::Context& ctx, const std::string& instID,
                                            const std::string& ordID) const {
  const std::string body = okxStringObject({{"instId", instID}, {"ordId", ordID}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

// ---- leverage ----

base::Result<double> OKXConnectorCore::leverageOf(const base::Context& ctx,
                                                  const std::string& instID) const {
  auto data = do_(
      ctx, "GET",
      "/api/v5/account/leverage-info?instId=" + net::QueryEscape(instID) + "&mgnMode=" + tdMode_,
      std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get leverage: %w", data.error()));
  return okxLeverageFrom(*data, prefix_);
}

base::Result<void> OKXConnectorCore::setLeverageOf(const base::Context& ctx,
                                                   const std::string& instID,
                                                   double leverage) const {
  auto body = okxLeverageBody(instID, leverage, tdMode_, prefix_);
  if (!body) return base::Unexpected(body.error());
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", *body);
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

}  // namespace zelvor::broker::okx
