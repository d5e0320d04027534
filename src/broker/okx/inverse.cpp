#include "broker/okx/inverse.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

constexpr std::string_view kPrefix = "okx_inverse";
constexpr std::string_view kInverseSuffix = "-USD-SWAP";

OKXInstrumentCache& inverseCache() {
  static OKXInstrumentCache* c = [] {
    auto* cache = new OKXInstrumentCache();
    venuecache::Register(resetOKXInverseInstrumentCache);
    return cache;
  }();
  return *c;
}

// Sizes in contracts as USD notionals of inst.
okxSizeFn notionalSize(const OKXInstrument& inst) {
  return [inst](std::string_view contracts) { return okxInverseNotionalFrom(inst, contracts); };
}

}  // namespace

// ---- symbols, instruments and sizing ----

base::Result<std::string> okxInverseInstID(std::string_view symbol) {
  std::string compact;
  for (char c : base::ToUpper(base::TrimSpace(symbol))) {
    if (c != '/' && c != '-' && c != '_') compact.push_back(c);
  }
  if (compact.size() > 3 && compact.ends_with("USD") && !compact.ends_with("USDT")) {
    return compact.substr(0, compact.size() - 3) + std::string(kInverseSuffix);
  }
  return base::Unexpected(base::Errorf(
      "okx_inverse: %q is not a USD-quoted inverse pair (only <BASE>USD is supported, e.g. "
      "BTCUSD)",
      symbol));
}

std::optional<std::string> okxInversePlatformSymbol(std::string_view instID) {
  if (instID.size() <= 8 || !instID.ends_with(kInverseSuffix)) return std::nullopt;
  const std::string_view base = instID.substr(0, instID.size() - kInverseSuffix.size());
  if (base.empty() || base.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(base) + "USD";
}

base::Result<OKXInstrument> inverseInstrument(const base::Context& ctx, const RestClient& client,
                                              std::string_view instID) {
  return lookupOKXInstrument(ctx, client, instID, inverseCache(),
                             {.prefix = kPrefix,
                              .ctType = "inverse",
                              .onlyWhat = "only inverse swaps are supported on this connector"});
}

void resetOKXInverseInstrumentCache() { inverseCache().Reset(); }

base::Result<OKXSize> okxInverseContractsFor(const OKXInstrument& inst, double notionalUSD) {
  base::Result<base::Rat> ctVal = okxRat(inst.CtVal);
  if (!ctVal) return base::Unexpected(ctVal.error());
  if (ctVal->Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("okx_inverse: %s has a non-positive contract value", inst.InstID));
  }
  base::Result<base::Rat> lot = okxRat(inst.LotSz);
  if (!lot) return base::Unexpected(lot.error());
  if (lot->Sign() <= 0) {
    return base::Unexpected(
        base::Errorf("okx_inverse: %s has a non-positive lot size", inst.InstID));
  }
  base::Result<base::Rat> min = okxRat(inst.MinSz);
  if (!min) return base::Unexpected(min.error());
  base::Result<base::Rat> n = okxFloatRat(notionalUSD);
  if (!n) return base::Unexpected(n.error());
  base::Result<base::Rat> contracts = n->Div(*ctVal);
  if (!contracts) return base::Unexpected(contracts.error());
  base::Result<base::Rat> steps = contracts->Div(*lot);
  if (!steps) return base::Unexpected(steps.error());
  // Cut toward zero: a size is never rounded up, and a negative one falls below the minimum.
  base::Result<base::Rat> whole =
      steps->Sign() >= 0 ? steps->FloorToStep(base::Rat(1)) : steps->CeilToStep(base::Rat(1));
  if (!whole) return base::Unexpected(whole.error());
  const base::Rat floored = *whole * *lot;
  if (floored >= *min) return OKXSize{okxFormat(floored, okxDecimals(inst.LotSz)), floored};
  return base::Unexpected(base::Errorf(
      "okx_inverse: $%v notional is %s contracts, below the minimum order size %s (lot %s); one "
      "contract is $%s",
      notionalUSD, okxFormat(*contracts, 8), inst.MinSz, inst.LotSz, inst.CtVal));
}

base::Result<double> okxInverseNotionalFrom(const OKXInstrument& inst, std::string_view contracts) {
  base::Result<base::Rat> ctVal = okxRat(inst.CtVal);
  if (!ctVal) return base::Unexpected(ctVal.error());
  base::Result<base::Rat> c = okxRat(contracts);
  if (!c) return base::Unexpected(c.error());
  return (*c * *ctVal).ToDouble();
}

// ---- construction ----

OKXInverseOption WithOKXInverseDemo(bool demo) {
  return [demo](OKXInverseConnector& c) { c.demo_ = demo; };
}

