// The request core of the Bybit connectors: one signed or public exchange with its envelope,
// the order reads, the look-up by orderLinkId, the cancel, the wallet rows and the order
// acknowledgement with its read-back and verdict. The linear and spot connectors differ only in
// their category, their venue id (the head of each failure text) and the code they retry.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/bybit/bybit.h"
#include "broker/bybit/internal.h"
#include "broker/risk.h"
#include "broker/venue_transport.h"
#include "broker/venuecache/venuecache.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::bybit {

namespace {

namespace json = base::json;

struct bybitEnvelope {
  std::int64_t RetCode = 0;
  std::string RetMsg;
  json::RawMessage Result;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("retCode", &bybitEnvelope::RetCode),
      json::Field("retMsg", &bybitEnvelope::RetMsg), json::Field("result", &bybitEnvelope::Result));
};

// The venue's "server timeout" and "internal error, the server may be restarting" codes, and the
// refusal of an orderLinkId already in use: after each of them the order may stand.
bool bybitMaybeCarriedOut(std::int64_t code) {
  return code == 10000 || code == 10016 || code == 110072;
}

// An order failure the venue may have acted on anyway.
base::Error unknownWhen(bool unknown, base::Error err) {
  return unknown ? net::WithOutcomeUnknown(err) : err;
}

struct tickerRow {
  std::string Symbol, LastPrice, MarkPrice, IndexPrice, FundingRate, NextFundingTime;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("symbol", &tickerRow::Symbol), json::Field("lastPrice", &tickerRow::LastPrice),
      json::Field("markPrice", &tickerRow::MarkPrice),
      json::Field("indexPrice", &tickerRow::IndexPrice),
      json::Field("fundingRate", &tickerRow::FundingRate),
      json::Field("nextFundingTime", &tickerRow::NextFundingTime));
};
struct tickerList {
  std::vector<tickerRow> List;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("list", &tickerList::List));
};

}  // namespace

void instrumentCache::Reset() {
  std::unique_lock lock(mu_);
  map_.clear();
}

std::optional<BybitInstrument> instrumentCache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void instrumentCache::Put(const std::string& key, BybitInstrument inst) {
  std::unique_lock lock(mu_);
  map_[key] = std::move(inst);
}

void BybitRESTCore::setUp(std::string apiKey, std::string apiSecret, std::string baseURL,
                          base::Duration timeout) {
  apiKey_ = std::move(apiKey);
  apiSecret_ = std::move(apiSecret);
  if (base::TrimSpace(baseURL).empty()) baseURL = std::string(kBybitGlobalURL);
  baseURL_ = TrimBaseURL(std::move(baseURL));
  client_ = NewVenueHTTPClient(timeout);
  fillReadback_ = FillReadback{
      .Venue = venue_, .Attempts = 3, .Pause = base::Second, .Budget = kMaxReadbackWait};
  clock_ = &RealReadbackClock();
}

base::Result<std::string> BybitRESTCore::send(const base::Context& ctx, std::string_view method,
                                              const std::string& path, const std::string& query,
                                              const std::optional<std::string>& body, bool sign,
                                              BybitCall call) const {
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + path;
  if (!query.empty()) req.url += "?" + query;
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("%s: failed to create request: %w", venue_, u.error()));
  }
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (sign) {
    const std::string ts = base::Itoa(VenueNow().UnixMilli());
    const std::string payload = method == "GET" ? query : body.value_or("");
    req.headers.Set("X-BAPI-API-KEY", apiKey_);
    req.headers.Set("X-BAPI-TIMESTAMP", ts);
    req.headers.Set("X-BAPI-RECV-WINDOW", std::string(kBybitRecvWindow));
    req.headers.Set("X-BAPI-SIGN", bybitSign(apiSecret_, ts, apiKey_, kBybitRecvWindow, payload));
  }
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("%s request failed: %w", venue_, resp.error()));
  const std::string host = Host();
  // For an order: a 5xx came from the venue or a gateway after the request went out, and an
  // accepted answer that cannot be read carries the verdict nobody saw.
  const bool order = call == BybitCall::kOrder;
  const bool serverFailed = resp->status >= 500;
  auto env = json::Unmarshal<bybitEnvelope>(resp->body);
  if (!env) {
    if (resp->status < 400) {
      return base::Unexpected(
          unknownWhen(order, base::Errorf("%s: failed to parse response: %w (body %s)", venue_,
                                          env.error(), truncateVenueBody(resp->body))));
    }
    return base::Unexpected(
        unknownWhen(order && serverFailed,
                    base::Errorf("%s %s on %s: HTTP %d with a non-JSON body (%s)", venue_, path,
                                 host, resp->status, truncateVenueBody(resp->body))));
  }
  if (env->RetCode != 0) {
    const bool unknown = order && env->RetCode != kBybitRateLimit &&
                         (bybitMaybeCarriedOut(env->RetCode) || serverFailed);
    return base::Unexpected(unknownWhen(
        unknown, base::NewTypedError(BybitAPIError{
                     .Host = host, .Path = path, .Code = env->RetCode, .Msg = env->RetMsg})));
  }
  if (resp->status < 400) return env->Result.Text();
  return base::Unexpected(unknownWhen(order && serverFailed,
                                      base::Errorf("%s %s on %s: HTTP %d: %s", venue_, path, host,
                                                   resp->status, truncateVenueBody(resp->body))));
}

