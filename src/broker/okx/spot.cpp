#include "broker/okx/spot.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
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

constexpr std::string_view kSpotPrefix = "okx_spot";
// The quotes a public-only connector reads off a symbol, tried in this order.
constexpr std::string_view kPublicQuotes[] = {"USDT", "USDC", "EUR", "USD"};
// The venue's refusal of an order for want of balance.
constexpr std::string_view kInsufficientBalance = "51008";
// The largest shortfall, as a fraction of the asked quantity, sold around as fee dust.
constexpr double kFeeDustShare = 0.02;
constexpr int kMaxOfferedLeverage = 10;

OKXInstrumentCache& spotCache() {
  static OKXInstrumentCache* c = [] {
    auto* cache = new OKXInstrumentCache();
    venuecache::Register(resetOKXSpotInstrumentCache);
    return cache;
  }();
  return *c;
}

std::string normalizedSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  std::erase_if(s, [](char c) { return c == '/' || c == '-' || c == '_'; });
  return s;
}

struct okxSpotAccountRow {
  std::string AcctLv;
  bool EnableSpotBorrow = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("acctLv", &okxSpotAccountRow::AcctLv),
                      json::Field("enableSpotBorrow", &okxSpotAccountRow::EnableSpotBorrow));
};

struct okxSpotBalanceDetail {
  std::string Ccy, AvailBal;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ccy", &okxSpotBalanceDetail::Ccy),
                      json::Field("availBal", &okxSpotBalanceDetail::AvailBal));
};

struct okxSpotBalanceRow {
  std::vector<okxSpotBalanceDetail> Details;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("details", &okxSpotBalanceRow::Details));
};

struct okxSpotLeverRow {
  std::string InstID, Lever;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instId", &okxSpotLeverRow::InstID),
                      json::Field("lever", &okxSpotLeverRow::Lever));
};

// A spot size is already in the base coin.
base::Result<double> spotBase(std::string_view sz) { return parseFloat(sz); }

}  // namespace

base::Result<std::string> okxSpotInstID(std::string_view symbol, std::string_view quote) {
  const std::string s = normalizedSymbol(symbol);
  if (s.size() > quote.size() && s.ends_with(quote)) {
    return s.substr(0, s.size() - quote.size()) + "-" + std::string(quote);
  }
  return base::Unexpected(
      base::Errorf("okx_spot: %q is not a %s-quoted pair (only <BASE>%s is supported on this "
                   "connection)",
                   symbol, quote, quote));
}

