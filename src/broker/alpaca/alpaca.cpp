#include "broker/alpaca/alpaca.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::alpaca {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 30;

// The venue's records; every number arrives as decimal text.
struct alpacaAccount {
  std::string ID, AccountNumber, Status, Currency, Cash, PortfolioValue, BuyingPower, Equity,
      LongMarketValue, ShortMarketValue;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &alpacaAccount::ID),
      json::Field("account_number", &alpacaAccount::AccountNumber),
      json::Field("status", &alpacaAccount::Status),
      json::Field("currency", &alpacaAccount::Currency), json::Field("cash", &alpacaAccount::Cash),
      json::Field("portfolio_value", &alpacaAccount::PortfolioValue),
      json::Field("buying_power", &alpacaAccount::BuyingPower),
      json::Field("equity", &alpacaAccount::Equity),
      json::Field("long_market_value", &alpacaAccount::LongMarketValue),
      json::Field("short_market_value", &alpacaAccount::ShortMarketValue));
};

struct alpacaPosition {
  std::string AssetID, Symbol, Qty, Side, AvgEntryPrice, CurrentPrice, UnrealizedPL, MarketValue,
      UnrealizedPLPC;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("asset_id", &alpacaPosition::AssetID),
      json::Field("symbol", &alpacaPosition::Symbol), json::Field("qty", &alpacaPosition::Qty),
      json::Field("side", &alpacaPosition::Side),
      json::Field("avg_entry_price", &alpacaPosition::AvgEntryPrice),
      json::Field("current_price", &alpacaPosition::CurrentPrice),
      json::Field("unrealized_pl", &alpacaPosition::UnrealizedPL),
      json::Field("market_value", &alpacaPosition::MarketValue),
      json::Field("unrealized_plpc", &alpacaPosition::UnrealizedPLPC));
};

struct alpacaOrder {
  std::string ID, ClientOrderID, Symbol, Side, Type, Status, Qty, FilledQty, FilledAvgPrice,
      CreatedAt, UpdatedAt;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &alpacaOrder::ID),
      json::Field("client_order_id", &alpacaOrder::ClientOrderID),
      json::Field("symbol", &alpacaOrder::Symbol), json::Field("side", &alpacaOrder::Side),
      json::Field("type", &alpacaOrder::Type), json::Field("status", &alpacaOrder::Status),
      json::Field("qty", &alpacaOrder::Qty), json::Field("filled_qty", &alpacaOrder::FilledQty),
      json::Field("filled_avg_price", &alpacaOrder::FilledAvgPrice),
      json::Field("created_at", &alpacaOrder::CreatedAt),
      json::Field("updated_at", &alpacaOrder::UpdatedAt));
};

struct alpacaBracketLeg {
  std::optional<double> LimitPrice;
  std::optional<double> StopPrice;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("limit_price", &alpacaBracketLeg::LimitPrice, json::kOmitEmpty),
                      json::Field("stop_price", &alpacaBracketLeg::StopPrice, json::kOmitEmpty));
};

struct alpacaOrderRequest {
  std::string Symbol;
  double Qty = 0;
  std::string Side;
  std::string Type;
  std::string TimeInForce;
  std::string ClientOrderID;
  std::optional<double> LimitPrice;
  std::optional<double> StopPrice;  // never filled
  std::string OrderClass;
  std::optional<alpacaBracketLeg> TakeProfit;
  std::optional<alpacaBracketLeg> StopLoss;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("symbol", &alpacaOrderRequest::Symbol),
      json::Field("qty", &alpacaOrderRequest::Qty), json::Field("side", &alpacaOrderRequest::Side),
      json::Field("type", &alpacaOrderRequest::Type),
      json::Field("time_in_force", &alpacaOrderRequest::TimeInForce),
      json::Field("client_order_id", &alpacaOrderRequest::ClientOrderID, json::kOmitEmpty),
      json::Field("limit_price", &alpacaOrderRequest::LimitPrice, json::kOmitEmpty),
      json::Field("stop_price", &alpacaOrderRequest::StopPrice, json::kOmitEmpty),
      json::Field("order_class", &alpacaOrderRequest::OrderClass, json::kOmitEmpty),
      json::Field("take_profit", &alpacaOrderRequest::TakeProfit, json::kOmitEmpty),
      json::Field("stop_loss", &alpacaOrderRequest::StopLoss, json::kOmitEmpty));
};

