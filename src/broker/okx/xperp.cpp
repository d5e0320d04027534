#include "broker/okx/xperp.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

constexpr std::string_view kPrefix = "okx_xperp";
constexpr std::string_view kFamilySuffix = "-USD_UM_XPERP";
constexpr std::string_view kIDMarker = "-USD_UM_XPERP-";
// Fills stamped this long before the close's start still count: the venue's clock and the
// matching engine's stamps are not exactly one.
constexpr std::int64_t kCloseFillSlackMs = 5000;

struct xperpCaches {
  OKXInstrumentCache byFamily;
  OKXInstrumentCache byID;
};

xperpCaches& caches() {
  static xperpCaches* c = [] {
    auto* cs = new xperpCaches();
    venuecache::Register(resetOKXXPerpInstrumentCaches);
    return cs;
  }();
  return *c;
}

OKXInstrument instrumentOf(const okxXperpInstrumentRow& r) {
  return OKXInstrument{.InstID = r.InstID,
                       .CtVal = r.CtVal,
                       .CtMult = r.CtMult,
                       .LotSz = r.LotSz,
                       .MinSz = r.MinSz,
                       .TickSz = r.TickSz,
                       .CtType = r.CtType,
                       .State = r.State};
}

// A decimal integer text; 0 when it does not read whole.
std::int64_t readInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

struct okxXperpTimeRow {
  std::string Ts;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ts", &okxXperpTimeRow::Ts));
};
struct okxXperpFillRow {
  std::string OrdID, Side, FillPx, FillSz, Ts;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("ordId", &okxXperpFillRow::OrdID), json::Field("side", &okxXperpFillRow::Side),
      json::Field("fillPx", &okxXperpFillRow::FillPx),
      json::Field("fillSz", &okxXperpFillRow::FillSz), json::Field("ts", &okxXperpFillRow::Ts));
};

// Sizes in contracts as base quantities of inst.
okxSizeFn baseSize(const OKXInstrument& inst) {
  return [inst](std::string_view contracts) { return inst.baseFrom(contracts); };
}

}  // namespace

// ---- symbols ----

base::Result<std::string> okxXperpFamily(std::string_view symbol) {
  std::string compact;
  for (char c : base::ToUpper(base::TrimSpace(symbol))) {
    if (c != '/' && c != '-' && c != '_') compact.push_back(c);
  }
  if (compact.size() > 3 && compact.ends_with("USD")) {
    return compact.substr(0, compact.size() - 3) + std::string(kFamilySuffix);
  }
  return base::Unexpected(base::Errorf(
      "okx_xperp: %q is not a USD-quoted xperp pair (only <BASE>USD is supported, e.g. BTCUSD)",
      symbol));
}