std::optional<std::string> okxSpotPlatformSymbol(std::string_view instID, std::string_view quote) {
  const std::string tail = "-" + std::string(quote);
  if (!instID.ends_with(tail)) return std::nullopt;
  std::string_view base = instID.substr(0, instID.size() - tail.size());
  if (base.empty() || base.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(base) + std::string(quote);
}

base::Result<std::string> okxSpotSizeFor(const OKXInstrument& inst, double base) {
  auto lot = okxRat(inst.LotSz);
  if (!lot) return base::Unexpected(lot.error());
  if (lot->Sign() <= 0) {
    return base::Unexpected(base::Errorf("okx_spot: %s has a non-positive lot size", inst.InstID));
  }
  auto min = okxRat(inst.MinSz);
  if (!min) return base::Unexpected(min.error());
  auto b = okxFloatRat(base);
  if (!b) return base::Unexpected(b.error());
  // Always down to the lot: a size is never rounded up, and nothing below zero is sent even
  // where the venue lists no minimum.
  auto floored = b->FloorToStep(*lot);
  if (!floored) return base::Unexpected(floored.error());
  if (b->Sign() > 0 && *floored >= *min && floored->Sign() > 0) {
    return okxFormat(*floored, okxDecimals(inst.LotSz));
  }
  return base::Unexpected(
      base::Errorf("okx_spot: %v base is below the minimum order size %s (lot %s)", base,
                   inst.MinSz, inst.LotSz));
}

void resetOKXSpotInstrumentCache() { spotCache().Reset(); }

// ---- construction ----

OKXSpotOption WithOKXSpotDemo(bool demo) {
  return [demo](OKXSpotConnector& c) { c.demo_ = demo; };
}

OKXSpotOption WithOKXSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](OKXSpotConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

OKXSpotOption WithOKXSpotQuoteCurrency(std::string quote) {
  return [quote = std::move(quote)](OKXSpotConnector& c) {
    std::string q = base::ToUpper(base::TrimSpace(quote));
    if (!q.empty()) c.quoteCcy_ = std::move(q);
  };
}

OKXSpotOption withOKXSpotClock(const ReadbackClock* clock) {
  return [clock](OKXSpotConnector& c) {
    if (clock != nullptr) c.clock_ = clock;
  };
}

std::shared_ptr<OKXSpotConnector> newOKXSpotConnector(std::string apiKey, std::string apiSecret,
                                                      std::string passphrase, std::string baseURL,
                                                      bool marginEnabled, double maxLeverage,
                                                      const std::vector<OKXSpotOption>& options) {
  std::shared_ptr<OKXSpotConnector> c(new OKXSpotConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = std::string(kOKXSpotPublicURL);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  c->baseURL_ = std::move(baseURL);
  c->marginEnabled_ = marginEnabled;
  c->maxLeverage_ = maxLeverage;
  c->tdMode_ = marginEnabled ? "cross" : "cash";
  c->quoteCcy_ = "USDT";
  c->client_ = NewOKXHTTPClient();
  c->fillReadback_ = FillReadback{
      .Venue = "okx_spot", .Attempts = 3, .Pause = base::Second, .Budget = base::Second * 8};
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  // No option may leave a cash connection trading on margin.
  if (!marginEnabled) c->tdMode_ = "cash";
  return c;
}

base::Result<std::shared_ptr<OKXSpotConnector>> NewOKXSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<OKXSpotOption>& options) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("okx_spot: an API key and secret are required"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(
        base::NewError("okx_spot: the API passphrase is required (OKX sends it on every request)"));
  }
  return newOKXSpotConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                             std::move(baseURL), marginEnabled, maxLeverage, options);
}

std::shared_ptr<OKXSpotConnector> NewOKXSpotPublicConnector(
    std::string baseURL, const std::vector<OKXSpotOption>& options) {
  auto c = newOKXSpotConnector("", "", "", std::move(baseURL), false, 0, options);
  c->publicOnly_ = true;
  return c;
}

base::Result<ConnectorPtr> CreateOKXSpotConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "OKX", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<OKXSpotOption> options;
  if (factory.HTTPClient()) options.push_back(WithOKXSpotHTTPClient(factory.HTTPClient()));
  if (cfg.IsTestnet) options.push_back(WithOKXSpotDemo(true));
  if (!cfg.QuoteCurrency.empty()) options.push_back(WithOKXSpotQuoteCurrency(cfg.QuoteCurrency));
  auto c = NewOKXSpotConnector(std::move(creds->Key), std::move(creds->Secret),
                               std::move(creds->Passphrase), cfg.BaseURL, cfg.MarginEnabled,
                               cfg.MaxLeverage, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

ConnectorCapabilities OKXSpotConnector::Capabilities() const {
  return ConnectorCapabilities{.SupportsLeverage = marginEnabled_,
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

// ---- request path, symbols, instruments ----

RestClient OKXSpotConnector::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = RestClient::Variant::kSpot,
                                        .client = client_});
}