// A venue answer quoted in a failure, cut so that an error page cannot flood logs and reports.
std::string quoted(const std::string& body) { return truncateVenueBody(body); }

struct alpacaError {
  std::int64_t Code = 0;
  std::string Message;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &alpacaError::Code), json::Field("message", &alpacaError::Message));
};

// The venue's code for "no such order" and "no such position".
constexpr std::int64_t kAlpacaNotFoundCode = 40410000;

// Whether a 404 is the venue's own word that the order or position asked for does not exist:
// its JSON error with its not-found code. Any other 404 (a gateway's page or JSON, whatever its
// message says, a route that moved) says nothing of the order or position, and cannot tell.
bool alpacaNotFound(int status, const std::string& body) {
  if (status != 404) return false;
  auto e = json::Unmarshal<alpacaError>(body);
  return e && e->Code == kAlpacaNotFoundCode;
}

// Whether a refused order, close or cancel may have been carried out all the same: a 5xx came
// from the venue or a gateway after the request went out, a 404 that is not the venue's own
// "not found" says nothing of what the venue did, and a client order id the venue already holds
// belongs to an order an earlier, unanswered request may have placed.
bool alpacaOutcomeUnknown(int status, const std::string& body) {
  if (status >= 500) return true;
  if (status == 404) return !alpacaNotFound(status, body);
  auto e = json::Unmarshal<alpacaError>(body);
  return status == 422 && e &&
         e->Message.find("client_order_id must be unique") != std::string::npos;
}

base::Error unknownWhen(bool unknown, base::Error err) {
  return unknown ? net::WithOutcomeUnknown(err) : err;
}

ExchangeOrderStatus orderStatus(const alpacaOrder& o) {
  const base::Time now = timeutil::Now();
  return ExchangeOrderStatus{.OrderID = o.ID,
                             .ExchangeOrderID = o.ID,
                             .Symbol = o.Symbol,
                             .Side = o.Side,
                             .Type = o.Type,
                             .Quantity = parseFloat(o.Qty),
                             .FilledQty = parseFloat(o.FilledQty),
                             .RemainingQty = 0,
                             .AvgPrice = parseFloat(o.FilledAvgPrice),
                             .Status = MapAlpacaOrderStatus(o.Status),
                             .CreatedAt = now,
                             .UpdatedAt = now};
}

OrderResult orderResult(const alpacaOrder& o) {
  return OrderResult{.OrderID = o.ID,
                     .ExchangeOrderID = o.ID,
                     .Symbol = o.Symbol,
                     .Side = o.Side,
                     .Type = o.Type,
                     .Quantity = parseFloat(o.Qty),
                     .FilledQty = parseFloat(o.FilledQty),
                     .AvgPrice = parseFloat(o.FilledAvgPrice),
                     .Status = MapAlpacaOrderStatus(o.Status),
                     .CreatedAt = timeutil::Now()};
}

Position position(const alpacaPosition& p) {
  return Position{.ID = p.AssetID,
                  .Symbol = p.Symbol,
                  .Side = p.Side == "short" ? std::string(kShort) : std::string(kLong),
                  // The venue writes a short position's quantity as a negative number; the shared
                  // record holds magnitudes, and a negative size would turn a close around.
                  .Quantity = std::fabs(parseFloat(p.Qty)),
                  .EntryPrice = parseFloat(p.AvgEntryPrice),
                  .MarkPrice = parseFloat(p.CurrentPrice),
                  .UnrealizedPnL = parseFloat(p.UnrealizedPL),
                  .SyncedAt = timeutil::Now()};
}

}  // namespace