std::optional<std::string> okxXperpPlatformSymbol(std::string_view instID) {
  const std::size_t at = instID.find(kIDMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view base = instID.substr(0, at);
  if (base.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(base) + "USD";
}

void resetOKXXPerpInstrumentCaches() {
  caches().byFamily.Reset();
  caches().byID.Reset();
}

// ---- construction ----

OKXXPerpOption WithOKXXPerpDemo(bool demo) {
  return [demo](OKXXPerpConnector& c) { c.demo_ = demo; };
}

OKXXPerpOption WithOKXXPerpHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](OKXXPerpConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

OKXXPerpOption withOKXXPerpClock(const ReadbackClock* clock) {
  return [clock](OKXXPerpConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<OKXXPerpConnector> OKXXPerpConnector::build(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXXPerpOption>& options) {
  std::shared_ptr<OKXXPerpConnector> c(new OKXXPerpConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = "https://www.okx.com";
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c->baseURL_ = std::move(baseURL);
  c->tdMode_ = "isolated";
  c->client_ = NewOKXHTTPClient();
  c->fillReadback_ = FillReadback{
      .Venue = "okx_xperp", .Attempts = 3, .Pause = base::Second, .Budget = base::Second * 8};
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

base::Result<std::shared_ptr<OKXXPerpConnector>> NewOKXXPerpConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXXPerpOption>& options) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("okx_xperp: an API key and secret are required"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(base::NewError(
        "okx_xperp: the API passphrase is required (OKX sends it on every request)"));
  }
  return OKXXPerpConnector::build(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                                  std::move(baseURL), options);
}

std::shared_ptr<OKXXPerpConnector> NewOKXXPerpPublicConnector(
    std::string baseURL, const std::vector<OKXXPerpOption>& options) {
  return OKXXPerpConnector::build("", "", "", std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXXPerpConnector(const ConnectorFactory& factory,
                                                   const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "OKX", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<OKXXPerpOption> options;
  if (factory.HTTPClient()) options.push_back(WithOKXXPerpHTTPClient(factory.HTTPClient()));
  if (cfg.IsTestnet) options.push_back(WithOKXXPerpDemo(true));
  auto c = NewOKXXPerpConnector(std::move(creds->Key), std::move(creds->Secret),
                                std::move(creds->Passphrase), cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

ConnectorCapabilities OKXXPerpConnector::Capabilities() const {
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

RestClient OKXXPerpConnector::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = RestClient::Variant::kXPerp,
                                        .client = client_});
}

base::Result<std::string> OKXXPerpConnector::do_(const base::Context& ctx, std::string_view method,
                                                 const std::string& path,
                                                 const std::optional<std::string>& body, bool sign,
                                                 RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

// ---- instruments ----

base::Result<std::vector<okxXperpInstrumentRow>> OKXXPerpConnector::fetchInstruments(
    const base::Context& ctx, const std::string& query) const {
  auto data =
      do_(ctx, "GET", "/api/v5/public/instruments?instType=FUTURES&" + query, std::nullopt, false);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxXperpInstrumentRow>>(*data);
  if (!rows)
    return base::Unexpected(base::Errorf("okx_xperp: parse instruments: %w", rows.error()));
  return rows;
}

base::Result<OKXInstrument> OKXXPerpConnector::resolveLiveInstID(const base::Context& ctx,
                                                                 const std::string& family) const {
  const std::string key = baseURL_ + "|" + family;
  if (auto hit = caches().byFamily.Get(key)) return *hit;
  auto rows = fetchInstruments(ctx, "instFamily=" + net::QueryEscape(family));
  if (!rows) return base::Unexpected(rows.error());
  const okxXperpInstrumentRow* best = nullptr;
  std::int64_t bestExp = 0;
  for (const auto& r : *rows) {
    if (r.State != "live" || r.RuleType != "xperp" || r.CtType != "linear") continue;
    const std::int64_t exp = readInt(r.ExpTime);
    if (best == nullptr || exp > bestExp) {
      best = &r;
      bestExp = exp;
    }
  }
  if (best == nullptr) {
    return base::Unexpected(
        base::Errorf("okx_xperp: no live xperp contract found for family %s", family));
  }
  OKXInstrument inst = instrumentOf(*best);
  caches().byFamily.Put(key, inst);
  return inst;
}

base::Result<OKXInstrument> OKXXPerpConnector::instrumentByID(const base::Context& ctx,
                                                              const std::string& instID) const {
  const std::string key = baseURL_ + "|" + instID;
  if (auto hit = caches().byID.Get(key)) return *hit;
  auto rows = fetchInstruments(ctx, "instId=" + net::QueryEscape(instID));
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty() || rows->front().InstID != instID) {
    return base::Unexpected(base::Errorf("okx_xperp: instrument %s is not listed", instID));
  }
  const okxXperpInstrumentRow& r = rows->front();
  if (r.RuleType != "xperp" || r.CtType != "linear") {
    return base::Unexpected(base::Errorf(
        "okx_xperp: %s is ruleType=%q ctType=%q; only linear xperp futures are supported on this "
        "connector",
        instID, r.RuleType, r.CtType));
  }
  // The state is not checked: an expired or suspended contract that still holds a position or
  // an order is read with its own contract unit.
  OKXInstrument inst = instrumentOf(r);
  caches().byID.Put(key, inst);
  return inst;
}

base::Result<OKXInstrument> OKXXPerpConnector::liveInstrumentOf(const base::Context& ctx,
                                                                const std::string& symbol) const {
  auto family = okxXperpFamily(symbol);
  if (!family) return base::Unexpected(family.error());
  return resolveLiveInstID(ctx, *family);
}

// ---- account ----

base::Result<void> OKXXPerpConnector::Ping(const base::Context& ctx) {
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> OKXXPerpConnector::ValidateCredentials(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  auto cfg = okxAccountConfigFrom(*data, kPrefix);
  if (!cfg) return base::Unexpected(cfg.error());
  if (auto refused = okxRefuseWithdraw(*cfg, kPrefix); !refused) return refused;
  if (base::EqualFold(cfg->PosMode, "long_short_mode")) {
    return base::Unexpected(base::NewError(
        "okx_xperp: the account is in Long/Short (hedge) position mode; this connector places "
        "net-mode orders only"));
  }
  return {};
}

base::Result<AccountBalance> OKXXPerpConnector::GetBalance(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=USDC", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, "USDC", kPrefix);
}

base::Result<AccountInfo> OKXXPerpConnector::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{.AccountID = "okx_xperp",
                     .AccountName = "OKX xPerp Futures",
                     .BrokerType = "okx_xperp",
                     .Currency = "USDC",
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .UnrealizedPnL = b->UnrealizedPnL,
                     .MarginUsed = b->MarginUsed,
                     .PositionMode = "one-way",
                     .MarginMode = tdMode_};
}

// ---- orders ----

base::Result<OrderResult> OKXXPerpConnector::PlaceOrder(const base::Context& ctx,
                                                        const OrderRequest& req) {
  auto family = okxXperpFamily(req.Symbol);
  if (!family) return base::Unexpected(family.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("okx_xperp: options orders are not supported on this connector"));
  }
  auto shape = okxShapeOf(req, kPrefix);
  if (!shape) return base::Unexpected(shape.error());
  auto inst = resolveLiveInstID(ctx, *family);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = inst->contractsFor(req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  std::optional<std::string> px;
  if (shape->limit) {
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("okx_xperp: a limit order needs a price"));
    }
    auto p = inst->roundPrice(*req.Price, shape->side);
    if (!p) return base::Unexpected(p.error());
    px = *p;
  }
  // Keys in alphabetical order, as the venue's own examples write a map.
  std::string body = "{\"clOrdId\":" + okxQuoted(okxClientOrderID(req.ClientOrderID)) +
                     ",\"instId\":" + okxQuoted(inst->InstID) +
                     ",\"ordType\":" + okxQuoted(shape->limit ? "limit" : "market");
  if (px) body += ",\"px\":" + okxQuoted(*px);
  if (req.ReduceOnly) body += ",\"reduceOnly\":true";
  body += ",\"side\":" + okxQuoted(shape->side) + ",\"sz\":" + okxQuoted(sz->text) +
          ",\"tdMode\":" + okxQuoted(tdMode_) + "}";

  // Sent once: a lost answer may still have placed the order, so it is never resent.
  auto data = do_(ctx, "POST", "/api/v5/trade/order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());

  double qty = 0;
  if (auto q = inst->baseFrom(sz->text)) {
    qty = *q;
  } else {
    base::Logf(
        "[okx_xperp] order %s placed but its size %q could not be converted to base "
        "units: %v",
        ack->OrdID, sz->text, q.error());
  }
  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = qty,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  const OKXInstrument instr = *inst;
  OrderStatusLookup lookup =
      [this, instr](const base::Context& c,
                    const std::string& ordID) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = orderState(c, instr.InstID, ordID, instr);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  ApplyFillReadback(ctx, fillReadback_, &res, lookup, clock());
  return res;
}

base::Result<ExchangeOrderStatus> OKXXPerpConnector::orderState(const base::Context& ctx,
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
    return base::Unexpected(base::Errorf("okx_xperp: parse order state: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  auto st =
      okxOrderStateFrom(rows->front(), baseSize(inst), okxXperpPlatformSymbol(instID).value_or(""));
  if (!st) return st;
  st->CreatedAt = base::Time();  // the venue's creation time is not taken on this connector
  return st;
}

base::Result<std::optional<ExchangeOrderStatus>> OKXXPerpConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  auto found = okxFindByClientID(ctx, rest(), inst->InstID, client_order_id, baseSize(*inst),
                                 okxXperpPlatformSymbol(inst->InstID).value_or(""));
  if (found && *found) (*found)->CreatedAt = base::Time();
  return found;
}

base::Result<ExchangeOrderStatus> OKXXPerpConnector::GetOrderStatus(const base::Context&,
                                                                    const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_xperp: GetOrderStatus needs the instrument (OKX reads by instId + ordId); use "
      "GetOrderStatusForSymbol"));
}

base::Result<ExchangeOrderStatus> OKXXPerpConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  return orderState(ctx, inst->InstID, order_id, *inst);
}

base::Result<void> OKXXPerpConnector::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_xperp: CancelOrder needs the instrument (OKX cancels by instId + ordId); use "
      "CancelOrderForSymbol"));
}