base::Result<std::string> OKXSpotConnector::do_(const base::Context& ctx, std::string_view method,
                                                const std::string& path,
                                                const std::optional<std::string>& body, bool sign,
                                                RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

base::Result<std::string> OKXSpotConnector::instID(std::string_view symbol) const {
  if (publicOnly_) {
    const std::string s = normalizedSymbol(symbol);
    for (std::string_view q : kPublicQuotes) {
      if (s.size() > q.size() && s.ends_with(q)) return okxSpotInstID(symbol, q);
    }
  }
  return okxSpotInstID(symbol, quoteCcy_);
}

std::optional<std::string> OKXSpotConnector::platformSymbol(std::string_view id) const {
  return okxSpotPlatformSymbol(id, quoteCcy_);
}

base::Result<OKXInstrument> OKXSpotConnector::instrument(const base::Context& ctx,
                                                         std::string_view id) const {
  // Spot pairs carry no contract type; the listing's empty one is the one taken.
  return lookupOKXInstrument(ctx, rest(), id, spotCache(),
                             {.prefix = kSpotPrefix,
                              .instType = "SPOT",
                              .ctType = "",
                              .onlyWhat = "only spot pairs are supported on this connector"});
}

base::Result<std::string> OKXSpotConnector::orderTdMode(const base::Context& ctx) {
  if (tdMode_ != "cash") return tdMode_;
  std::lock_guard lock(tdMu_);
  if (!acctTdMode_.empty()) return acctTdMode_;
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("okx_spot: read account mode: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxSpotAccountRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_spot: parse account mode: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  const okxSpotAccountRow& row = rows->front();
  std::string mode = "cash";
  if (row.AcctLv == "3" || row.AcctLv == "4") {
    if (row.EnableSpotBorrow) {
      return base::Unexpected(base::NewError(
          "okx_spot: this account is multi-currency/portfolio margin with spot borrowing "
          "ENABLED, which refuses a cash order and would let a cross order auto-borrow; switch "
          "this connection to margin mode or turn spot borrowing off on OKX"));
    }
    mode = "cross";
  }
  acctTdMode_ = mode;
  return mode;
}

// ---- account checks ----

base::Result<void> OKXSpotConnector::Ping(const base::Context& ctx) {
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> OKXSpotConnector::ValidateCredentials(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxAccountConfig>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_spot: parse account config: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  return okxRefuseWithdraw(rows->front(), kSpotPrefix);
}

// ---- orders ----

base::Result<OrderResult> OKXSpotConnector::PlaceOrder(const base::Context& ctx,
                                                       const OrderRequest& req) {
  auto id = instID(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::NewError("okx_spot: options orders are not supported on this connector"));
  }
  // A side or type other than the ones named is refused, not guessed: a wrong order is worse
  // than none.
  auto shape = okxShapeOf(req, kSpotPrefix);
  if (!shape) return base::Unexpected(shape.error());
  auto inst = instrument(ctx, *id);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = okxSpotSizeFor(*inst, req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  auto td = orderTdMode(ctx);
  if (!td) return base::Unexpected(BeforeOrderSent(td.error()));

  std::optional<std::string> px;
  if (shape->limit) {
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::NewError("okx_spot: a limit order needs a price"));
    }
    auto p = okxTickPrice(kSpotPrefix, *id, inst->TickSz, *req.Price, shape->side);
    if (!p) return base::Unexpected(p.error());
    px = *p;
  }
  std::string body = "{\"clOrdId\":" + okxQuoted(okxClientOrderID(req.ClientOrderID)) +
                     ",\"instId\":" + okxQuoted(*id) +
                     ",\"ordType\":" + okxQuoted(px ? "limit" : "market");
  if (px) body += ",\"px\":" + okxQuoted(*px);
  // A cash account has nothing to reduce; the venue refuses the flag there.
  if (req.ReduceOnly && tdMode_ != "cash") body += ",\"reduceOnly\":true";
  body += ",\"side\":" + okxQuoted(shape->side) + ",\"sz\":" + okxQuoted(*sz) +
          ",\"tdMode\":" + okxQuoted(*td);
  // A market buy otherwise counts "sz" in the quote currency.
  if (!px) body += ",\"tgtCcy\":\"base_ccy\"";
  body += "}";

  // Sent once: a lost answer may still have placed the order, so it is never resent.
  auto data = do_(ctx, "POST", "/api/v5/trade/order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());

  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = parseFloat(*sz),
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  const std::string instId = *id;
  OrderStatusLookup lookup =
      [this, instId](const base::Context& c,
                     const std::string& ordID) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = orderState(c, instId, ordID);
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

base::Result<ExchangeOrderStatus> OKXSpotConnector::orderState(const base::Context& ctx,
                                                               const std::string& id,
                                                               const std::string& ordID) const {
  auto data = do_(
      ctx, "GET",
      "/api/v5/trade/order?instId=" + net::QueryEscape(id) + "&ordId=" + net::QueryEscape(ordID),
      std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_spot: parse order state: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  auto st = okxOrderStateFrom(rows->front(), spotBase, platformSymbol(id).value_or(""));
  if (!st) return base::Unexpected(st.error());
  st->Side = base::EqualFold(st->Side, "sell") ? "sell" : "buy";
  st->Type = base::ToLower(st->Type);
  return st;
}

base::Result<ExchangeOrderStatus> OKXSpotConnector::GetOrderStatus(const base::Context&,
                                                                   const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_spot: GetOrderStatus needs the instrument (OKX reads by instId + ordId); use "
      "GetOrderStatusForSymbol"));
}

base::Result<ExchangeOrderStatus> OKXSpotConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrument(ctx, *id);
  if (!inst) return base::Unexpected(inst.error());
  return orderState(ctx, *id, order_id);
}

base::Result<std::optional<ExchangeOrderStatus>> OKXSpotConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  return okxFindByClientID(ctx, rest(), *id, client_order_id, spotBase,
                           platformSymbol(*id).value_or(""));
}