std::string alpacaClientOrderID(std::string_view supplied) {
  constexpr std::size_t kMaxLength = 128;
  return std::string(supplied.substr(0, std::min(supplied.size(), kMaxLength)));
}

OrderStatus MapAlpacaOrderStatus(std::string_view status) {
  // Still able to fill: a cancel or a replacement that is only asked for, an order "stopped"
  // (a trade is guaranteed but has not happened yet), "suspended" (not eligible for trading for
  // now), "held" (a bracket leg waiting for its parent), "done_for_day" and "calculated".
  static constexpr std::string_view kWorking[] = {"new",
                                                  "accepted",
                                                  "pending_new",
                                                  "accepted_for_bidding",
                                                  "pending_cancel",
                                                  "pending_replace",
                                                  "stopped",
                                                  "suspended",
                                                  "held",
                                                  "done_for_day",
                                                  "calculated"};
  for (std::string_view w : kWorking) {
    if (status == w) return std::string(kStatusPending);
  }
  if (status == "partially_filled") return std::string(kStatusPartial);
  if (status == "filled") return std::string(kStatusFilled);
  // Ended, with whatever filled before (FilledQty).
  if (status == "canceled" || status == "expired" || status == "replaced") {
    return std::string(kStatusCancelled);
  }
  if (status == "rejected") return std::string(kStatusRejected);
  // A state the venue does not document: a read of the order cannot tell.
  return std::string(status);
}

AlpacaOption WithAlpacaHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](AlpacaConnector& c) {
    if (client) c.httpClient_ = RefusingRedirects(client);
  };
}

std::shared_ptr<AlpacaConnector> NewAlpacaConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool testnet,
                                                    const std::vector<AlpacaOption>& options) {
  std::shared_ptr<AlpacaConnector> c(new AlpacaConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->baseURL_ = TrimBaseURL(std::move(baseURL));
  c->testnet_ = testnet;
  c->httpClient_ = NewVenueHTTPClient(kClientTimeout);
  for (const AlpacaOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

base::Result<AlpacaConnector::answer> AlpacaConnector::do_(const base::Context& ctx,
                                                           std::string_view method,
                                                           const std::string& path,
                                                           std::string body) const {
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + path;
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  req.headers.Set("APCA-API-KEY-ID", apiKey_);
  req.headers.Set("APCA-API-SECRET-KEY", apiSecret_);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  base::Result<net::Response> resp = httpClient_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(base::Errorf("request failed: %w", resp.error()));
  return answer{resp->status, std::move(resp->body)};
}

base::Result<void> AlpacaConnector::Ping(const base::Context& ctx) {
  auto a = do_(ctx, "GET", "/v2/clock", "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("alpaca ping failed with status %d", a->status));
  }
  return {};
}

base::Result<void> AlpacaConnector::ValidateCredentials(const base::Context& ctx) {
  auto a = do_(ctx, "GET", "/v2/account", "");
  if (!a) return base::Unexpected(a.error());
  if (a->status == 401 || a->status == 403) {
    return base::Unexpected(base::NewError("invalid Alpaca API credentials"));
  }
  if (a->status != 200) {
    return base::Unexpected(
        base::Errorf("alpaca credential validation failed with status %d", a->status));
  }
  return {};
}

base::Result<AccountBalance> AlpacaConnector::account(const base::Context& ctx,
                                                      std::string_view failure,
                                                      AccountInfo* info) const {
  auto a = do_(ctx, "GET", "/v2/account", "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("%s failed with status %d", failure, a->status));
  }
  auto acct = json::Unmarshal<alpacaAccount>(a->body);
  if (!acct) return base::Unexpected(acct.error());
  if (info != nullptr) {
    *info = AccountInfo{.AccountID = acct->AccountNumber,
                        .AccountName = "Alpaca " + acct->AccountNumber,
                        .BrokerType = "alpaca",
                        .Currency = acct->Currency,
                        .TotalBalance = parseFloat(acct->PortfolioValue),
                        .AvailableBalance = parseFloat(acct->BuyingPower),
                        .MaxLeverage = 1,
                        .PositionMode = "one-way",
                        .MarginMode = "cash",
                        .Status = acct->Status};
  }
  return AccountBalance{.Currency = acct->Currency,
                        .TotalBalance = parseFloat(acct->PortfolioValue),
                        .AvailableBalance = parseFloat(acct->BuyingPower),
                        .Deposit = parseFloat(acct->Cash),
                        .SyncedAt = timeutil::Now()};
}

base::Result<AccountBalance> AlpacaConnector::GetBalance(const base::Context& ctx) {
  return account(ctx, "alpaca get account", nullptr);
}

base::Result<AccountInfo> AlpacaConnector::GetAccountInfo(const base::Context& ctx) {
  AccountInfo info;
  auto bal = account(ctx, "alpaca get account info", &info);
  if (!bal) return base::Unexpected(bal.error());
  return info;
}

base::Result<std::vector<Position>> AlpacaConnector::GetPositions(const base::Context& ctx) {
  auto a = do_(ctx, "GET", "/v2/positions", "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("alpaca get positions failed with status %d", a->status));
  }
  auto rows = json::Unmarshal<std::vector<alpacaPosition>>(a->body);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Position> out;
  out.reserve(rows->size());
  // A row whose quantity is not a number is held at a size nobody can tell, not flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const alpacaPosition& row : *rows) {
    if (!PositionSizeOf(row.Qty)) {
      unread.emplace_back(row.Symbol, base::Errorf("its qty %q is not a number", row.Qty));
      continue;
    }
    out.push_back(position(row));
  }
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows("alpaca", std::move(out), unread));
  }
  return out;
}