base::Result<std::string> BybitRESTCore::doPublic(const base::Context& ctx, const std::string& path,
                                                  const std::string& query) const {
  return send(ctx, "GET", path, query, std::nullopt, false);
}

base::Result<BybitTicker> BybitRESTCore::ticker(const base::Context& ctx,
                                                const std::string& symbol) const {
  auto raw = doPublic(ctx, "/v5/market/tickers",
                      "category=" + category_ + "&symbol=" + net::QueryEscape(symbol));
  if (!raw) return base::Unexpected(raw.error());
  auto list = json::Unmarshal<tickerList>(*raw);
  if (!list) {
    return base::Unexpected(base::Errorf("%s: failed to parse tickers: %w", venue_, list.error()));
  }
  for (const tickerRow& row : list->List) {
    if (row.Symbol != symbol) continue;
    return BybitTicker{.Symbol = row.Symbol,
                       .LastPrice = row.LastPrice,
                       .MarkPrice = row.MarkPrice,
                       .IndexPrice = row.IndexPrice,
                       .FundingRate = row.FundingRate,
                       .NextFundingTime = row.NextFundingTime};
  }
  return base::Unexpected(base::Errorf("%s: no ticker for %s", venue_, symbol));
}

base::Result<std::string> BybitRESTCore::doRequest(const base::Context& ctx,
                                                   std::string_view method, const std::string& path,
                                                   const std::string& query,
                                                   const std::optional<std::string>& body,
                                                   BybitCall call) const {
  return send(ctx, method, path, query, body, true, call);
}

// ---- orders ----

namespace {

// A page of an order list: its rows and the cursor of the next page (empty on the last).
template <class Row>
struct pageOf {
  std::vector<Row> List;
  std::string NextPageCursor;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("list", &pageOf::List),
                      base::json::Field("nextPageCursor", &pageOf::NextPageCursor));
};

// The venue lists 20 orders a page unless asked for more, newest first, with the cursor of the
// next page. A list longer than this many pages is not read to its end, and then cannot say what
// it does not show.
constexpr int kOrderPageRows = 20;
constexpr int kMaxOrderPages = 250;

}  // namespace

base::Result<std::vector<BybitOrderRow>> BybitRESTCore::orderRows(const base::Context& ctx,
                                                                  const std::string& path,
                                                                  const std::string& query,
                                                                  std::string* raw) const {
  std::vector<BybitOrderRow> rows;
  std::string cursor;
  for (int page = 0; page < kMaxOrderPages; ++page) {
    const std::string q = cursor.empty() ? query : query + "&cursor=" + net::QueryEscape(cursor);
    auto r = doRequestWithRetry(ctx, "GET", path, q, std::nullopt);
    if (!r) return base::Unexpected(r.error());
    auto list = json::Unmarshal<pageOf<BybitOrderRow>>(*r);
    if (!list) {
      return base::Unexpected(
          base::Errorf("%s: failed to parse %s: %w", venue_, path, list.error()));
    }
    if (raw != nullptr && page == 0) *raw = *r;
    rows.insert(rows.end(), std::make_move_iterator(list->List.begin()),
                std::make_move_iterator(list->List.end()));
    // A cursor with an empty page would only go round again.
    if (list->NextPageCursor.empty() || list->List.empty()) return rows;
    if (list->NextPageCursor == cursor) {
      return base::Unexpected(
          base::Errorf("%s: %s answered the same page cursor twice", venue_, path));
    }
    cursor = std::move(list->NextPageCursor);
  }
  return base::Unexpected(base::Errorf(
      "%s: %s lists more than %d pages of %d orders: read no further, it cannot tell what it "
      "does not show",
      venue_, path, kMaxOrderPages, kOrderPageRows));
}