base::Result<void> OKXSpotConnector::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(base::NewError(
      "okx_spot: CancelOrder needs the instrument (OKX cancels by instId + ordId); use "
      "CancelOrderForSymbol"));
}

base::Result<void> OKXSpotConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          const std::string& order_id) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  const std::string body = okxStringObject({{"instId", *id}, {"ordId", order_id}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

base::Result<std::vector<Order>> OKXSpotConnector::GetOpenOrders(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/trade/orders-pending?instType=SPOT", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get open orders: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxOpenOrderRow>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx_spot: parse open orders: %w", rows.error()));
  std::vector<Order> out;
  for (const auto& r : *rows) {
    auto sym = platformSymbol(r.InstID);
    if (!sym) continue;
    auto o = okxOpenOrderFrom(r, spotBase, *sym);
    if (!o) return base::Unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

base::Result<void> OKXSpotConnector::SetStopLoss(const base::Context&, const std::string&, double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXSpotConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                   double) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}
base::Result<void> OKXSpotConnector::ModifyTPSL(const base::Context&, const std::string&,
                                                std::optional<double>, std::optional<double>) {
  return base::Unexpected(ErrOKXStopsNotBuilt);
}

// ---- balances and positions ----

base::Result<AccountBalance> OKXSpotConnector::GetBalance(const base::Context& ctx) {
  auto data =
      do_(ctx, "GET", "/api/v5/account/balance?ccy=" + net::QueryEscape(quoteCcy_), std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, quoteCcy_, kSpotPrefix);
}

base::Result<AccountInfo> OKXSpotConnector::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  const double lev = margin() ? std::max(maxLeverage_, 1.0) : 1.0;
  return AccountInfo{.AccountID = "okx_spot",
                     .AccountName = "OKX Spot & Margin",
                     .BrokerType = "okx_spot",
                     .Currency = quoteCcy_,
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .UnrealizedPnL = b->UnrealizedPnL,
                     .MarginUsed = b->MarginUsed,
                     .Leverage = lev,
                     .MaxLeverage = lev,
                     .PositionMode = "one-way",
                     .MarginMode = margin() ? tdMode_ : "cash"};
}