base::Result<std::optional<Position>> AlpacaConnector::GetPosition(const base::Context& ctx,
                                                                   const std::string& symbol) {
  auto a = do_(ctx, "GET", "/v2/positions/" + net::PathEscape(symbol), "");
  if (!a) return base::Unexpected(a.error());
  if (alpacaNotFound(a->status, a->body)) return std::optional<Position>();
  if (a->status != 200) {
    return base::Unexpected(base::Errorf("alpaca get position failed with status %d", a->status));
  }
  auto row = json::Unmarshal<alpacaPosition>(a->body);
  if (!row) return base::Unexpected(row.error());
  // The venue answers a position it holds with its row; a row that names no symbol is no
  // answer about this one (only the venue's own 404 says there is none).
  if (row->Symbol.empty()) {
    return base::Unexpected(base::Errorf(
        "alpaca: the answer about the %s position names no symbol, so whether one is held cannot "
        "be told",
        symbol));
  }
  if (!PositionSizeOf(row->Qty)) {
    return base::Unexpected(
        base::Errorf("alpaca: the qty %q of the %s position is not a number", row->Qty, symbol));
  }
  return std::optional<Position>(position(*row));
}

base::Result<OrderResult> AlpacaConnector::PlaceOrder(const base::Context& ctx,
                                                      const OrderRequest& req) {
  alpacaOrderRequest order{.Symbol = req.Symbol,
                           .Qty = req.Quantity,
                           .Side = req.Side,
                           .Type = req.Type,
                           // Every order lives for the trading day, whatever the caller asked.
                           .TimeInForce = "day",
                           // The venue refuses a second order under the id and finds the order
                           // by it after an answer that never came.
                           .ClientOrderID = alpacaClientOrderID(req.ClientOrderID)};
  if (req.Type == kOrderTypeLimit && req.Price) order.LimitPrice = req.Price;
  if (req.TakeProfit || req.StopLoss) {
    order.OrderClass = "bracket";
    if (req.TakeProfit) order.TakeProfit = alpacaBracketLeg{.LimitPrice = req.TakeProfit};
    if (req.StopLoss) order.StopLoss = alpacaBracketLeg{.StopPrice = req.StopLoss};
  }
  auto body = json::Marshal(order);
  if (!body) {
    return base::Unexpected(base::Errorf("failed to marshal order request: %w", body.error()));
  }
  auto a = do_(ctx, "POST", "/v2/orders", std::move(*body));
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200 && a->status != 201) {
    return base::Unexpected(unknownWhen(
        alpacaOutcomeUnknown(a->status, a->body),
        base::Errorf("alpaca place order failed with status %d: %s", a->status, quoted(a->body))));
  }
  // The venue took the order; an answer that cannot be read, or names no order, leaves which
  // order stands unknown.
  auto placed = json::Unmarshal<alpacaOrder>(a->body);
  if (!placed) return base::Unexpected(net::WithOutcomeUnknown(placed.error()));
  if (placed->ID.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(
        base::Errorf("alpaca accepted the order without an order id: %s", quoted(a->body))));
  }
  if (auto known = KnownOrderState("alpaca", orderStatus(*placed), placed->Status); !known) {
    return base::Unexpected(known.error());
  }
  return orderResult(*placed);
}