base::Result<std::optional<BybitRESTCore::foundRow>> BybitRESTCore::findRow(
    const base::Context& ctx, const std::string& query, const std::string& asked,
    std::string BybitOrderRow::*idOf) const {
  base::Error last;
  base::Error foreign;
  for (const char* path : {"/v5/order/realtime", "/v5/order/history"}) {
    std::string raw;
    auto rows = orderRows(ctx, path, query, &raw);
    if (!rows) {
      last = rows.error();
      continue;
    }
    for (BybitOrderRow& row : *rows) {
      if (row.*idOf == asked) {
        return std::optional<foundRow>(foundRow{std::move(row), std::move(raw)});
      }
    }
    if (!rows->empty() && foreign.IsNil()) {
      foreign = AnswerForAnotherOrder(venue_, asked, rows->front().*idOf);
    }
  }
  if (last) return base::Unexpected(last);
  if (foreign) return base::Unexpected(foreign);
  return std::optional<foundRow>();
}

base::Result<BybitRESTCore::foundRow> BybitRESTCore::findOrder(const base::Context& ctx,
                                                               const std::string& query,
                                                               const std::string& id,
                                                               std::string_view notFound) const {
  auto found = findRow(ctx, query, id, &BybitOrderRow::OrderID);
  if (!found) return base::Unexpected(found.error());
  if (!*found) return base::Unexpected(base::NewError(std::string(notFound)));
  return std::move(**found);
}

base::Result<BybitRESTCore::foundRow> BybitRESTCore::orderRowForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& id) const {
  const std::string query = "category=" + category_ + "&symbol=" + net::QueryEscape(symbol) +
                            "&orderId=" + net::QueryEscape(id);
  return findOrder(ctx, query, id, "order not found");
}

base::Result<ExchangeOrderStatus> BybitRESTCore::orderStatus(const base::Context& ctx,
                                                             const std::string& id) const {
  auto row = findOrder(ctx, "category=" + category_ + "&orderId=" + net::QueryEscape(id), id,
                       base::Sprintf("%s: order %s not found", venue_, id));
  if (!row) return base::Unexpected(row.error());
  return KnownOrderState(venue_, bybitOrderStatusFromRow(row->row), row->row.OrderStatus);
}

namespace {

// The past orders the venue lists without a window named: the last 7 days; a window named is at
// most that long, within the two years the venue keeps.
constexpr base::Duration kHistoryWindow = base::Hour * 24 * 7;
constexpr base::Duration kHistoryRetention = base::Hour * 24 * 365 * 2;
// Room for the clocks of this machine and the venue.
constexpr base::Duration kHistorySlack = base::Hour;
// The venue documents that its past orders "may delay": an order that ended a moment ago can be
// in neither the open nor the past orders. An id found nowhere is "none" only when it was sent at
// least this long before the read: every order under it that had ended by then is in the past
// orders. One sent more recently is asked about again later (ErrNoneNotYet), never waited on
// here: a look-up runs while a road holds the twin lock. An order the venue's engine takes later
// still is the caller's read-back window's to find (a "none" right after a lost answer proves
// nothing).
constexpr base::Duration kHistoryLag = base::Second * 5;

// When a read first found a resting order (a protective one: it may end at any time) in neither
// the open nor the past orders, by venue, account and orderLinkId; forgotten once a read finds it
// resting. Its "none" waits out the lag of the past orders from then, not from when it was sent.
// Shared by every connector of the process (one is made per call); a restart starts it empty, and
// the first read after it then counts as the first that found the order nowhere.
struct unseenOrders {
  std::mutex mu;  // guards since
  std::unordered_map<std::string, base::Time> since;
};

unseenOrders& bybitUnseenOrders() {
  static unseenOrders* u = [] {
    auto* orders = new unseenOrders();
    venuecache::Register([orders] {
      std::lock_guard lock(orders->mu);
      orders->since.clear();
    });
    return orders;
  }();
  return *u;
}

}  // namespace