base::Result<double> OKXSpotConnector::marginBaseBalance(const base::Context& ctx,
                                                         const std::string& symbol) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  const std::string ccy = id->substr(0, id->rfind('-'));
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=" + net::QueryEscape(ccy), std::nullopt);
  if (!data) {
    return base::Unexpected(base::Errorf("get base balance for %s: %w", ccy, data.error()));
  }
  auto rows = json::Unmarshal<std::vector<okxSpotBalanceRow>>(*data);
  if (!rows) {
    return base::Unexpected(base::Errorf("okx_spot: parse base balance: %w", rows.error()));
  }
  double free = 0;
  for (const auto& row : *rows) {
    for (const auto& d : row.Details) {
      if (d.Ccy == ccy) free = parseFloat(d.AvailBal);
    }
  }
  return free;
}

base::Result<double> OKXSpotConnector::BaseBalance(const base::Context& ctx,
                                                   const std::string& symbol) {
  return marginBaseBalance(ctx, symbol);
}

std::pair<bool, bool> OKXSpotConnector::marginListed(const std::string& id) const {
  {
    std::lock_guard lock(marginMu_);
    if (auto it = marginListing_.find(id); it != marginListing_.end()) return {it->second, true};
  }
  // No caller context reaches here, so the probe bounds itself.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 10);
  auto data =
      do_(ctx, "GET", "/api/v5/public/instruments?instType=MARGIN&instId=" + net::QueryEscape(id),
          std::nullopt, false);
  cancel();
  bool listed = false;
  if (!data) {
    // 51001: the venue has no margin instrument under this id.
    if (!base::Contains(data.error().Text(), "51001")) return {false, false};
  } else {
    auto rows = json::Unmarshal<std::vector<json::RawMessage>>(*data);
    if (!rows) return {false, false};
    listed = !rows->empty();
  }
  std::lock_guard lock(marginMu_);
  marginListing_[id] = listed;
  return {listed, true};
}

bool OKXSpotConnector::SeesOpenPosition(const std::string& symbol) const {
  if (!margin()) return false;
  auto id = instID(symbol);
  if (!id) return true;
  auto [listed, decided] = marginListed(*id);
  return decided ? listed : true;
}