base::Result<OrderResult> AlpacaConnector::ClosePosition(const base::Context& ctx,
                                                         const std::string& symbol,
                                                         std::optional<double> quantity) {
  // The venue's own close of the position: it sells (or buys back) out of what is held at the
  // moment it acts, so it cannot open the other side whatever became of the position since the
  // caller last read it. A plain order of the size read before could: were the position gone by
  // then (a bracket leg filled, the user closed it), a sale would open a short on a margin
  // account. The endpoint takes no client order id of the caller's.
  std::string path = "/v2/positions/" + net::PathEscape(symbol);
  // Plain decimal text that reads back to the same number (2.5, 0.00001, 1000000): the exponent
  // form's "+" would reach the venue as a space.
  if (quantity) path += "?qty=" + net::QueryEscape(base::FormatFloat(*quantity, 'f', -1, 64));
  auto a = do_(ctx, "DELETE", path, "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200 && a->status != 204) {
    const std::string text = base::Sprintf("alpaca close position failed with status %d: %s",
                                           a->status, quoted(a->body));
    // The venue answers 404 for a symbol with no position: there is nothing to close.
    if (alpacaNotFound(a->status, a->body)) {
      return base::Unexpected(base::Wrapped(text, {ErrNothingToReduce}));
    }
    return base::Unexpected(
        unknownWhen(alpacaOutcomeUnknown(a->status, a->body), base::NewError(text)));
  }
  alpacaOrder closed;
  if (!a->body.empty()) {
    if (auto decoded = json::UnmarshalInto(a->body, closed); !decoded) {
      return base::Unexpected(net::WithOutcomeUnknown(decoded.error()));
    }
    if (auto known = KnownOrderState("alpaca", orderStatus(closed), closed.Status); !known) {
      return base::Unexpected(known.error());
    }
  }
  OrderResult res = orderResult(closed);
  res.Symbol = symbol;
  // Taken without an order in the answer: accepted, its fill not known.
  if (a->body.empty()) res.Status = std::string(kStatusPending);
  return res;
}

base::Result<ExchangeOrderStatus> AlpacaConnector::GetOrderStatus(const base::Context& ctx,
                                                                  const std::string& order_id) {
  auto a = do_(ctx, "GET", "/v2/orders/" + net::PathEscape(order_id), "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200) {
    return base::Unexpected(
        base::Errorf("alpaca get order status failed with status %d", a->status));
  }
  auto o = json::Unmarshal<alpacaOrder>(a->body);
  if (!o) return base::Unexpected(o.error());
  if (base::Error other = AnswerForAnotherOrder("alpaca", order_id, o->ID)) {
    return base::Unexpected(other);
  }
  return KnownOrderState("alpaca", orderStatus(*o), o->Status);
}