OKXInverseOption WithOKXInverseHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](OKXInverseConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

OKXInverseOption withOKXInverseClock(const ReadbackClock* clock) {
  return [clock](OKXInverseConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXInverseOption>& options) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("okx_inverse: an API key and secret are required"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(base::NewError(
        "okx_inverse: the API passphrase is required (OKX sends it on every request)"));
  }
  std::shared_ptr<OKXInverseConnector> c(new OKXInverseConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = "https://www.okx.com";
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c->baseURL_ = std::move(baseURL);
  c->tdMode_ = "isolated";
  c->client_ = NewOKXHTTPClient();
  c->fillReadback_ = FillReadback{
      .Venue = "okx_inverse", .Attempts = 3, .Pause = base::Second, .Budget = base::Second * 8};
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateOKXInverseConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "OKX", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<OKXInverseOption> options;
  if (factory.HTTPClient()) options.push_back(WithOKXInverseHTTPClient(factory.HTTPClient()));
  if (cfg.IsTestnet) options.push_back(WithOKXInverseDemo(true));
  auto c = NewOKXInverseConnector(std::move(creds->Key), std::move(creds->Secret),
                                  std::move(creds->Passphrase), cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

ConnectorCapabilities OKXInverseConnector::Capabilities() const {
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

RestClient OKXInverseConnector::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = RestClient::Variant::kInverse,
                                        .client = client_});
}

base::Result<std::string> OKXInverseConnector::do_(const base::Context& ctx,
                                                   std::string_view method, const std::string& path,
                                                   const std::optional<std::string>& body,
                                                   bool sign, RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

// ---- account ----

base::Result<void> OKXInverseConnector::Ping(const base::Context& ctx) {
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> OKXInverseConnector::ValidateCredentials(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  auto cfg = okxAccountConfigFrom(*data, kPrefix);
  if (!cfg) return base::Unexpected(cfg.error());
  if (auto refused = okxRefuseWithdraw(*cfg, kPrefix); !refused) return refused;
  if (base::EqualFold(cfg->PosMode, "long_short_mode")) {
    return base::Unexpected(base::NewError(
        "okx_inverse: the account is in Long/Short (hedge) position mode; this connector places "
        "net-mode orders only"));
  }
  return {};
}

base::Result<AccountBalance> OKXInverseConnector::GetBalance(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=BTC", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, "BTC", kPrefix);
}

base::Result<AccountInfo> OKXInverseConnector::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{.AccountID = "okx_inverse",
                     .AccountName = "OKX Inverse Perpetuals",
                     .BrokerType = "okx_inverse",
                     .Currency = "BTC",
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .UnrealizedPnL = b->UnrealizedPnL,
                     .MarginUsed = b->MarginUsed,
                     .PositionMode = "one-way",
                     .MarginMode = tdMode_};
}

// ---- positions ----

base::Result<std::optional<Position>> OKXInverseConnector::toPosition(
    const base::Context& ctx, const okxPosition& row) const {
  auto sym = okxInversePlatformSymbol(row.InstID);
  if (!sym) {
    return base::Unexpected(
        base::Errorf("okx_inverse: position %q is not a USD inverse swap", row.InstID));
  }
  if (row.PosSide == "long" || row.PosSide == "short") {
    return base::Unexpected(base::Errorf(
        "okx_inverse: %s is held in Long/Short (hedge) mode; this connector supports net mode "
        "only",
        row.InstID));
  }
  auto inst = inverseInstrument(ctx, rest(), row.InstID);
  if (!inst) return base::Unexpected(inst.error());
  auto size = okxRat(row.Pos);
  if (!size) return base::Unexpected(size.error());
  if (size->IsZero()) return std::optional<Position>();
  auto qty = okxInverseNotionalFrom(*inst, okxFormat(size->Abs(), 12));
  if (!qty) return base::Unexpected(qty.error());
  return std::optional<Position>(okxPositionFrom(row, *sym, size->Sign() < 0, *qty));
}

base::Result<std::vector<Position>> OKXInverseConnector::GetPositions(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/positions?instType=SWAP", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get positions: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxPosition>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("okx_inverse: parse positions: %w", rows.error()));
  }
  std::vector<Position> out;
  for (const auto& row : *rows) {
    if (!okxInversePlatformSymbol(row.InstID)) continue;
    auto p = toPosition(ctx, row);
    if (!p && okxSkipUnavailableRow(p.error(), kPrefix, "position", row.InstID)) continue;
    if (!p) return base::Unexpected(p.error());
    if (*p) out.push_back(std::move(**p));
  }
  return out;
}

base::Result<std::optional<Position>> OKXInverseConnector::GetPosition(const base::Context& ctx,
                                                                       const std::string& symbol) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (const Position& p : *all) {
    auto pid = okxInverseInstID(p.Symbol);
    if (pid && *pid == *id) return std::optional<Position>(p);
  }
  return std::optional<Position>();
}

base::Result<OrderResult> OKXInverseConnector::ClosePosition(const base::Context& ctx,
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

base::Result<OrderResult> OKXInverseConnector::PlaceOrder(const base::Context& ctx,
                                                          const OrderRequest& req) {
  auto id = okxInverseInstID(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("okx_inverse: options orders are not supported on this connector"));
  }
  auto shape = okxShapeOf(req, kPrefix);
  if (!shape) return base::Unexpected(shape.error());
  auto inst = inverseInstrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = okxInverseContractsFor(*inst, req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  const std::string& side = shape->side;
  const bool limit = shape->limit;
  std::optional<std::string> px;
  if (limit) {
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("okx_inverse: a limit order needs a price"));
    }
    auto p = okxTickPrice(kPrefix, inst->InstID, inst->TickSz, *req.Price, side);
    if (!p) return base::Unexpected(p.error());
    px = *p;
  }
  // Keys in alphabetical order, as the venue's own examples write a map.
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

  double notional = 0;
  if (auto n = okxInverseNotionalFrom(*inst, sz->text)) {
    notional = *n;
  } else {
    base::Logf(
        "[okx_inverse] order %s placed but its size %q could not be converted to notional: %v",
        ack->OrdID, sz->text, n.error());
  }
  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = notional,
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

base::Result<ExchangeOrderStatus> OKXInverseConnector::orderState(const base::Context& ctx,
                                                                  const std::string& instID,
                                                                  const std::string& ordID,
                                                                  const OKXInstrument& inst) const {
  auto data = do_(ctx, "GET",
                  "/api/v5/trade/order?instId=" + net::QueryEscape(instID) +
                      "&ordId=" + net::QueryEscape(ordID),
                  std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_inverse: parse order state: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  auto st = okxOrderStateFrom(rows->front(), notionalSize(inst),
                              okxInversePlatformSymbol(instID).value_or(""));
  if (!st) return st;
  st->CreatedAt = base::Time();  // the venue's creation time is not taken on this connector
  return st;
}

base::Result<std::optional<ExchangeOrderStatus>> OKXInverseConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = inverseInstrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(inst.error());
  auto found = okxFindByClientID(ctx, rest(), *id, client_order_id, notionalSize(*inst),
                                 okxInversePlatformSymbol(*id).value_or(""));
  if (found && *found) (*found)->CreatedAt = base::Time();
  return found;
}

base::Result<ExchangeOrderStatus> OKXInverseConnector::GetOrderStatus(const base::Context&,
                                                                      const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_inverse: GetOrderStatus needs the instrument (OKX reads by instId + ordId); use "
      "GetOrderStatusForSymbol"));
}

