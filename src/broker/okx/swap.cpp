#include "broker/okx/swap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/okx/inverse.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

struct okxBookEnvelope {
  std::string Code;
  std::string Msg;
  json::RawMessage Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &okxBookEnvelope::Code),
                                                      json::Field("msg", &okxBookEnvelope::Msg),
                                                      json::Field("data", &okxBookEnvelope::Data));
};

struct okxBookRow {
  std::vector<std::vector<std::string>> Asks;
  std::vector<std::vector<std::string>> Bids;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("asks", &okxBookRow::Asks),
                                                      json::Field("bids", &okxBookRow::Bids));
};

// Sizes in contracts as base units of inst.
okxSizeFn baseSize(const OKXInstrument& inst) {
  return [inst](std::string_view contracts) { return inst.baseFrom(contracts); };
}

}  // namespace

base::Result<void> okxRefuseHedge(const okxAccountConfig& config) {
  if (base::EqualFold(config.PosMode, "long_short_mode")) {
    return base::Unexpected(base::NewError(
        "okx: the account is in Long/Short (hedge) position mode; this connector places "
        "net-mode orders only. Switch Position Mode to Net mode in OKX settings (only possible "
        "with no open positions or orders), then retry"));
  }
  return {};
}

// ---- construction ----

OKXOption WithOKXDemo(bool on) {
  return [on](OKXConnector& c) { c.demo_ = on; };
}

OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](OKXConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

OKXOption withOKXClock(const ReadbackClock* clock) {
  return [clock](OKXConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<OKXConnector> newOKXConnector(std::string apiKey, std::string apiSecret,
                                              std::string passphrase, std::string baseURL,
                                              const std::vector<OKXOption>& options) {
  std::shared_ptr<OKXConnector> c(new OKXConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = std::string(kOKXPublicURL);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c->baseURL_ = std::move(baseURL);
  c->tdMode_ = "cross";
  c->client_ = NewOKXHTTPClient();
  c->fillReadback_ = FillReadback{
      .Venue = "okx", .Attempts = 3, .Pause = base::Second, .Budget = base::Second * 8};
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

base::Result<std::shared_ptr<OKXConnector>> NewOKXConnector(std::string apiKey,
                                                            std::string apiSecret,
                                                            std::string passphrase,
                                                            std::string baseURL,
                                                            const std::vector<OKXOption>& options) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("okx: an API key and secret are required"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(
        base::NewError("okx: the API passphrase is required (OKX sends it on every request)"));
  }
  return newOKXConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                         std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXConnector(const ConnectorFactory& factory,
                                              const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "OKX", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<OKXOption> options;
  if (factory.HTTPClient()) options.push_back(WithOKXHTTPClient(factory.HTTPClient()));
  if (cfg.IsTestnet) options.push_back(WithOKXDemo(true));
  auto c = NewOKXConnector(std::move(creds->Key), std::move(creds->Secret),
                           std::move(creds->Passphrase), cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

ConnectorCapabilities OKXConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = false,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

RestClient OKXConnector::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = RestClient::Variant::kSwap,
                                        .client = client_});
}

base::Result<std::string> OKXConnector::do_(const base::Context& ctx, std::string_view method,
                                            const std::string& path,
                                            const std::optional<std::string>& body, bool sign,
                                            RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

// ---- account ----

base::Result<void> OKXConnector::Ping(const base::Context& ctx) {
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<okxAccountConfig> OKXConnector::accountConfig(const base::Context& ctx) const {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(data.error());
  return okxAccountConfigFrom(*data, "okx");
}

base::Result<void> OKXConnector::ValidateCredentials(const base::Context& ctx) {
  auto cfg = accountConfig(ctx);
  if (!cfg) return base::Unexpected(base::Errorf("validate credentials: %w", cfg.error()));
  if (auto refused = okxRefuseWithdraw(*cfg, "okx"); !refused) return refused;
  return okxRefuseHedge(*cfg);
}

base::Result<AccountBalance> OKXConnector::GetBalance(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=USDT", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, "USDT", "okx");
}

base::Result<AccountInfo> OKXConnector::GetAccountInfo(const base::Context& ctx) {
  auto cfg = accountConfig(ctx);
  if (!cfg) return base::Unexpected(base::Errorf("get account info: %w", cfg.error()));
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{
      .AccountID = "okx",
      .AccountName = "OKX",
      .BrokerType = "okx",
      .Currency = "USDT",
      .TotalBalance = b->TotalBalance,
      .AvailableBalance = b->AvailableBalance,
      .UnrealizedPnL = b->UnrealizedPnL,
      .MarginUsed = b->MarginUsed,
      .PositionMode = base::EqualFold(cfg->PosMode, "long_short_mode") ? "hedge" : "one-way",
      .MarginMode = tdMode_};
}

// ---- positions ----

base::Result<std::optional<Position>> OKXConnector::toPosition(const base::Context& ctx,
                                                               const okxPosition& row) const {
  auto sym = okxPlatformSymbol(row.InstID);
  if (!sym) {
    return base::Unexpected(base::Errorf("okx: position %q is not a linear USDT swap", row.InstID));
  }
  if (row.PosSide == "long" || row.PosSide == "short") {
    return base::Unexpected(base::Errorf(
        "okx: %s is held in Long/Short (hedge) mode; this connector supports net mode only",
        row.InstID));
  }
  auto inst = instrument(ctx, rest(), row.InstID);
  if (!inst) return base::Unexpected(inst.error());
  auto size = okxRat(row.Pos);
  if (!size) return base::Unexpected(size.error());
  if (size->IsZero()) return std::optional<Position>();
  const bool isShort = size->Sign() < 0;
  auto qty = inst->baseFrom(okxFormat(size->Abs(), 12));
  if (!qty) return base::Unexpected(qty.error());
  Position p = okxPositionFrom(row, *sym, isShort, *qty);
  p.OpenedAt = okxMillis(row.CTime);
  return std::optional<Position>(std::move(p));
}

base::Result<std::vector<Position>> OKXConnector::GetPositions(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/positions?instType=SWAP", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get positions: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxPosition>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx: parse positions: %w", rows.error()));
  std::vector<Position> out;
  for (const auto& row : *rows) {
    // One OKX account holds both swap kinds; the inverse connection reads the coin-margined
    // rows, and one of them must not blind this connection to its own positions.
    if (okxInversePlatformSymbol(row.InstID)) continue;
    auto p = toPosition(ctx, row);
    if (!p && okxSkipUnavailableRow(p.error(), "okx", "position", row.InstID)) continue;
    if (!p) return base::Unexpected(p.error());
    if (*p) out.push_back(std::move(**p));
  }
  return out;
}

base::Result<std::optional<Position>> OKXConnector::GetPosition(const base::Context& ctx,
                                                                const std::string& symbol) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET", "/api/v5/account/positions?instType=SWAP&instId=" + net::QueryEscape(*id),
          std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get position: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxPosition>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx: parse positions: %w", rows.error()));
  for (const auto& row : *rows) {
    if (row.InstID == *id) return toPosition(ctx, row);
  }
  return std::optional<Position>();
}

base::Result<OrderResult> OKXConnector::ClosePosition(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      std::optional<double> quantity) {
  auto pos = GetPosition(ctx, symbol);
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(pos.error())));
  }
  if (!*pos) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = (*pos)->Side == "short" ? "buy" : "sell";
  req.Type = "market";
  req.Quantity = quantity ? *quantity : (*pos)->Quantity;
  req.ReduceOnly = true;
  return PlaceOrder(ctx, req);
}