base::Result<std::optional<ExchangeOrderStatus>> AlpacaConnector::FindOrderByClientID(
    const base::Context& ctx, const std::string& /*symbol*/, const std::string& client_order_id) {
  const std::string id = alpacaClientOrderID(client_order_id);
  if (id.empty()) return base::Unexpected(base::NewError("alpaca: empty client order id"));
  auto a =
      do_(ctx, "GET", "/v2/orders:by_client_order_id?client_order_id=" + net::QueryEscape(id), "");
  if (!a) return base::Unexpected(a.error());
  if (alpacaNotFound(a->status, a->body)) return std::optional<ExchangeOrderStatus>();
  if (a->status != 200) {
    return base::Unexpected(
        base::Errorf("alpaca find order by client order id failed with status %d", a->status));
  }
  auto o = json::Unmarshal<alpacaOrder>(a->body);
  if (!o) return base::Unexpected(o.error());
  if (base::Error other = AnswerForAnotherOrder("alpaca", id, o->ClientOrderID)) {
    return base::Unexpected(other);
  }
  auto st = KnownOrderState("alpaca", orderStatus(*o), o->Status);
  if (!st) return base::Unexpected(st.error());
  return std::optional<ExchangeOrderStatus>(std::move(*st));
}

base::Result<void> AlpacaConnector::CancelOrder(const base::Context& ctx,
                                                const std::string& order_id) {
  auto a = do_(ctx, "DELETE", "/v2/orders/" + net::PathEscape(order_id), "");
  if (!a) return base::Unexpected(a.error());
  if (a->status != 200 && a->status != 204) {
    return base::Unexpected(
        unknownWhen(alpacaOutcomeUnknown(a->status, a->body),
                    base::Errorf("alpaca cancel order failed with status %d", a->status)));
  }
  return {};
}

ConnectorCapabilities AlpacaConnector::Capabilities() const {
  return ConnectorCapabilities{
      .SupportsTPSL = true, .SupportsBracketOrders = true, .AssetClass = "equities"};
}

base::Result<double> AlpacaConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<void> AlpacaConnector::SetLeverage(const base::Context&, const std::string&, double) {
  return base::Unexpected(base::NewError("alpaca does not support setting leverage for equities"));
}

base::Result<void> AlpacaConnector::SetStopLoss(const base::Context&, const std::string&, double) {
  base::Logf("[ALPACA] SetStopLoss not supported after placement — use bracket orders");
  return base::Unexpected(
      base::NewError("alpaca does not support modifying stop loss after order placement"));
}

base::Result<void> AlpacaConnector::SetTakeProfit(const base::Context&, const std::string&,
                                                  double) {
  base::Logf("[ALPACA] SetTakeProfit not supported after placement — use bracket orders");
  return base::Unexpected(
      base::NewError("alpaca does not support modifying take profit after order placement"));
}

base::Result<void> AlpacaConnector::ModifyTPSL(const base::Context&, const std::string&,
                                               std::optional<double>, std::optional<double>) {
  return base::Unexpected(
      base::NewError("alpaca does not support modifying TP/SL after order placement"));
}

base::Result<std::vector<Order>> AlpacaConnector::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}

base::Result<ConnectorPtr> CreateAlpacaConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Alpaca", false);
  if (!creds) return base::Unexpected(creds.error());
  std::string baseURL = cfg.BaseURL;
  if (baseURL.empty()) {
    baseURL = std::string(cfg.IsTestnet ? kAlpacaPaperURL : kAlpacaLiveURL);
  }
  std::vector<AlpacaOption> options;
  if (factory.HTTPClient()) options.push_back(WithAlpacaHTTPClient(factory.HTTPClient()));
  return ConnectorPtr(NewAlpacaConnector(std::move(creds->Key), std::move(creds->Secret),
                                         std::move(baseURL), cfg.IsTestnet, options));
}

}  // namespace zelvor::broker::alpaca