base::Result<void> OKXXPerpConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           const std::string& order_id) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  const std::string body = okxStringObject({{"instId", inst->InstID}, {"ordId", order_id}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

base::Result<std::vector<Order>> OKXXPerpConnector::GetOpenOrders(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/trade/orders-pending?instType=FUTURES", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get open orders: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxOpenOrderRow>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("okx_xperp: parse open orders: %w", rows.error()));
  }
  std::vector<Order> out;
  for (const auto& r : *rows) {
    auto sym = okxXperpPlatformSymbol(r.InstID);
    if (!sym) continue;
    auto inst = instrumentByID(ctx, r.InstID);
    if (!inst) return base::Unexpected(inst.error());
    auto o = okxOpenOrderFrom(r, baseSize(*inst), *sym);
    if (!o) return base::Unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

base::Result<void> OKXXPerpConnector::SetStopLoss(const base::Context&, const std::string&,
                                                  double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXXPerpConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                    double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXXPerpConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                 std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}

// ---- positions ----

base::Result<std::optional<Position>> OKXXPerpConnector::toPosition(const base::Context& ctx,
                                                                    const okxPosition& row) const {
  auto sym = okxXperpPlatformSymbol(row.InstID);
  if (!sym) {
    return base::Unexpected(
        base::Errorf("okx_xperp: position %q is not a recognized xperp instId", row.InstID));
  }
  if (row.PosSide == "long" || row.PosSide == "short") {
    return base::Unexpected(base::Errorf(
        "okx_xperp: %s is held in Long/Short (hedge) mode; this connector supports net mode only",
        row.InstID));
  }
  auto inst = instrumentByID(ctx, row.InstID);
  if (!inst) return base::Unexpected(inst.error());
  auto size = okxRat(row.Pos);
  if (!size) return base::Unexpected(size.error());
  if (size->IsZero()) return std::optional<Position>();
  auto qty = inst->baseFrom(okxFormat(size->Abs(), 12));
  if (!qty) return base::Unexpected(qty.error());
  return std::optional<Position>(okxPositionFrom(row, *sym, size->Sign() < 0, *qty));
}

base::Result<std::vector<Position>> OKXXPerpConnector::GetPositions(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/positions?instType=FUTURES", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get positions: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxPosition>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx_xperp: parse positions: %w", rows.error()));
  std::vector<Position> out;
  for (const auto& row : *rows) {
    if (!okxXperpPlatformSymbol(row.InstID)) continue;
    auto p = toPosition(ctx, row);
    if (!p) return base::Unexpected(p.error());
    if (*p) out.push_back(std::move(**p));
  }
  return out;
}

base::Result<std::optional<Position>> OKXXPerpConnector::GetPosition(const base::Context& ctx,
                                                                     const std::string& symbol) {
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  auto family = okxXperpFamily(symbol);
  if (!family) return base::Unexpected(family.error());
  for (const Position& p : *all) {
    auto pf = okxXperpFamily(p.Symbol);
    if (pf && *pf == *family) return std::optional<Position>(p);
  }
  return std::optional<Position>();
}

base::Result<OrderResult> OKXXPerpConnector::ClosePosition(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           std::optional<double> quantity) {
  auto pos = GetPosition(ctx, symbol);
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(pos.error())));
  }
  if (!*pos) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  const double held = (*pos)->Quantity;
  // The venue closes the whole position or nothing; an unreadable quantity (NaN) is no
  // request to close it all.
  if (quantity && !(*quantity >= held)) {
    return base::Unexpected(
        base::Errorf("okx_xperp: %w (close-position always flattens); requested %v of %v",
                     ErrPartialCloseUnsupported, *quantity, held));
  }
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  const std::string body = "{\"autoCxl\":true,\"instId\":" + okxQuoted(inst->InstID) +
                           ",\"mgnMode\":" + okxQuoted(tdMode_) + ",\"posSide\":\"net\"}";
  const std::int64_t startMs = venueNowMs(ctx);
  auto data =
      do_(ctx, "POST", "/api/v5/trade/close-position", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("close position: %w", data.error()));
  const std::string side = (*pos)->Side == "short" ? "buy" : "sell";
  OrderResult res{.Symbol = symbol,
                  .Side = side,
                  .Type = "market",
                  .Quantity = held,
                  .Status = std::string(kStatusFilled),
                  .CreatedAt = timeutil::Now()};
  // The venue took the close, so it stands whether or not its fills can be read.
  const closeFills fills = closeFillReadback(ctx, *inst, side, startMs);
  if (fills.found) {
    res.OrderID = fills.ordID;
    res.ExchangeOrderID = fills.ordID;
    res.AvgPrice = fills.avgPrice;
    res.FilledQty = fills.quantity;
  }
  return res;
}

