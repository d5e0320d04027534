#include "broker/okx/swap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/okx/book.h"
#include "broker/okx/inverse.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

// Sizes in contracts as base units of inst.
okxSizeFn baseSize(const OKXInstrument& inst) {
  return [inst](std::string_view contracts) { return inst.baseFrom(contracts); };
}

}  // namespace

base::Result<void> okxRefuseHedge(const okxAccountConfig& config) {
  return okxRefuseHedgeMode(config, "okx",
                            ". Switch Position Mode to Net mode in OKX settings (only possible "
                            "with no open positions or orders), then retry");
}

// ---- construction ----

OKXOption WithOKXDemo(bool on) { return OKXConnector::demoOption<OKXConnector>(on); }

OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXConnector::httpClientOption<OKXConnector>(std::move(client));
}

OKXOption withOKXClock(const ReadbackClock* clock) {
  return OKXConnector::clockOption<OKXConnector>(clock);
}

std::shared_ptr<OKXConnector> newOKXConnector(std::string apiKey, std::string apiSecret,
                                              std::string passphrase, std::string baseURL,
                                              const std::vector<OKXOption>& options) {
  std::shared_ptr<OKXConnector> c(new OKXConnector());
  c->init(std::move(apiKey), std::move(apiSecret), std::move(passphrase), std::move(baseURL));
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
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, "okx"); !ok) {
    return base::Unexpected(ok.error());
  }
  return newOKXConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                         std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXConnector(const ConnectorFactory& factory,
                                              const ConnectionConfig& cfg) {
  return okxCreateConnector(
      factory, cfg, WithOKXHTTPClient, WithOKXDemo, std::vector<OKXOption>{},
      [](auto&&... args) { return NewOKXConnector(std::forward<decltype(args)>(args)...); });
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

// ---- account ----

base::Result<void> OKXConnector::ValidateCredentials(const base::Context& ctx) {
  auto cfg = accountConfig(ctx);
  if (!cfg) return base::Unexpected(base::Errorf("validate credentials: %w", cfg.error()));
  if (auto refused = okxRefuseWithdraw(*cfg, "okx"); !refused) return refused;
  return okxRefuseHedge(*cfg);
}

base::Result<AccountBalance> OKXConnector::GetBalance(const base::Context& ctx) {
  return balance(ctx, "USDT");
}

base::Result<AccountInfo> OKXConnector::GetAccountInfo(const base::Context& ctx) {
  auto cfg = accountConfig(ctx);
  if (!cfg) return base::Unexpected(base::Errorf("get account info: %w", cfg.error()));
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return okxAccountInfoFrom(*b, "okx", "OKX",
                            base::EqualFold(cfg->PosMode, "long_short_mode") ? "hedge" : "one-way",
                            tdMode_);
}

// ---- positions ----

base::Result<std::optional<Position>> OKXConnector::toPosition(const base::Context& ctx,
                                                               const okxPosition& row) const {
  auto p = okxNetPositionFrom(row, okxPlatformSymbol(row.InstID), "okx", "a linear USDT swap",
                              [&]() -> base::Result<okxSizeFn> {
                                auto inst = instrument(ctx, rest(), row.InstID);
                                if (!inst) return base::Unexpected(inst.error());
                                return baseSize(*inst);
                              });
  if (p && *p) (*p)->OpenedAt = okxMillis(row.CTime);
  return p;
}

base::Result<std::vector<Position>> OKXConnector::GetPositions(const base::Context& ctx) {
  // One OKX account holds both swap kinds; the inverse connection reads the coin-margined
  // rows, and one of them must not blind this connection to its own positions.
  return positions(
      ctx, "SWAP", [](const std::string& id) { return !okxInversePlatformSymbol(id); },
      [&](const okxPosition& row) { return toPosition(ctx, row); }, true);
}

base::Result<std::optional<Position>> OKXConnector::GetPosition(const base::Context& ctx,
                                                                const std::string& symbol) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto rows = getRows<okxPosition>(
      ctx, "/api/v5/account/positions?instType=SWAP&instId=" + net::QueryEscape(*id),
      "get position", "positions");
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& row : *rows) {
    if (row.InstID == *id) return toPosition(ctx, row);
  }
  return std::optional<Position>();
}

base::Result<OrderResult> OKXConnector::ClosePosition(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      std::optional<double> quantity) {
  auto held = okxHeldForClose(GetPosition(ctx, symbol), symbol);
  if (!held) return base::Unexpected(held.error());
  return PlaceOrder(ctx, okxReduceOrder(*held, symbol, quantity));
}

// ---- orders ----

base::Result<OrderResult> OKXConnector::PlaceOrder(const base::Context& ctx,
                                                   const OrderRequest& req) {
  auto id = okxInstID(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (auto refused = okxRefuseOptions(req, "okx", "the swap connector"); !refused) {
    return base::Unexpected(refused.error());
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
  auto px = okxLimitPrice(req, *shape, "okx", [&](double price, std::string_view side) {
    return inst->roundPrice(price, side);
  });
  if (!px) return base::Unexpected(px.error());
  const std::string body =
      okxOrderBody(req, *id, *px, req.ReduceOnly, shape->side, sz->text, tdMode_);
  return submitOrder(
      ctx, req, body, sz->text, baseSize(*inst), "base units",
      [this, instID = *id, instr = *inst](const base::Context& c, const std::string& ordID) {
        return orderState(c, instID, ordID, instr);
      });
}

base::Result<ExchangeOrderStatus> OKXConnector::orderState(const base::Context& ctx,
                                                           const std::string& instID,
                                                           const std::string& ordID,
                                                           const OKXInstrument& inst) const {
  auto data = orderAnswer(ctx, instID, ordID);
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
  return base::Unexpected(okxNeedsInstrument("okx", "GetOrderStatus", "keys an order"));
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
  return base::Unexpected(okxNeedsInstrument("okx", "CancelOrder", "cancels"));
}

base::Result<void> OKXConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      const std::string& order_id) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return cancel(ctx, *id, order_id);
}

base::Result<std::vector<Order>> OKXConnector::GetOpenOrders(const base::Context& ctx) {
  return openOrders(
      ctx, "SWAP", [](const std::string& id) { return okxPlatformSymbol(id); },
      [&](const std::string& id) -> base::Result<okxSizeFn> {
        auto inst = instrument(ctx, rest(), id);
        if (!inst) return base::Unexpected(inst.error());
        return baseSize(*inst);
      },
      true);
}

// ---- leverage ----

base::Result<double> OKXConnector::GetLeverage(const base::Context& ctx,
                                               const std::string& symbol) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return leverageOf(ctx, *id);
}

base::Result<void> OKXConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                             double leverage) {
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  return setLeverageOf(ctx, *id, leverage);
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
  return fetchOKXBook(ctx, *client_, baseURL_, "okx", *id,
                      [inst = *inst](std::string_view sz) { return inst.baseFrom(sz); });
}

}  // namespace zelvor::broker::okx