std::string BybitRESTCore::unseenKey(std::string_view link) const {
  return baseURL_ + "|" + category_ + "|" + apiKey_ + "|" + std::string(link);
}

base::Result<std::optional<ExchangeOrderStatus>> BybitRESTCore::findByLinkID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id,
    std::optional<base::Time> told) const {
  const std::string link = bybitLinkIDChars(client_order_id);
  if (link.empty()) {
    return base::Unexpected(
        base::Errorf("%s: %q is not an orderLinkId the venue takes", venue_, client_order_id));
  }
  const std::string query = "category=" + category_ + "&symbol=" + net::QueryEscape(symbol) +
                            "&orderLinkId=" + net::QueryEscape(link);
  auto found = findRow(ctx, query, link, &BybitOrderRow::OrderLinkID);
  if (!found) {
    return base::Unexpected(base::Errorf("%s: find order %s: %w", venue_, link, found.error()));
  }
  if (!*found) {
    // The past orders were read over the venue's default window, the last 7 days: an order sent
    // before that is looked for in the 7 days from when it was sent, when that is known.
    std::optional<base::Time> sent = told ? told : ClientOrderIDTime(link);
    if (!sent) sent = sent_.Of(link);
    const base::Time now = timeutil::Now();
    if (!sent || now.Sub(*sent) >= kHistoryRetention) {
      return base::Unexpected(base::Wrapped(
          base::Sprintf("%s: find order %s: no order under it is open or among the past orders "
                        "of the last 7 days, and %s, so whether the venue took one earlier cannot "
                        "be told",
                        venue_, link,
                        sent ? "it was sent before the venue's order history begins"
                             : "when it was sent is not known here"),
          {ErrCannotSayNone}));
    }
    if (now.Sub(*sent) >= kHistoryWindow - kHistorySlack) {
      const std::int64_t start = sent->UnixMilli() - kHistorySlack.Milliseconds();
      const std::int64_t end = std::min(start + kHistoryWindow.Milliseconds(), now.UnixMilli());
      std::string raw;
      auto rows = orderRows(
          ctx, "/v5/order/history",
          query + "&startTime=" + std::to_string(start) + "&endTime=" + std::to_string(end), &raw);
      if (!rows) {
        return base::Unexpected(base::Errorf("%s: find order %s: %w", venue_, link, rows.error()));
      }
      for (BybitOrderRow& row : *rows) {
        if (row.OrderLinkID == link) {
          found = std::optional<foundRow>(foundRow{std::move(row), std::move(raw)});
          break;
        }
      }
      if (!*found && !rows->empty()) {
        return base::Unexpected(
            base::Errorf("%s: find order %s: %w", venue_, link,
                         AnswerForAnotherOrder(venue_, link, rows->front().OrderLinkID)));
      }
    }
    if (!*found) {
      // Not open, and not among the past orders, perhaps only because they lag behind an order
      // that ended a moment ago: "none" holds once they have caught up with the latest time the
      // order may have ended. A market order ends as it is taken; a stop rests, and may have
      // ended just before this read, however long ago it was sent: for it, that time is the
      // first read that found it nowhere.
      base::Time ended = *sent;
      if (ProtectiveIDTime(link)) {
        unseenOrders& u = bybitUnseenOrders();
        std::lock_guard lock(u.mu);
        constexpr std::size_t kKept = 4096;
        if (u.since.size() >= kKept) u.since.clear();
        ended = u.since.try_emplace(unseenKey(link), now).first->second;
        if (ended.Before(*sent)) ended = *sent;
      }
      const base::Time sure = ended.Add(kHistoryLag);
      if (now < sure) {
        return base::Unexpected(base::Wrapped(
            base::Sprintf("%s: find order %s: no order under it is open or among the past orders, "
                          "which lag behind an order that just ended, and it was sent at %s and "
                          "may have ended at %s: it may be asked again from %s",
                          venue_, link, sent->RFC3339Nano(), ended.RFC3339Nano(),
                          sure.RFC3339Nano()),
            {ErrNoneNotYet}));
      }
      return std::optional<ExchangeOrderStatus>();
    }
  }
  if (bybitOrderStatusOpen((*found)->row.OrderStatus)) {
    // Found resting (the engine took it late): when it ends, its lag is counted from a read that
    // no longer finds it.
    unseenOrders& u = bybitUnseenOrders();
    std::lock_guard lock(u.mu);
    u.since.erase(unseenKey(link));
  }
  auto st =
      KnownOrderState(venue_, bybitOrderStatusFromRow((*found)->row), (*found)->row.OrderStatus);
  if (!st) return base::Unexpected(base::Errorf("%s: find order %s: %w", venue_, link, st.error()));
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

base::Result<std::optional<PositionLevelFill>> BybitConnector::PositionLevelFillSince(
    const base::Context& ctx, const std::string& symbol, const std::string& side,
    base::Time since) {
  const std::string sym = normalizeBybitSymbol(symbol);
  const base::Time now = timeutil::Now();
  const ReadReach reach{
      .offered = true, .span = kHistoryRetention, .bound = "the past orders of the last two years"};
  if (since.IsZero() || !reach.Reaches(since, now)) {
    return base::Unexpected(BeyondReach(venue_, "the read of the position's triggered levels", sym,
                                        reach,
                                        since.IsZero() ? std::nullopt : std::optional(since)));
  }
  // A long's levels sell when they trigger, a short's buy.
  const std::string closing = side == kShort ? "Buy" : "Sell";
  const std::string query = "category=" + category_ + "&symbol=" + net::QueryEscape(sym);
  std::vector<BybitOrderRow> rows;
  auto open = orderRows(ctx, "/v5/order/realtime", query, nullptr);
  if (!open) return base::Unexpected(open.error());
  rows = std::move(*open);
  for (base::Time from = since.Add(-kHistorySlack); from.Before(now);
       from = from.Add(kHistoryWindow)) {
    const base::Time to = from.Add(kHistoryWindow).Before(now) ? from.Add(kHistoryWindow) : now;
    auto past = orderRows(ctx, "/v5/order/history",
                          query + "&startTime=" + std::to_string(from.UnixMilli()) +
                              "&endTime=" + std::to_string(to.UnixMilli()),
                          nullptr);
    if (!past) return base::Unexpected(past.error());
    rows.insert(rows.end(), past->begin(), past->end());
  }
  // The earliest such order since: the one that closed the position then.
  const BybitOrderRow* fired = nullptr;
  std::int64_t firedAt = 0;
  for (const BybitOrderRow& row : rows) {
    const bool stop = row.StopOrderType == "StopLoss" || row.StopOrderType == "PartialStopLoss";
    const bool tp = row.StopOrderType == "TakeProfit" || row.StopOrderType == "PartialTakeProfit";
    const double filled = base::ParseFloat(row.CumExecQty).value_or(0);
    const std::int64_t at = base::ParseInt(row.CreatedTime).value_or(0);
    if ((!stop && !tp) || row.Side != closing || !(filled > 0) ||
        at < since.Add(-kHistorySlack).UnixMilli()) {
      continue;
    }
    if (fired == nullptr || at < firedAt) {
      fired = &row;
      firedAt = at;
    }
  }
  if (fired == nullptr) return std::optional<PositionLevelFill>();
  return std::optional<PositionLevelFill>(PositionLevelFill{
      .fills = OrderFills{.OrderID = fired->OrderID,
                          .Quantity = base::ParseFloat(fired->CumExecQty).value_or(0),
                          .AvgPrice = base::ParseFloat(fired->AvgPrice).value_or(0)},
      .takeProfit = fired->StopOrderType.find("TakeProfit") != std::string::npos});
}

base::Result<void> BybitRESTCore::cancelForSymbol(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  const std::string& order_id) const {
  const std::string body = jsonObject({{"category", jsonString(category_)},
                                       {"orderId", jsonString(order_id)},
                                       {"symbol", jsonString(symbol)}});
  auto r = doRequestWithRetry(ctx, "POST", "/v5/order/cancel", "", body, BybitCall::kOrder);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<OrderResult> BybitRESTCore::submitOrder(const base::Context& ctx,
                                                     const std::string& body,
                                                     const std::string& symbol,
                                                     const OrderRequest& req,
                                                     const std::string& qty) const {
  if (const std::string link = bybitLinkIDChars(req.ClientOrderID); !link.empty()) {
    sent_.Note(link);
  }
  auto raw = doRequestWithRetry(ctx, "POST", "/v5/order/create", "", body, BybitCall::kOrder);
  if (!raw) return base::Unexpected(raw.error());
  // The venue took the request (retCode 0); an acknowledgement that names no order leaves it
  // unknown which order, if any, now stands.
  auto a = json::Unmarshal<bybitOrderAck>(*raw);
  if (!a) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("%s: failed to parse order ack: %w", venue_, a.error())));
  }
  if (a->OrderID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "%s: order ack carried no orderId (response: %s)", venue_, truncateVenueBody(*raw))));
  }
  OrderResult res{.OrderID = a->OrderID,
                  .ExchangeOrderID = a->OrderID,
                  .Symbol = symbol,
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = bybitFloat(qty),
                  .Status = std::string(kStatusPending),
                  .CreatedAt = VenueNow()};

  bool found = false;
  std::string lastStatus, lastRaw;
  base::Error unread = ApplyFillReadback(
      ctx, fillReadback_, &res,
      [&](const base::Context& c,
          const std::string& id) -> base::Result<std::optional<ExchangeOrderStatus>> {
        auto row = orderRowForSymbol(c, symbol, id);
        if (!row) return base::Unexpected(row.error());
        found = true;
        lastStatus = row->row.OrderStatus;
        lastRaw = row->raw;
        return std::optional<ExchangeOrderStatus>(bybitOrderStatusFromRow(row->row));
      },
      *clock_);
  if (found) {
    if (auto v = bybitVerdict(res.OrderID, lastStatus, res.FilledQty, lastRaw); !v) {
      return base::Unexpected(v.error());
    }
  }
  // Taken by the venue, and no read of it answered: whether it filled cannot be told, so it is
  // read back, never sent again.
  if (unread) return base::Unexpected(base::Errorf("%s: place order: %w", venue_, unread));
  return res;
}