// ---- orders ----

base::Result<OrderResult> OKXConnector::PlaceOrder(const base::Context& ctx,
                                                   const OrderRequest& req) {
  auto id = okxInstID(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("okx: options orders are not supported on the swap connector"));
  }
  auto shape = okxShapeOf(req, "okx");
  if (!shape) return base::Unexpected(shape.error());
  // A configuration that cannot be read does not hold the order back: the venue itself
  // refuses a net-mode order on a hedge-mode account.
  if (auto cfg = accountConfig(ctx)) {
    if (auto refused = okxRefuseHedge(*cfg); !refused) return base::Unexpected(refused.error());
  }
  auto inst = instrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = inst->contractsFor(req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  const std::string& side = shape->side;
  const bool limit = shape->limit;
  std::optional<std::string> px;
  if (limit) {
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("okx: a limit order needs a price"));
    }
    auto p = inst->roundPrice(*req.Price, side);
    if (!p) return base::Unexpected(p.error());
    px = *p;
  }
  std::string body = "{\"clOrdId\":" + okxQuoted(okxClientOrderID(req.ClientOrderID)) +
                     ",\"instId\":" + okxQuoted(*id) +
                     ",\"ordType\":" + okxQuoted(limit ? "limit" : "market");
  if (px) body += ",\"px\":" + okxQuoted(*px);
  if (req.ReduceOnly) body += ",\"reduceOnly\":true";
  body += ",\"side\":" + okxQuoted(side) + ",\"sz\":" + okxQuoted(sz->text) +
          ",\"tdMode\":" + okxQuoted(tdMode_) + "}";

  // Sent once: a lost answer may still have placed the order, so it is never resent.
  auto data = do_(ctx, "POST", "/api/v5/trade/order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());

  double qty = 0;
  if (auto b = inst->baseFrom(sz->text)) {
    qty = *b;
  } else {
    base::Logf("[okx] order %s placed but its size %q could not be converted to base units: %v",
               ack->OrdID, sz->text, b.error());
  }
  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = qty,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  const std::string instID = *id;
  const OKXInstrument instr = *inst;
  OrderStatusLookup lookup = [this, instID, instr](const base::Context& c, const std::string& ordID)
      -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = orderState(c, instID, ordID, instr);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  if (clock_ != nullptr) {
    ApplyFillReadback(ctx, fillReadback_, &res, lookup, *clock_);
  } else {
    ApplyFillReadback(ctx, fillReadback_, &res, lookup);
  }
  return res;
}

