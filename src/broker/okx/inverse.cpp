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
  return OKXInverseConnector::demoOption<OKXInverseConnector>(demo);
}

OKXInverseOption WithOKXInverseHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXInverseConnector::httpClientOption<OKXInverseConnector>(std::move(client));
}

OKXInverseOption withOKXInverseClock(const ReadbackClock* clock) {
  return OKXInverseConnector::clockOption<OKXInverseConnector>(clock);
}

base::Result<std::shared_ptr<OKXInverseConnector>> NewOKXInverseConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXInverseOption>& options) {
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, kPrefix); !ok) {
    return base::Unexpected(ok.error());
  }
  std::shared_ptr<OKXInverseConnector> c(new OKXInverseConnector());
  c->init(std::move(apiKey), std::move(apiSecret), std::move(passphrase), std::move(baseURL));
  for (const auto& opt : options) {
    if (opt) opt(*c);
  }
  return c;
}

base::Result<ConnectorPtr> CreateOKXInverseConnector(const ConnectorFactory& factory,
                                                     const ConnectionConfig& cfg) {
  return okxCreateConnector(
      factory, cfg, WithOKXInverseHTTPClient, WithOKXInverseDemo, std::vector<OKXInverseOption>{},
      [](auto&&... args) { return NewOKXInverseConnector(std::forward<decltype(args)>(args)...); });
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

// ---- account ----

base::Result<void> OKXInverseConnector::ValidateCredentials(const base::Context& ctx) {
  return validateAccount(ctx, true);
}

base::Result<AccountBalance> OKXInverseConnector::GetBalance(const base::Context& ctx) {
  return balance(ctx, "BTC");
}

base::Result<AccountInfo> OKXInverseConnector::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return okxAccountInfoFrom(*b, kPrefix, "OKX Inverse Perpetuals", "one-way", tdMode_);
}

// ---- positions ----

base::Result<std::optional<Position>> OKXInverseConnector::toPosition(
    const base::Context& ctx, const okxPosition& row) const {
  return okxNetPositionFrom(row, okxInversePlatformSymbol(row.InstID), kPrefix,
                            "a USD inverse swap", [&]() -> base::Result<okxSizeFn> {
                              auto inst = inverseInstrument(ctx, rest(), row.InstID);
                              if (!inst) return base::Unexpected(inst.error());
                              return notionalSize(*inst);
                            });
}

base::Result<std::vector<Position>> OKXInverseConnector::GetPositions(const base::Context& ctx) {
  return positions(
      ctx, "SWAP", [](const std::string& id) { return okxInversePlatformSymbol(id).has_value(); },
      [&](const okxPosition& row) { return toPosition(ctx, row); }, true);
}

base::Result<std::optional<Position>> OKXInverseConnector::GetPosition(const base::Context& ctx,
                                                                       const std::string& symbol) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  return okxPositionMatching(*all, symbol, okxInverseInstID);
}

base::Result<OrderResult> OKXInverseConnector::ClosePosition(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             std::optional<double> quantity) {
  auto held = okxHeldForClose(GetPosition(ctx, symbol), symbol);
  if (!held) return base::Unexpected(held.error());
  return PlaceOrder(ctx, okxReduceOrder(*held, symbol, quantity));
}

// ---- orders ----

base::Result<OrderResult> OKXInverseConnector::PlaceOrder(const base::Context& ctx,
                                                          const OrderRequest& req) {
  auto id = okxInverseInstID(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (auto refused = okxRefuseOptions(req, kPrefix); !refused) {
    return base::Unexpected(refused.error());
  }
  auto shape = okxShapeOf(req, kPrefix);
  if (!shape) return base::Unexpected(shape.error());
  auto inst = inverseInstrument(ctx, rest(), *id);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = okxInverseContractsFor(*inst, req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  auto px = okxLimitPrice(req, *shape, kPrefix, [&](double price, std::string_view side) {
    return okxTickPrice(kPrefix, inst->InstID, inst->TickSz, price, side);
  });
  if (!px) return base::Unexpected(px.error());
  const std::string body =
      okxOrderBody(req, *id, *px, req.ReduceOnly, shape->side, sz->text, tdMode_);
  return submitOrder(
      ctx, req, body, sz->text, notionalSize(*inst), "notional",
      [this, instID = *id, instr = *inst](const base::Context& c, const std::string& ordID) {
        return orderState(c, instID, ordID, instr);
      });
}

base::Result<ExchangeOrderStatus> OKXInverseConnector::orderState(const base::Context& ctx,
                                                                  const std::string& instID,
                                                                  const std::string& ordID,
                                                                  const OKXInstrument& inst) const {
  auto row = orderRow(ctx, instID, ordID);
  if (!row) return base::Unexpected(row.error());
  auto st =
      okxOrderStateFrom(*row, notionalSize(inst), okxInversePlatformSymbol(instID).value_or(""));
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
  return base::Unexpected(okxNeedsInstrument(kPrefix, "GetOrderStatus", "reads"));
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
  return base::Unexpected(okxNeedsInstrument(kPrefix, "CancelOrder", "cancels"));
}

base::Result<void> OKXInverseConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                             const std::string& symbol,
                                                             const std::string& order_id) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return cancel(ctx, *id, order_id);
}

base::Result<std::vector<Order>> OKXInverseConnector::GetOpenOrders(const base::Context& ctx) {
  return openOrders(
      ctx, "SWAP", [](const std::string& id) { return okxInversePlatformSymbol(id); },
      [&](const std::string& id) -> base::Result<okxSizeFn> {
        auto inst = inverseInstrument(ctx, rest(), id);
        if (!inst) return base::Unexpected(inst.error());
        return notionalSize(*inst);
      },
      true);
}

// ---- leverage ----

base::Result<double> OKXInverseConnector::GetLeverage(const base::Context& ctx,
                                                      const std::string& symbol) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return leverageOf(ctx, *id);
}

base::Result<void> OKXInverseConnector::SetLeverage(const base::Context& ctx,
                                                    const std::string& symbol, double leverage) {
  auto id = okxInverseInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return setLeverageOf(ctx, *id, leverage);
}

}  // namespace zelvor::broker::okx