// ---- wallet ----

base::Result<std::vector<BybitWallet>> BybitRESTCore::walletRows(const base::Context& ctx,
                                                                 std::string_view type) const {
  auto raw = doRequestWithRetry(ctx, "GET", "/v5/account/wallet-balance",
                                "accountType=" + std::string(type), std::nullopt);
  if (!raw) return base::Unexpected(raw.error());
  auto list = json::Unmarshal<listOf<BybitWallet>>(*raw);
  if (!list) {
    return base::Unexpected(
        base::Errorf("%s: failed to parse wallet-balance: %w", venue_, list.error()));
  }
  return std::move(list->List);
}

base::Result<std::vector<Order>> BybitRESTCore::openOrders(const base::Context& ctx,
                                                           const std::string& symbol) const {
  auto rows = openOrderRows(ctx, symbol);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Order> out;
  out.reserve(rows->size());
  for (const BybitOrderRow& row : *rows) out.push_back(bybitOrderFromRow(row));
  return out;
}

base::Result<std::string> BybitRESTCore::openOrderSymbol(const base::Context& ctx,
                                                         const std::string& order_id, int lookups,
                                                         base::Duration step) const {
  base::Error readFailure;
  std::size_t lastRows = 0;
  for (int n = 1; n <= lookups; ++n) {
    if (n > 1) {
      if (auto waited = clock_->Sleep(ctx, step * (n - 1)); !waited) {
        return base::Unexpected(waited.error());
      }
    }
    auto rows = openOrderRows(ctx, "");
    if (!rows) {
      readFailure = rows.error();
      continue;
    }
    lastRows = rows->size();
    for (const BybitOrderRow& row : *rows) {
      if (row.OrderID == order_id) return row.Symbol;
    }
  }
  if (readFailure) {
    return base::Unexpected(base::Errorf(
        "cancel %s: %s needs the order's symbol and the open-order list could not be read: %w",
        order_id, venue_, BeforeOrderSent(readFailure)));
  }
  const std::string attempts = lookups > 1 ? base::Sprintf(" after %d attempts", lookups) : "";
  return base::Unexpected(base::Errorf(
      "cancel %s: not in the account's open-order list (%d row(s))%s; %s cannot cancel by id "
      "without a symbol",
      order_id, lastRows, attempts, venue_));
}

}  // namespace zelvor::broker::bybit