std::int64_t OKXXPerpConnector::venueNowMs(const base::Context& ctx) const {
  if (auto data = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false)) {
    auto rows = json::Unmarshal<std::vector<okxXperpTimeRow>>(*data);
    if (rows && !rows->empty()) {
      const std::int64_t ts = readInt(rows->front().Ts);
      if (ts > 0) return ts;
    }
  }
  return timeutil::Now().UnixMilli();
}

OKXXPerpConnector::closeFills OKXXPerpConnector::closeFillReadback(
    const base::Context& ctx, const OKXInstrument& inst, const std::string& side,
    std::int64_t closeStartMs) const {
  base::Context c = ctx;
  base::CancelFunc cancel = [] {};
  if (fillReadback_.Budget > base::Duration()) {
    std::tie(c, cancel) = base::WithTimeout(ctx, fillReadback_.Budget);
  }
  struct releaser {
    base::CancelFunc& f;
    ~releaser() { f(); }
  } release{cancel};

  const std::string want = side == "buy" ? "buy" : "sell";
  const int attempts = std::max(1, fillReadback_.Attempts);
  const std::string path =
      "/api/v5/trade/fills?instType=FUTURES&instId=" + net::QueryEscape(inst.InstID) + "&limit=20";
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto data = do_(c, "GET", path, std::nullopt)) {
      if (auto rows = json::Unmarshal<std::vector<okxXperpFillRow>>(*data)) {
        double notional = 0;
        double contracts = 0;
        std::string ordID;
        for (const okxXperpFillRow& f : *rows) {
          if (f.Side != want || readInt(f.Ts) < closeStartMs - kCloseFillSlackMs) continue;
          const double px = parseFloat(f.FillPx);
          const double sz = parseFloat(f.FillSz);
          if (!(px > 0) || !(sz > 0)) continue;
          notional += px * sz;
          contracts += sz;
          if (ordID.empty()) ordID = f.OrdID;
        }
        if (contracts > 0) {
          auto exact = okxFloatRat(contracts);
          auto qty = exact ? inst.baseFrom(okxFormat(*exact, 12))
                           : base::Result<double>(base::Unexpected(exact.error()));
          if (qty) {
            return closeFills{
                .ordID = ordID, .avgPrice = notional / contracts, .quantity = *qty, .found = true};
          }
        }
      }
    }
    if (attempt < attempts && !clock().Sleep(c, fillReadback_.Pause)) break;
  }
  return closeFills{};
}

// ---- leverage ----

base::Result<double> OKXXPerpConnector::GetLeverage(const base::Context& ctx,
                                                    const std::string& symbol) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  auto data = do_(ctx, "GET",
                  "/api/v5/account/leverage-info?instId=" + net::QueryEscape(inst->InstID) +
                      "&mgnMode=" + tdMode_,
                  std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get leverage: %w", data.error()));
  return okxLeverageFrom(*data, kPrefix);
}

base::Result<void> OKXXPerpConnector::SetLeverage(const base::Context& ctx,
                                                  const std::string& symbol, double leverage) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  auto body = okxLeverageBody(inst->InstID, leverage, tdMode_, kPrefix);
  if (!body) return base::Unexpected(body.error());
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", *body);
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

}  // namespace zelvor::broker::okx
