#include "broker/okx/xperp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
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

// How long a family's live instrument is taken from the cache: once a later expiry is listed,
// new orders move to it within this time. Orders, positions and fills that name their own
// instrument never depend on this choice.
constexpr base::Duration kFamilyCacheLife = base::Minute * 5;

// A family's live instrument with the program time it was read; one older than
// kFamilyCacheLife (or stamped in the future, after a clock step) is read again.
struct timedInstrument {
  OKXInstrument inst;
  base::Time at;
};

struct xperpCaches {
  OKXKeyedCache<timedInstrument> byFamily;
  OKXInstrumentCache byID;
};

xperpCaches& caches() { return okxProcessCache<xperpCaches, resetOKXXPerpInstrumentCaches>(); }

OKXInstrument fromRow(const okxXperpInstrumentRow& r) {
  return OKXInstrument{.InstID = r.InstID,
                       .CtVal = r.CtVal,
                       .CtMult = r.CtMult,
                       .LotSz = r.LotSz,
                       .MinSz = r.MinSz,
                       .TickSz = r.TickSz,
                       .CtType = r.CtType,
                       .State = r.State};
}

// A contract this connector trades: a linear xperp future, whatever its state.
bool xperpLinear(const okxXperpInstrumentRow& r) {
  return r.RuleType == "xperp" && r.CtType == "linear";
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

}  // namespace

// ---- symbols ----

base::Result<std::string> okxXperpFamily(std::string_view symbol) {
  const std::string compact = okxCompactSymbol(symbol);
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
  return OKXConnectorCore::DemoOption<OKXXPerpConnector>(demo);
}

OKXXPerpOption WithOKXXPerpHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXConnectorCore::HTTPClientOption<OKXXPerpConnector>(std::move(client));
}

OKXXPerpOption withOKXXPerpClock(const ReadbackClock* clock) {
  return OKXConnectorCore::ClockOption<OKXXPerpConnector>(clock);
}

OKXXPerpConnector::OKXXPerpConnector()
    : OKXConnectorCore(OKXProduct{.variant = RestClient::Variant::kXPerp,
                                  .tdMode = "isolated",
                                  .currency = "USDC",
                                  .accountName = "OKX xPerp Futures",
                                  .ordersInstType = "FUTURES",
                                  .positionsInstType = "FUTURES",
                                  .positionKind = "a recognized xperp instId",
                                  .rulePrefix = "okx"}) {}

base::Result<std::shared_ptr<OKXXPerpConnector>> NewOKXXPerpConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<OKXXPerpOption>& options) {
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, kPrefix); !ok) {
    return base::Unexpected(ok.error());
  }
  return OKXConnectorCore::Built<OKXXPerpConnector>(
      std::move(apiKey), std::move(apiSecret), std::move(passphrase), std::move(baseURL), options);
}