base::Result<std::vector<Position>> OKXSpotConnector::GetPositions(const base::Context& ctx) {
  if (!margin()) return std::vector<Position>{};
  auto data = do_(ctx, "GET", "/api/v5/account/positions?instType=MARGIN", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get positions: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxPosition>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx_spot: parse positions: %w", rows.error()));
  std::vector<Position> out;
  for (const auto& row : *rows) {
    auto sym = platformSymbol(row.InstID);
    if (!sym) continue;
    auto pos = okxRat(row.Pos);
    if (!pos) return base::Unexpected(pos.error());
    if (pos->IsZero()) continue;
    out.push_back(okxPositionFrom(row, *sym, pos->Sign() < 0, pos->Abs().ToDouble()));
  }
  return out;
}

base::Result<std::optional<Position>> OKXSpotConnector::GetPosition(const base::Context& ctx,
                                                                    const std::string& symbol) {
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  for (const auto& p : *all) {
    if (auto pid = instID(p.Symbol); pid && *pid == *id) return std::optional<Position>(p);
  }
  return std::optional<Position>();
}

// ---- closing ----

base::Result<OrderResult> OKXSpotConnector::ClosePosition(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          std::optional<double> qty) {
  if (!margin()) {
    if (qty && *qty > 0) return sellWithFeeDustRetry(ctx, symbol, *qty);
    return base::Unexpected(base::Errorf(
        "okx_spot cannot close %s on a cash connection without an explicit quantity: the venue "
        "reports no position for a spot holding, so the size must come from the caller's own "
        "record",
        symbol));
  }
  auto pos = GetPosition(ctx, symbol);
  if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
  if (*pos) {
    OrderRequest req;
    req.Symbol = symbol;
    req.Side = (*pos)->Side == "short" ? "buy" : "sell";
    req.Type = "market";
    req.Quantity = qty ? *qty : (*pos)->Quantity;
    req.ReduceOnly = true;
    return PlaceOrder(ctx, req);
  }
  double amount = 0;
  if (qty) {
    amount = *qty;
  } else {
    auto free = marginBaseBalance(ctx, symbol);
    if (!free) return base::Unexpected(BeforeOrderSent(free.error()));
    amount = *free;
  }
  if (amount > 0) return sellWithFeeDustRetry(ctx, symbol, amount);
  return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
}

base::Result<OrderResult> OKXSpotConnector::sellWithFeeDustRetry(const base::Context& ctx,
                                                                 const std::string& symbol,
                                                                 double qty) {
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = "sell";
  req.Type = "market";
  req.Quantity = qty;
  auto first = PlaceOrder(ctx, req);
  // Only a clear refusal for balance is sold around; an order whose fate is open is never
  // followed by another.
  if (first || !(qty > 0) || !base::Contains(first.error().Text(), kInsufficientBalance) ||
      base::Is(first.error(), net::ErrOutcomeUnknown)) {
    return first;
  }
  auto free = marginBaseBalance(ctx, symbol);
  if (!free || !(*free > 0) || !(*free < qty) || (qty - *free) / qty > kFeeDustShare) return first;
  base::Logf(
      "[OKX_SPOT] close of %s refused for balance; the wallet holds %.8f of the %.8f asked (fee "
      "taken in the base coin) -- selling what is there",
      symbol, *free, qty);
  req.Quantity = *free;
  return PlaceOrder(ctx, req);
}

// ---- leverage ----

base::Result<double> OKXSpotConnector::GetLeverage(const base::Context&, const std::string&) {
  return margin() && maxLeverage_ > 1 ? maxLeverage_ : 1.0;
}

base::Result<void> OKXSpotConnector::SetLeverage(const base::Context& ctx,
                                                 const std::string& symbol, double leverage) {
  if (!margin()) return {};
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  if (!std::isfinite(leverage) || leverage < 1 || std::floor(leverage) != leverage) {
    return base::Unexpected(
        base::Errorf("okx_spot: leverage must be a whole number >= 1, got %v", leverage));
  }
  std::vector<std::pair<std::string, std::string>> members;
  if (tdMode_ == "cross") members.emplace_back("ccy", quoteCcy_);
  members.emplace_back("instId", *id);
  members.emplace_back("lever", base::Sprintf("%.0f", leverage));
  members.emplace_back("mgnMode", tdMode_);
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", okxStringObject(members));
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

base::Result<double> OKXSpotConnector::LeverageInfo(const base::Context& ctx,
                                                    const std::string& symbol) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET",
          "/api/v5/account/leverage-info?instId=" + net::QueryEscape(*id) + "&mgnMode=" + tdMode_,
          std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("leverage-info: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxSpotLeverRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_spot: parse leverage-info: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(), *data));
  }
  return parseFloat(rows->front().Lever);
}

base::Result<std::vector<double>> OKXSpotConnector::LeverageOptions(const base::Context& ctx,
                                                                    const std::string& symbol) {
  auto id = instID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET", "/api/v5/public/instruments?instType=SPOT&instId=" + net::QueryEscape(*id),
          std::nullopt, false);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxSpotLeverRow>>(*data);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<double> out;
  if (rows->empty() || rows->front().InstID != *id) return out;
  const double lever = parseFloat(rows->front().Lever);
  if (!(lever > 1)) return out;
  const double ceiling = std::floor(std::min(lever, double(kMaxOfferedLeverage)));
  for (int l = 2; l <= ceiling; ++l) out.push_back(l);
  return out;
}

}  // namespace zelvor::broker::okx