base::Result<ExchangeOrderStatus> OKXConnector::orderState(const base::Context& ctx,
                                                           const std::string& instID,
                                                           const std::string& ordID,
                                                           const OKXInstrument& inst) const {
  auto data = do_(ctx, "GET",
                  "/api/v5/trade/order?instId=" + net::QueryEscape(instID) +
                      "&ordId=" + net::QueryEscape(ordID),
                  std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx: parse order: %w", rows.error()));
  if (rows->empty()) return base::Unexpected(base::Errorf("okx: order %s not found", ordID));
  return okxOrderStateFrom(rows->front(), baseSize(inst),
                           okxPlatformSymbol(rows->front().InstID).value_or(""));
}

base::Result<std::optional<ExchangeOrderStatus>> OKXConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(inst.error());
  return okxFindByClientID(ctx, rest(), *id, client_order_id, baseSize(*inst),
                           okxPlatformSymbol(*id).value_or(""));
}

base::Result<ExchangeOrderStatus> OKXConnector::GetOrderStatus(const base::Context&,
                                                               const std::string&) {
  return base::Unexpected(base::NewError(
      "okx: GetOrderStatus needs the instrument (OKX keys an order by instId + ordId); use "
      "GetOrderStatusForSymbol"));
}

base::Result<ExchangeOrderStatus> OKXConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(inst.error());
  return orderState(ctx, *id, order_id, *inst);
}

base::Result<void> OKXConnector::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(
      base::NewError("okx: CancelOrder needs the instrument (OKX cancels by instId + ordId); use "
                     "CancelOrderForSymbol"));
}

base::Result<void> OKXConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      const std::string& order_id) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  const std::string body = okxStringObject({{"instId", *id}, {"ordId", order_id}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

base::Result<std::vector<Order>> OKXConnector::GetOpenOrders(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/trade/orders-pending?instType=SWAP", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get open orders: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxOpenOrderRow>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx: parse open orders: %w", rows.error()));
  std::vector<Order> out;
  for (const auto& r : *rows) {
    auto sym = okxPlatformSymbol(r.InstID);
    if (!sym) continue;
    auto inst = instrument(ctx, rest(), r.InstID);
    if (!inst && okxSkipUnavailableRow(inst.error(), "okx", "open order", r.InstID)) continue;
    if (!inst) return base::Unexpected(inst.error());
    auto o = okxOpenOrderFrom(r, baseSize(*inst), *sym);
    if (!o) return base::Unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

base::Result<void> OKXConnector::SetStopLoss(const base::Context&, const std::string&, double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXConnector::SetTakeProfit(const base::Context&, const std::string&, double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXConnector::ModifyTPSL(const base::Context&, const std::string&,
                                            std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}

// ---- leverage ----

base::Result<double> OKXConnector::GetLeverage(const base::Context& ctx,
                                               const std::string& symbol) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET",
          "/api/v5/account/leverage-info?instId=" + net::QueryEscape(*id) + "&mgnMode=" + tdMode_,
          std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get leverage: %w", data.error()));
  return okxLeverageFrom(*data, "okx");
}

base::Result<void> OKXConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                             double leverage) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto body = okxLeverageBody(*id, leverage, tdMode_, "okx");
  if (!body) return base::Unexpected(body.error());
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", *body);
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

// ---- order book ----

base::Result<liquidity::FetchedBook> OKXConnector::FetchBook(const base::Context& ctx,
                                                             const std::string& symbol) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(base::Errorf("okx orderbook instrument: %w", inst.error()));
  // The book is public: unsigned, and without the demo-trading header, so it does not go
  // through the signed request path.
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/api/v5/market/books?instId=" + net::QueryEscape(*id) + "&sz=20";
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("okx orderbook fetch: %w", resp.error()));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("okx orderbook http %d: %s", resp->status, truncateVenueBody(resp->body)));
  }
  auto env = json::Unmarshal<okxBookEnvelope>(resp->body);
  if (!env) return base::Unexpected(base::Errorf("okx orderbook parse: %w", env.error()));
  if (env->Code != "0") {
    return base::Unexpected(base::Errorf("okx orderbook code %s: %s", env->Code, env->Msg));
  }
  auto rows = json::Unmarshal<std::vector<okxBookRow>>(env->Data.Text());
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx orderbook: no book row: %v",
                                         rows ? std::string("<nil>") : rows.error().Text()));
  }
  auto levels = [&](const std::vector<std::vector<std::string>>& in) {
    std::vector<liquidity::Level> out;
    for (const auto& l : in) {
      if (l.size() < 2) continue;
      auto px = base::ParseFloat(l[0]);
      if (!px) continue;
      auto qty = inst->baseFrom(l[1]);
      if (!qty) continue;
      out.push_back(liquidity::Level{.Price = *px, .Qty = *qty});
    }
    return out;
  };
  liquidity::FetchedBook out;
  out.Snapshot.Bids = levels(rows->front().Bids);
  out.Snapshot.Asks = levels(rows->front().Asks);
  out.Snapshot.FetchedAt = timeutil::Now();
  return out;
}

}  // namespace zelvor::broker::okx