std::shared_ptr<OKXXPerpConnector> NewOKXXPerpPublicConnector(
    std::string baseURL, const std::vector<OKXXPerpOption>& options) {
  return OKXConnectorCore::Built<OKXXPerpConnector>("", "", "", std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXXPerpConnector(const ConnectorFactory& factory,
                                                   const ConnectionConfig& cfg) {
  return okxCreateConnector(factory, cfg, WithOKXXPerpHTTPClient, WithOKXXPerpDemo,
                            std::vector<OKXXPerpOption>{}, NewOKXXPerpConnector);
}

base::Result<std::string> OKXXPerpConnector::instIDOf(std::string_view symbol) const {
  return okxXperpFamily(symbol);
}

std::string OKXXPerpConnector::CanonicalSymbol(const std::string& symbol) const {
  if (okxXperpFamily(symbol)) return okxCompactSymbol(symbol);
  return base::ToUpper(base::TrimSpace(symbol));
}

std::optional<std::string> OKXXPerpConnector::symbolOf(std::string_view instID) const {
  return okxXperpPlatformSymbol(instID);
}

base::Result<OKXInstrument> OKXXPerpConnector::instrumentOf(const base::Context& ctx,
                                                            const std::string& family) const {
  return resolveLiveInstID(ctx, family);
}

base::Result<okxSizeFn> OKXXPerpConnector::rowSizing(const base::Context& ctx,
                                                     const std::string& instID) const {
  auto inst = instrumentByID(ctx, instID);
  if (!inst) return base::Unexpected(inst.error());
  return sizeOf(*inst);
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

base::Result<std::vector<okxXperpInstrumentRow>> OKXXPerpConnector::fetchFamily(
    const base::Context& ctx, const std::string& family) const {
  auto rows = fetchInstruments(ctx, "instFamily=" + net::QueryEscape(family));
  if (!rows) return rows;
  // One listing names every contract of the family: it also serves the reads by id (positions,
  // open orders) of the contracts it lists, which need not ask the venue again.
  for (const auto& r : *rows) {
    if (xperpLinear(r)) caches().byID.Put(baseURL_ + "|" + r.InstID, fromRow(r));
  }
  return rows;
}

base::Result<OKXInstrument> OKXXPerpConnector::resolveLiveInstID(const base::Context& ctx,
                                                                 const std::string& family) const {
  const std::string key = baseURL_ + "|" + family;
  if (auto hit = caches().byFamily.Get(key)) {
    const base::Duration age = timeutil::Now().Sub(hit->at);
    if (age >= base::Duration() && age < kFamilyCacheLife) return hit->inst;
  }
  auto rows = fetchFamily(ctx, family);
  if (!rows) return base::Unexpected(rows.error());
  const okxXperpInstrumentRow* best = nullptr;
  std::int64_t bestExp = 0;
  for (const auto& r : *rows) {
    if (r.State != "live" || !xperpLinear(r)) continue;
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
  OKXInstrument inst = fromRow(*best);
  caches().byFamily.Put(key, timedInstrument{inst, timeutil::Now()});
  return inst;
}

base::Result<std::vector<OKXInstrument>> OKXXPerpConnector::familyInstruments(
    const base::Context& ctx, const std::string& symbol) const {
  auto family = okxXperpFamily(symbol);
  if (!family) return base::Unexpected(family.error());
  auto rows = fetchFamily(ctx, *family);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<std::pair<std::int64_t, OKXInstrument>> listed;
  for (const auto& r : *rows) {
    if (!xperpLinear(r)) continue;
    listed.emplace_back(readInt(r.ExpTime), fromRow(r));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<OKXInstrument> out;
  for (auto& [exp, inst] : listed) out.push_back(std::move(inst));
  if (out.empty()) {
    return base::Unexpected(
        base::Errorf("okx_xperp: no xperp contract is listed for family %s", *family));
  }
  return out;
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
  if (!xperpLinear(r)) {
    return base::Unexpected(base::Errorf(
        "okx_xperp: %s is ruleType=%q ctType=%q; only linear xperp futures are supported on this "
        "connector",
        instID, r.RuleType, r.CtType));
  }
  // The state is not checked: an expired or suspended contract that still holds a position or
  // an order is read with its own contract unit.
  OKXInstrument inst = fromRow(r);
  caches().byID.Put(key, inst);
  return inst;
}

base::Result<OKXInstrument> OKXXPerpConnector::liveInstrumentOf(const base::Context& ctx,
                                                                const std::string& symbol) const {
  auto family = okxXperpFamily(symbol);
  if (!family) return base::Unexpected(family.error());
  return resolveLiveInstID(ctx, *family);
}

base::Result<std::optional<ExchangeOrderStatus>> OKXXPerpConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  // The venue reads an order only on the instrument it went to, which need not be the family's
  // live one now: every contract the family lists is asked, the latest expiry first. Only when
  // each of them says it holds no such order is the answer none.
  auto insts = familyInstruments(ctx, symbol);
  if (!insts) return base::Unexpected(insts.error());
  std::optional<base::Error> failed;
  for (const OKXInstrument& inst : *insts) {
    auto found = findByClientID(ctx, inst.InstID, client_order_id, sizeOf(inst));
    if (!found) {
      if (!failed) failed = found.error();
      continue;
    }
    if (*found) return found;
  }
  if (failed) return base::Unexpected(*failed);
  return std::optional<ExchangeOrderStatus>();
}

base::Result<ExchangeOrderStatus> OKXXPerpConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  // As the look-up by client order id: the order is read on whichever listed contract of the
  // family holds it.
  auto insts = familyInstruments(ctx, symbol);
  if (!insts) return base::Unexpected(insts.error());
  std::optional<base::Error> notHere;
  for (const OKXInstrument& inst : *insts) {
    auto st = orderState(ctx, inst.InstID, order_id, inst);
    if (st) return st;
    const OKXAPIError* api = base::As<OKXAPIError>(st.error());
    if (api == nullptr || (api->Code != "51603" && api->SCode != "51603")) return st;
    if (!notHere) notHere = st.error();
  }
  return base::Unexpected(*notHere);
}

base::Result<void> OKXXPerpConnector::CancelOrderForSymbol(const base::Context& ctx,
                                                           const std::string& symbol,
                                                           const std::string& order_id) {
  auto family = okxXperpFamily(symbol);
  if (!family) return base::Unexpected(family.error());
  // The cancel names the contract the order rests on, read from the open orders; an order that
  // no longer rests is cancelled on the live contract, whose verdict then says so.
  auto open = getRows<okxOpenOrderRow>(ctx, "/api/v5/trade/orders-pending?instType=FUTURES",
                                       "get open orders", "open orders");
  if (!open) return base::Unexpected(BeforeOrderSent(open.error()));
  for (const okxOpenOrderRow& r : *open) {
    if (r.OrdID == order_id && r.InstID.starts_with(*family + "-")) {
      return cancel(ctx, r.InstID, order_id);
    }
  }
  auto inst = resolveLiveInstID(ctx, *family);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  return cancel(ctx, inst->InstID, order_id);
}

base::Result<OrderResult> OKXXPerpConnector::ClosePositionNamed(
    const base::Context& ctx, const std::string& symbol, std::optional<double> quantity,
    const std::string& client_order_id) {
  auto found = held(ctx, symbol);
  if (!found) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(found.error())));
  }
  if (!*found) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  const Position& pos = (*found)->position;
  const double whole = pos.Quantity;
  // The venue closes the whole position or nothing; an unreadable quantity (NaN) is no
  // request to close it all.
  if (quantity && !(*quantity >= whole)) {
    return base::Unexpected(
        base::Errorf("okx_xperp: %w (close-position always flattens); requested %v of %v",
                     ErrPartialCloseUnsupported, *quantity, whole));
  }
  // The close names the contract the position is held on, which may be an older one than the
  // family's live contract.
  auto inst = instrumentByID(ctx, (*found)->instID);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  // The venue gives the close's order the client order id, so that it is found again, also when
  // its fills cannot be read.
  const std::string clOrdID = client_order_id.empty() ? "" : okxClientOrderID(client_order_id);
  std::string body = "{\"autoCxl\":true";
  if (!clOrdID.empty()) body += ",\"clOrdId\":" + okxQuoted(clOrdID);
  body += ",\"instId\":" + okxQuoted(inst->InstID) + ",\"mgnMode\":" + okxQuoted(product().tdMode) +
          ",\"posSide\":\"net\"}";
  const std::int64_t startMs = venueNowMs(ctx);
  auto data =
      do_(ctx, "POST", "/api/v5/trade/close-position", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("close position: %w", data.error()));
  const std::string side = pos.Side == "short" ? "buy" : "sell";
  OrderResult res{.Symbol = symbol,
                  .Side = side,
                  .Type = "market",
                  .Quantity = whole,
                  .Status = std::string(kStatusFilled),
                  .CreatedAt = timeutil::Now()};
  // The venue took the close; what it filled is read from the instrument's fills, else from
  // the close's own order, read by its client order id.
  const closeFills fills = closeFillReadback(ctx, *inst, side, startMs);
  if (fills.found) {
    res.OrderID = fills.ordID;
    res.ExchangeOrderID = fills.ordID;
    res.AvgPrice = fills.avgPrice;
    res.FilledQty = fills.quantity;
    return res;
  }
  base::Result<std::optional<ExchangeOrderStatus>> order =
      clOrdID.empty()
          ? base::Result<std::optional<ExchangeOrderStatus>>(base::Unexpected(
                base::NewError("it went out without a client order id to read its order by")))
          : findByClientID(ctx, inst->InstID, clOrdID, sizeOf(*inst));
  if (order && *order) {
    const ExchangeOrderStatus& st = **order;
    const bool ended =
        st.Status == kStatusFilled || st.Status == kStatusCancelled || st.Status == kStatusRejected;
    // An order still working may fill yet; one that ended says what it did.
    if (ended) {
      res.OrderID = st.OrderID;
      res.ExchangeOrderID = st.OrderID;
      res.AvgPrice = st.AvgPrice;
      res.FilledQty = st.FilledQty;
      res.Status = st.Status;
      return res;
    }
  }
  // Neither read said what the close did: it may have filled in whole, in part or not at all.
  // A close taken for filled here would retire the position's record, price 0, while the
  // position may still stand; it is read back by its client order id instead.
  const std::string read =
      !order ? order.error().Text()
             : (*order ? base::Sprintf("its order %s is %q", (**order).OrderID, (**order).Status)
                       : std::string("the venue does not show its order yet"));
  return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
      "okx_xperp: the venue took the close of %s%s, but none of its fills could be read back and "
      "%s, so whether it filled cannot be told yet",
      symbol, clOrdID.empty() ? "" : " (client order id " + clOrdID + ")", read)));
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
  // Bounded like every read-back after an order: the road waits behind it under the twin lock.
  ReadbackWait wait(clock(), fillReadback_.Budget);
  auto [c, cancel] = base::WithTimeout(ctx, wait.Budget());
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
        base::Rat notional;  // exact: the average reaches the cloud as the exit price
        double contracts = 0;
        std::string ordID;
        for (const okxXperpFillRow& f : *rows) {
          if (f.Side != want || readInt(f.Ts) < closeStartMs - kCloseFillSlackMs) continue;
          const double px = parseFloat(f.FillPx);
          const double sz = parseFloat(f.FillSz);
          if (!(px > 0) || !(sz > 0)) continue;
          notional += ExactNumber(f.FillPx) * ExactNumber(f.FillSz);
          contracts += sz;
          if (ordID.empty()) ordID = f.OrdID;
        }
        if (contracts > 0) {
          auto exact = okxFloatRat(contracts);
          auto qty = exact ? inst.baseFrom(okxFormat(*exact, 12))
                           : base::Result<double>(base::Unexpected(exact.error()));
          if (qty) {
            return closeFills{.ordID = ordID,
                              .avgPrice = AveragePrice(notional, ExactNumber(contracts)),
                              .quantity = *qty,
                              .found = true};
          }
        }
      }
    }
    if (attempt < attempts && !wait.Pause(c, fillReadback_.Pause)) break;
  }
  return closeFills{};
}

// ---- leverage ----

// The leverage is the family's live contract's, which a read finds.
base::Result<double> OKXXPerpConnector::GetLeverage(const base::Context& ctx,
                                                    const std::string& symbol) {
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  return leverageOf(ctx, inst->InstID);
}

base::Result<void> OKXXPerpConnector::SetLeverage(const base::Context& ctx,
                                                  const std::string& symbol, double leverage) {
  // A leverage the venue cannot take is refused before anything, the instrument read included.
  if (auto checked = okxLeverageBody("", leverage, product().tdMode, kPrefix); !checked) {
    return base::Unexpected(checked.error());
  }
  auto inst = liveInstrumentOf(ctx, symbol);
  if (!inst) return base::Unexpected(inst.error());
  return setLeverageOf(ctx, inst->InstID, leverage);
}

base::Result<liquidity::FetchedBook> OKXXPerpConnector::FetchBook(const base::Context& ctx,
                                                                  const std::string& symbol) {
  return instrumentBook(ctx, symbol);
}

}  // namespace zelvor::broker::okx