base::Result<ExchangeOrderStatus> OKXInverseConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = inverseInstrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(inst.error());
  return orderState(ctx, *id, order_id, *inst);
}

base::Result<void> OKXInverseConnector::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_inverse: CancelOrder needs the instrument (OKX cancels by instId + ordId); use "
      "CancelOrderForSymbol"));
}

base::Result<void> OKXInverseConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             const std::string& order_id) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  const std::string body = okxStringObject({{"instId", *id}, {"ordId", order_id}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

base::Result<std::vector<Order>> OKXInverseConnector::GetOpenOrders(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/trade/orders-pending?instType=SWAP", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get open orders: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxOpenOrderRow>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("okx_inverse: parse open orders: %w", rows.error()));
  }
  std::vector<Order> out;
  for (const auto& r : *rows) {
    auto sym = okxInversePlatformSymbol(r.InstID);
    if (!sym) continue;
    auto inst = inverseInstrument(ctx, rest(), r.InstID);
    if (!inst && okxSkipUnavailableRow(inst.error(), kPrefix, "open order", r.InstID)) continue;
    if (!inst) return base::Unexpected(inst.error());
    auto o = okxOpenOrderFrom(r, notionalSize(*inst), *sym);
    if (!o) return base::Unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

base::Result<void> OKXInverseConnector::SetStopLoss(const base::Context&, const std::string&,
                                                    double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXInverseConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                      double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXInverseConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                   std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}

// ---- leverage ----

base::Result<double> OKXInverseConnector::GetLeverage(const base::Context& ctx,
                                                      const std::string& symbol) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET",
          "/api/v5/account/leverage-info?instId=" + net::QueryEscape(*id) + "&mgnMode=" + tdMode_,
          std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get leverage: %w", data.error()));
  return okxLeverageFrom(*data, kPrefix);
}

base::Result<void> OKXInverseConnector::SetLeverage(const base::Context& ctx,
                                                    const std::string& symbol, double leverage) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto body = okxLeverageBody(*id, leverage, tdMode_, kPrefix);
  if (!body) return base::Unexpected(body.error());
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", *body);
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

}  // namespace zelvor::broker::okx
