/*
 * Turns the calls on one OKX product (account, positions, orders, leverage, book) into v5 REST
 * requests, and the answers into broker types. What differs between products comes from product_
 * and from the small default steps; init must run before the first request, because rest() copies
 * what it stored. An order passes from instIDOf and instrumentOf through sizeFor and okxOrderBody
 * to submitOrder, which reads the fill back through orderState. Position rows pass from positions
 * through listed to toPosition. Sizes travel as venue text and come back in base units through
 * sizeOf.
 */
#include "broker/okx/core.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/okx/book.h"
#include "broker/okx/instruments.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {

namespace json = base::json;

namespace {

// The refusal of a call that needs the instrument: "<prefix>: <method> needs the instrument
// (OKX <how> by instId + ordId); use <method>ForSymbol".
base::Error needsInstrument(std::string_view prefix, std::string_view method,
                            std::string_view how) {
  return base::Errorf("%s: %s needs the instrument (OKX %s by instId + ordId); use %sForSymbol",
                      prefix, method, how, method);
}

// The held position to close on symbol; a failed read is surely before any order is sent, and
// no position is nothing to reduce.
base::Result<Position> heldForClose(base::Result<std::optional<Position>> pos,
                                    const std::string& symbol) {
  // The wrapped cause stays inside the new text, so a caller can still tell that this close failed
  // with no order at the venue.
  if (!pos) {
    return base::Unexpected(
        base::Errorf("get position for close: %w", BeforeOrderSent(pos.error())));
  }
  // Wrapped with %w, so callers can match ErrNothingToReduce and treat an already flat position
  // apart from a failed close.
  if (!*pos) return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  return std::move(**pos);
}

}  // namespace

// Checks the three values locally, before a request is made with them. Text made of spaces counts
// as missing, and the passphrase has its own message so that the user learns which value is
// absent. The values are judged trimmed but not changed.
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

// Builds the order JSON by hand with its keys in alphabetical order, and leaves optional keys out
// instead of sending them empty. The presence of px alone decides between "limit" and "market", so
// a caller must not pass a price for a market order. Number values such as sz and px go as quoted
// text, which keeps the exact digits that were computed for the venue.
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
  // OKX reads the size of a spot market buy as an amount of quote currency by default; without
  // this key a size of 0.5 would mean 0.5 dollars on a USD pair, not 0.5 coins.
  if (baseCcy) body += ",\"tgtCcy\":\"base_ccy\"";
  return body + "}";
}

// Builds the market order that goes against a held position: a "short" is bought back, and any
// other side is sold. With no quantity the whole held size is used, so a short of 0.03 becomes a
// buy of 0.03; a given quantity is passed on without being compared with what is held.
OrderRequest okxReduceOrder(const Position& held, const std::string& symbol,
                            std::optional<double> quantity, const std::string& client_order_id) {
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = held.Side == "short" ? "buy" : "sell";
  req.Type = "market";
  req.Quantity = quantity ? *quantity : held.Quantity;
  req.ReduceOnly = true;
  req.ClientOrderID = client_order_id;
  return req;
}

// ---- construction ----

OKXConnectorCore::OKXConnectorCore(OKXProduct product)
    : product_(std::move(product)),
      prefix_(RestClient(RestClient::Options{.variant = product_.variant}).Prefix()) {}

// Stores the keys and address that rest() hands to each request. The readback settings copy
// prefix_, which the constructor has already set.
void OKXConnectorCore::init(std::string apiKey, std::string apiSecret, std::string passphrase,
                            std::string baseURL) {
  apiKey_ = std::move(apiKey);
  apiSecret_ = std::move(apiSecret);
  passphrase_ = std::move(passphrase);
  if (base::TrimSpace(baseURL).empty()) baseURL = std::string(kOKXDefaultURL);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  baseURL_ = std::move(baseURL);
  client_ = NewOKXHTTPClient();
  // Up to three reads of a new order, one second apart, within the kMaxReadbackWait budget;
  // submitOrder uses these after an accepted order.
  fillReadback_ = FillReadback{
      .Venue = prefix_, .Attempts = 3, .Pause = base::Second, .Budget = kMaxReadbackWait};
}

// Builds a fresh client value from the current fields on each call, so a change of keys, address
// or demo_ takes effect on the next request. The HTTP client underneath is the shared client_.
RestClient OKXConnectorCore::rest() const {
  return RestClient(RestClient::Options{.apiKey = apiKey_,
                                        .apiSecret = apiSecret_,
                                        .passphrase = passphrase_,
                                        .baseURL = baseURL_,
                                        .demo = demo_,
                                        .variant = product_.variant,
                                        .client = client_});
}

base::Result<std::string> OKXConnectorCore::do_(const base::Context& ctx, std::string_view method,
                                                const std::string& path,
                                                const std::optional<std::string>& body, bool sign,
                                                RestClient::Call call) const {
  return rest().Do(ctx, method, path, body, sign, call);
}

// Brings the spellings of a market to one symbol and cannot fail. The text is first tried as a
// venue id, then turned into a venue id and back; if neither works it is returned trimmed and in
// upper case, so " foo " becomes "FOO".
std::string OKXConnectorCore::CanonicalSymbol(const std::string& symbol) const {
  // The venue's own id of an instrument ("BTC-USD-SWAP") names its market.
  if (std::optional<std::string> named = symbolOf(base::ToUpper(base::TrimSpace(symbol)))) {
    return *named;
  }
  if (base::Result<std::string> id = instIDOf(symbol)) {
    if (std::optional<std::string> named = symbolOf(*id)) return *named;
  }
  return base::ToUpper(base::TrimSpace(symbol));
}

// SupportsTPSL is false because the stop methods below return a fixed error, and hedge support is
// false because toPosition refuses rows held in Long/Short mode. Change these flags together with
// that behaviour.
ConnectorCapabilities OKXConnectorCore::Capabilities() const {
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

// ---- the product's default steps ----

base::Result<std::string> OKXConnectorCore::sizeFor(const OKXInstrument& inst,
                                                    double quantity) const {
  // The default size is a count of contracts as text. It is the reverse of sizeOf, and the two
  // have to agree: submitOrder turns this same text back into base units for its result.
  auto sz = inst.contractsFor(quantity);
  if (!sz) return base::Unexpected(sz.error());
  return sz->text;
}

// The instrument is captured by value, so the returned function stays valid after the caller's
// instrument is gone. With contracts of 0.01, "2" gives 0.02.
okxSizeFn OKXConnectorCore::sizeOf(const OKXInstrument& inst) const {
  return [inst](std::string_view contracts) { return inst.baseFrom(contracts); };
}

// Passes the instrument error on unwrapped, because positions() and listed() look at that error to
// decide what to do with the row.
base::Result<okxSizeFn> OKXConnectorCore::rowSizing(const base::Context& ctx,
                                                    const std::string& instID) const {
  auto inst = instrumentOf(ctx, instID);
  if (!inst) return base::Unexpected(inst.error());
  return sizeOf(*inst);
}

// By default there is nothing to check. PlaceOrder calls this after its local checks and before it
// reads the instrument, so a refusal here costs no instrument read.
base::Result<void> OKXConnectorCore::beforeOrder(const base::Context&) const { return {}; }

// The default is the product's fixed trade mode. The leverage calls use product_.tdMode directly,
// so a different mode returned here would not reach them.
base::Result<std::string> OKXConnectorCore::orderTdMode(const base::Context&) {
  return product_.tdMode;
}

// Reads one order and converts its first row. The raw answer is kept until parsing is done so that
// a failure can quote it, cut short by truncateVenueBody.
base::Result<ExchangeOrderStatus> OKXConnectorCore::orderState(const base::Context& ctx,
                                                               const std::string& instID,
                                                               const std::string& ordID,
                                                               const OKXInstrument& inst) const {
  auto data = orderAnswer(ctx, instID, ordID);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("%s: parse order state: %v (%s)", prefix_,
                                         rows ? std::string("<nil>") : rows.error().Text(),
                                         truncateVenueBody(*data)));
  }
  // The ordId in the row is checked against the one asked for; without this, the fills of some
  // other order could be reported as this order's.
  if (base::Error other = AnswerForAnotherOrder(prefix_, ordID, rows->front().OrdID)) {
    return base::Unexpected(other);
  }
  return stateFrom(rows->front(), instID, inst);
}

// Converts a row that has already been read. When the product does not use venue times, CreatedAt
// is set back to the zero time, the same rule that findByClientID follows. An instrument without a
// symbol leaves the symbol empty and is not an error.
base::Result<ExchangeOrderStatus> OKXConnectorCore::stateFrom(const okxOrderRow& row,
                                                              const std::string& instID,
                                                              const OKXInstrument& inst) const {
  auto st = okxOrderStateFrom(row, sizeOf(inst), symbolOf(instID).value_or(""));
  if (st && !product_.venueTimes) st->CreatedAt = base::Time();
  return st;
}

// Decides which rows positions() looks at; by default, those whose instrument maps to a symbol.
// The rest are passed over without an error, whereas toPosition reports such a row as one.
bool OKXConnectorCore::positionRow(const std::string& instID) const {
  return symbolOf(instID).has_value();
}

// Turns one venue row into a position, with three outcomes: a position, an empty optional for a
// size of zero, or an error. The checks on symbol and position mode come first because they need
// no instrument.
base::Result<std::optional<Position>> OKXConnectorCore::toPosition(const base::Context& ctx,
                                                                   const okxPosition& row) const {
  const std::optional<std::string> symbol = symbolOf(row.InstID);
  if (!symbol) {
    return base::Unexpected(
        base::Errorf("%s: position %q is not %s", prefix_, row.InstID, product_.positionKind));
  }
  // In net mode the direction is the sign of the size. Hedge rows name the side in PosSide
  // instead, so reading them by the sign rule could give the wrong direction.
  if (row.PosSide == "long" || row.PosSide == "short") {
    return base::Unexpected(base::Errorf(
        "%s: %s is held in Long/Short (hedge) mode; this connector supports net mode only", prefix_,
        row.InstID));
  }
  auto size = rowSizing(ctx, row.InstID);
  if (!size) return base::Unexpected(size.error());
  auto pos = okxRat(row.Pos);
  if (!pos) return base::Unexpected(pos.error());
  if (pos->IsZero()) return std::optional<Position>();
  // The sign is taken off before conversion and handed over separately: "-3" contracts of 0.01
  // become a quantity of 0.03 with the negative flag set.
  auto qty = (*size)(okxFormat(pos->Abs(), 12));
  if (!qty) return base::Unexpected(qty.error());
  Position p = okxPositionFrom(row, *symbol, pos->Sign() < 0, *qty);
  if (product_.venueTimes) p.OpenedAt = okxMillis(row.CTime);
  return std::optional<Position>(std::move(p));
}

// ---- account ----

base::Result<void> OKXConnectorCore::Ping(const base::Context& ctx) {
  // This request is not signed, so a good answer shows that the venue can be reached and says
  // nothing about the keys.
  auto r = do_(ctx, "GET", "/api/v5/public/time", std::nullopt, false);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<okxAccountConfig> OKXConnectorCore::accountConfig(const base::Context& ctx) const {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(data.error());
  return okxAccountConfigFrom(*data, prefix_);
}

// Compares the mode without regard to case. The product's own advice is appended directly to the
// message, so hedgeAdvice has to bring its own separator.
base::Result<void> OKXConnectorCore::refuseHedge(const okxAccountConfig& config) const {
  if (base::EqualFold(config.PosMode, "long_short_mode")) {
    return base::Unexpected(
        base::Errorf("%s: the account is in Long/Short (hedge) position mode; this connector "
                     "places net-mode orders only%s",
                     prefix_, product_.hedgeAdvice));
  }
  return {};
}

// Checks the keys with a signed read of the account settings. It does not go through
// accountConfig, because a failed request is wrapped here for every product while a failed parse
// is wrapped for some, as wrapsConfigParse says.
base::Result<void> OKXConnectorCore::ValidateCredentials(const base::Context& ctx) {
  auto data = do_(ctx, "GET", "/api/v5/account/config", std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("validate credentials: %w", data.error()));
  auto cfg = okxAccountConfigFrom(*data, prefix_);
  if (!cfg && product_.wrapsConfigParse) {
    return base::Unexpected(base::Errorf("validate credentials: %w", cfg.error()));
  }
  if (!cfg) return base::Unexpected(cfg.error());
  // This refusal comes before the hedge check, so when both apply its error is the one returned.
  if (auto refused = okxRefuseWithdraw(*cfg, prefix_); !refused) return refused;
  if (product_.refusesHedge) return refuseHedge(*cfg);
  return {};
}

// Asks for the one currency of this product, so funds held in other currencies are not requested.
// The same currency is handed to the parser to find its row.
base::Result<AccountBalance> OKXConnectorCore::GetBalance(const base::Context& ctx) {
  const std::string& ccy = product_.currency;
  auto data = do_(ctx, "GET", "/api/v5/account/balance?ccy=" + net::QueryEscape(ccy), std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get balance: %w", data.error()));
  return okxBalanceFrom(*data, ccy, prefix_);
}

// Made from the balance and the product's constants, with one request. AccountID is the connector
// prefix, the same text for every account of this product, so it cannot tell two accounts apart.
base::Result<AccountInfo> OKXConnectorCore::GetAccountInfo(const base::Context& ctx) {
  auto b = GetBalance(ctx);
  if (!b) return base::Unexpected(b.error());
  return AccountInfo{.AccountID = prefix_,
                     .AccountName = product_.accountName,
                     .BrokerType = prefix_,
                     .Currency = b->Currency,
                     .TotalBalance = b->TotalBalance,
                     .AvailableBalance = b->AvailableBalance,
                     .UnrealizedPnL = b->UnrealizedPnL,
                     .MarginUsed = b->MarginUsed,
                     .PositionMode = "one-way",
                     .MarginMode = product_.tdMode};
}

// ---- positions ----

template <class Row, class Out>
base::Result<std::vector<Out>> OKXConnectorCore::listed(
    const base::Context& ctx, const std::string& path, std::string_view action,
    std::string_view what, std::string_view rowName,
    const std::function<base::Result<std::optional<Out>>(const Row&)>& convert) const {
  // Reads the rows and converts them in the venue's order. An empty optional from convert drops
  // the row quietly. An error ends the whole list unless the product skips unavailable rows and
  // okxSkipUnavailableRow accepts that error; with three rows and a refused second one, the result
  // is the first and third.
  auto rows = getRows<Row>(ctx, path, action, what);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Out> out;
  for (const Row& row : *rows) {
    auto converted = convert(row);
    if (!converted && product_.skipsUnavailableRows &&
        okxSkipUnavailableRow(converted.error(), prefix_, rowName, row.InstID)) {
      continue;
    }
    if (!converted) return base::Unexpected(converted.error());
    if (*converted) out.push_back(std::move(**converted));
  }
  return out;
}

base::Result<std::vector<Position>> OKXConnectorCore::positions(
    const base::Context& ctx,
    const std::function<base::Result<std::optional<Position>>(const okxPosition&)>& convert) const {
  // A product with no instrument type for positions has none to list, so the answer is an empty
  // list without a request.
  if (product_.positionsInstType.empty()) return std::vector<Position>{};
  // A position on an instrument that cannot be read now (not listed, not live) is still held:
  // the list is not whole, and no reader may take that leg for flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  auto out = listed<okxPosition, Position>(
      ctx, "/api/v5/account/positions?instType=" + std::string(product_.positionsInstType),
      "get positions", "positions", "position",
      [&](const okxPosition& row) -> base::Result<std::optional<Position>> {
        if (!positionRow(row.InstID)) return std::optional<Position>();
        auto p = convert(row);
        // Caught here, before listed() sees the error, so skipsUnavailableRows cannot make a held
        // position vanish. Other errors still end the read.
        if (!p && base::Is(p.error(), ErrOKXInstrumentUnavailable)) {
          unread.emplace_back(symbolOf(row.InstID).value_or(""), p.error());
          return std::optional<Position>();
        }
        return p;
      });
  // The positions that could be read travel inside the error, together with the failed rows.
  // Held() depends on this to answer for one symbol even when another symbol's row failed.
  if (out && !unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows(prefix_, std::move(*out), unread));
  }
  return out;
}

base::Result<std::vector<Position>> OKXConnectorCore::GetPositions(const base::Context& ctx) {
  return positions(ctx, [&](const okxPosition& row) { return toPosition(ctx, row); });
}

// Finds the position of one symbol together with the instrument it is held on. An empty optional
// means flat, while an error means the answer is not known, and callers must keep the two apart.
base::Result<std::optional<OKXConnectorCore::okxHeld>> OKXConnectorCore::held(
    const base::Context& ctx, const std::string& symbol) const {
  if (product_.symbolBeforePositions) {
    // For these products an unusable symbol is refused before the account is read; for the others
    // it shows after the read, at the second instIDOf call.
    if (auto id = instIDOf(symbol); !id) return base::Unexpected(id.error());
  }
  // Each position is kept with the instrument its row names, so that one held on another
  // instrument than the symbol's own (an older xperp contract) is acted on there.
  std::vector<std::string> instIDs;
  auto listedAll = positions(ctx, [&](const okxPosition& row) {
    auto p = toPosition(ctx, row);
    // An id is added exactly when a position is kept, so entry i of both lists comes from the same
    // row. The loop below indexes instIDs by that position, so any new filter between the two must
    // keep them in step.
    if (p && *p) instIDs.push_back(row.InstID);
    return p;
  });
  // A row of another symbol that could not be read does not hide this one's.
  auto all = PositionsFor(listedAll, nullptr, symbol);
  if (!all) return base::Unexpected(all.error());
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  // Symbols are compared by the instrument id they map to, not by their text, so different
  // spellings of one market match. The first match is returned.
  for (std::size_t i = 0; i < all->size(); ++i) {
    auto k = instIDOf((*all)[i].Symbol);
    if (k && *k == *id) return okxHeld{(*all)[i], instIDs[i]};
  }
  return std::optional<okxHeld>();
}

// Drops the instrument id that held() found and keeps its rule: an empty optional for flat, an
// error for unknown.
base::Result<std::optional<Position>> OKXConnectorCore::GetPosition(const base::Context& ctx,
                                                                    const std::string& symbol) {
  auto found = held(ctx, symbol);
  if (!found) return base::Unexpected(found.error());
  if (!*found) return std::optional<Position>();
  return std::optional<Position>(std::move((*found)->position));
}

base::Result<OrderResult> OKXConnectorCore::ClosePosition(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          std::optional<double> quantity) {
  return ClosePositionNamed(ctx, symbol, quantity, "");
}

// Reads the held position first, because its side decides the direction of the order and its size
// fills in a missing quantity. The rest is an ordinary PlaceOrder, with the same checks and the
// same readback.
base::Result<OrderResult> OKXConnectorCore::ClosePositionNamed(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> quantity,
                                                               const std::string& client_order_id) {
  auto pos = heldForClose(GetPosition(ctx, symbol), symbol);
  if (!pos) return base::Unexpected(pos.error());
  return PlaceOrder(ctx, okxReduceOrder(*pos, symbol, quantity, client_order_id));
}

// ---- orders ----

base::Result<OrderResult> OKXConnectorCore::PlaceOrder(const base::Context& ctx,
                                                       const OrderRequest& req) {
  // The checks run from cheap to costly: symbol, order kind and shape need no network, and the
  // instrument and trade mode follow. Nothing is sent before submitOrder, and failed reads on the
  // way are marked with BeforeOrderSent so that a caller knows no order exists.
  auto id = instIDOf(req.Symbol);
  if (!id) return base::Unexpected(id.error());
  if (req.IsOptions()) {
    return base::Unexpected(
        base::Errorf("%s: options orders are not supported on %s", prefix_, product_.optionsWhere));
  }
  // A side or type other than the ones named is refused, not guessed: a wrong order is worse
  // than none.
  auto shape = okxShapeOf(req, prefix_);
  if (!shape) return base::Unexpected(shape.error());
  if (auto checked = beforeOrder(ctx); !checked) return base::Unexpected(checked.error());
  auto inst = instrumentOf(ctx, *id);
  if (!inst) return base::Unexpected(BeforeOrderSent(inst.error()));
  auto sz = sizeFor(*inst, req.Quantity);
  if (!sz) return base::Unexpected(sz.error());
  auto td = orderTdMode(ctx);
  if (!td) return base::Unexpected(BeforeOrderSent(td.error()));
  std::optional<std::string> px;
  if (shape->limit) {
    // Written as a negated comparison so that NaN is refused along with zero and negative prices.
    if (!req.Price || !(*req.Price > 0)) {
      return base::Unexpected(base::Errorf("%s: a limit order needs a price", prefix_));
    }
    // The side goes along with the tick size because putting a price on the venue's grid depends
    // on whether the order buys or sells. The result is text, ready for the body.
    auto onTick =
        okxTickPrice(product_.rulePrefix, inst->InstID, inst->TickSz, *req.Price, shape->side);
    if (!onTick) return base::Unexpected(onTick.error());
    px = std::move(*onTick);
  }
  // A cash account has nothing to reduce; the venue refuses the flag there.
  const std::string body =
      okxOrderBody(req, inst->InstID, px, req.ReduceOnly && product_.tdMode != "cash", shape->side,
                   *sz, *td, product_.marketSizeInBase && !px);
  return submitOrder(ctx, req, body, *sz, *inst);
}

// Sends a finished body and reports what became of it. The size text must be the one inside the
// body, because the result's quantity is computed from it and not from req.Quantity: "2" contracts
// of 0.01 are reported as 0.02 even if the request asked for slightly more.
base::Result<OrderResult> OKXConnectorCore::submitOrder(const base::Context& ctx,
                                                        const OrderRequest& req,
                                                        const std::string& body,
                                                        const std::string& sz,
                                                        const OKXInstrument& inst) {
  // Sent once: a lost answer may still have placed the order, so it is never resent.
  auto data = do_(ctx, "POST", "/api/v5/trade/order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("place order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());

  // From here on the venue has accepted the order. A size that cannot be converted is therefore
  // logged and left at 0, since an error could make the caller think that nothing was placed.
  double qty = 0;
  if (auto q = sizeOf(inst)(sz)) {
    qty = *q;
  } else {
    base::Logf("[%s] order %s placed but its size %q could not be converted to %s: %v", prefix_,
               ack->OrdID, sz, product_.sizeUnit, q.error());
  }
  // The status starts as pending; the readback below works on this same result through its
  // pointer.
  OrderResult res{.OrderID = ack->OrdID,
                  .ExchangeOrderID = ack->OrdID,
                  .Symbol = okxResultSymbol(req.Symbol),
                  .Side = req.Side,
                  .Type = req.Type,
                  .Quantity = qty,
                  .Status = std::string(kStatusPending),
                  .CreatedAt = timeutil::Now()};
  // The instrument is captured by value but the connector by pointer, so this lookup must not be
  // kept beyond the life of the connector.
  OrderStatusLookup lookup =
      [this, inst](const base::Context& c,
                   const std::string& ordID) -> base::Result<std::optional<ExchangeOrderStatus>> {
    auto st = orderState(c, inst.InstID, ordID, inst);
    if (!st) return base::Unexpected(st.error());
    return std::optional<ExchangeOrderStatus>(std::move(*st));
  };
  // Named in a state the venue does not document: read back, never sent again.
  if (base::Error unknown = ApplyFillReadback(ctx, fillReadback_, &res, lookup, clock())) {
    return base::Unexpected(base::Errorf("place order: %w", unknown));
  }
  return res;
}

// Returns the raw answer text, so orderState can both parse it and quote it on failure. The venue
// needs the instrument as well as the order id, and both are escaped for the query.
base::Result<std::string> OKXConnectorCore::orderAnswer(const base::Context& ctx,
                                                        const std::string& instID,
                                                        const std::string& ordID) const {
  return do_(ctx, "GET",
             "/api/v5/trade/order?instId=" + net::QueryEscape(instID) +
                 "&ordId=" + net::QueryEscape(ordID),
             std::nullopt);
}

// Refused without a request, since an order id alone does not name an order at OKX;
// GetOrderStatusForSymbol carries the missing part.
base::Result<ExchangeOrderStatus> OKXConnectorCore::GetOrderStatus(const base::Context&,
                                                                   const std::string&) {
  return base::Unexpected(needsInstrument(prefix_, "GetOrderStatus", product_.readsOrder));
}

// The instrument is read before the order, because the filled size in the answer cannot be
// converted to base units without it.
base::Result<ExchangeOrderStatus> OKXConnectorCore::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrumentOf(ctx, *id);
  if (!inst) return base::Unexpected(inst.error());
  return orderState(ctx, inst->InstID, order_id, *inst);
}

// Clears CreatedAt under the same rule as stateFrom, so an order looks alike whichever way it was
// found. A missing order is an empty optional, and only a found one is touched.
base::Result<std::optional<ExchangeOrderStatus>> OKXConnectorCore::findByClientID(
    const base::Context& ctx, const std::string& instID, const std::string& client_order_id,
    const okxSizeFn& size) const {
  auto found =
      okxFindByClientID(ctx, rest(), instID, client_order_id, size, symbolOf(instID).value_or(""));
  if (found && *found && !product_.venueTimes) (*found)->CreatedAt = base::Time();
  return found;
}

// Useful when the answer to a placed order was lost and its venue id is unknown: submitOrder does
// not resend, so the client id is what can still lead to the order. The sizing is read first, and
// its failure ends the search before the lookup.
base::Result<std::optional<ExchangeOrderStatus>> OKXConnectorCore::FindOrderByClientID(
    const base::Context& ctx, const std::string& symbol, const std::string& client_order_id) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  auto size = rowSizing(ctx, *id);
  if (!size) return base::Unexpected(size.error());
  return findByClientID(ctx, *id, client_order_id, *size);
}

// Needs the instrument for the same reason as GetOrderStatus, and is likewise refused without a
// request.
base::Result<void> OKXConnectorCore::CancelOrder(const base::Context&, const std::string&) {
  return base::Unexpected(needsInstrument(prefix_, "CancelOrder", "cancels"));
}

// Needs only the instrument id and does not read the instrument, so an order can still be
// cancelled while the instrument's details are unavailable.
base::Result<void> OKXConnectorCore::CancelOrderForSymbol(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          const std::string& order_id) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  return cancel(ctx, *id, order_id);
}

// Goes out as an order call, like a placement. Success means that the venue accepted the request
// to cancel; the order may still fill before the cancel takes effect, so its final state has to be
// read separately.
base::Result<void> OKXConnectorCore::cancel(const base::Context& ctx, const std::string& instID,
                                            const std::string& ordID) const {
  const std::string body = okxStringObject({{"instId", instID}, {"ordId", ordID}});
  auto data = do_(ctx, "POST", "/api/v5/trade/cancel-order", body, true, RestClient::Call::kOrder);
  if (!data) return base::Unexpected(base::Errorf("cancel order: %w", data.error()));
  auto ack = okxAcceptedAck(*data);
  if (!ack) return base::Unexpected(ack.error());
  return {};
}

base::Result<std::vector<Order>> OKXConnectorCore::GetOpenOrders(const base::Context& ctx) {
  // Orders on instruments without a symbol are left out. Unlike positions(), this does not collect
  // unread rows: a sizing error goes straight to listed(), which skips the row or fails the list
  // as the product is set up.
  return listed<okxOpenOrderRow, Order>(
      ctx, "/api/v5/trade/orders-pending?instType=" + std::string(product_.ordersInstType),
      "get open orders", "open orders", "open order",
      [&](const okxOpenOrderRow& r) -> base::Result<std::optional<Order>> {
        auto sym = symbolOf(r.InstID);
        if (!sym) return std::optional<Order>();
        auto size = rowSizing(ctx, r.InstID);
        if (!size) return base::Unexpected(size.error());
        auto o = okxOpenOrderFrom(r, *size, *sym);
        if (!o) return base::Unexpected(o.error());
        return std::optional<Order>(std::move(*o));
      });
}

// The three stop methods give one fixed error and send nothing, so a caller cannot take a stop for
// placed.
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

// ---- leverage ----

base::Result<double> OKXConnectorCore::GetLeverage(const base::Context& ctx,
                                                   const std::string& symbol) {
  // Leverage is kept per instrument, so the symbol is resolved to its venue id first, here and in
  // SetLeverage.
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  return leverageOf(ctx, *id);
}

base::Result<void> OKXConnectorCore::SetLeverage(const base::Context& ctx,
                                                 const std::string& symbol, double leverage) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  return setLeverageOf(ctx, *id, leverage);
}

// The margin mode is part of the question, because OKX keeps leverage separately for each mode. It
// has to be the mode that setLeverageOf writes, or a read after a write would show another
// setting.
base::Result<double> OKXConnectorCore::leverageOf(const base::Context& ctx,
                                                  const std::string& instID) const {
  auto data = do_(ctx, "GET",
                  "/api/v5/account/leverage-info?instId=" + net::QueryEscape(instID) +
                      "&mgnMode=" + product_.tdMode,
                  std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("get leverage: %w", data.error()));
  return okxLeverageFrom(*data, prefix_);
}

base::Result<void> OKXConnectorCore::setLeverageOf(const base::Context& ctx,
                                                   const std::string& instID,
                                                   double leverage) const {
  // The currency is passed for products that must name it, and is otherwise empty. A body that
  // cannot be built ends the call before anything is sent.
  auto body = okxLeverageBody(instID, leverage, product_.tdMode, prefix_,
                              product_.leverageNamesCurrency ? product_.currency : "");
  if (!body) return base::Unexpected(body.error());
  auto data = do_(ctx, "POST", "/api/v5/account/set-leverage", *body);
  if (!data) return base::Unexpected(base::Errorf("set leverage: %w", data.error()));
  return {};
}

// ---- order book ----

base::Result<liquidity::FetchedBook> OKXConnectorCore::instrumentBook(
    const base::Context& ctx, const std::string& symbol) const {
  // The instrument gives both the id to ask for and the contract size for the levels, so it is
  // read before the book.
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  auto inst = instrumentOf(ctx, *id);
  if (!inst) {
    // The word "instrument" marks a failure ahead of the book request. Errors of fetchOKXBook
    // already begin with the prefix and are returned as they are.
    return base::Unexpected(base::Errorf("%s orderbook instrument: %w", prefix_, inst.error()));
  }
  // Uses client_ directly and not rest(), so no keys are involved; init must have set client_ by
  // now.
  return fetchOKXBook(ctx, *client_, baseURL_, prefix_, inst->InstID, sizeOf(*inst));
}

}  // namespace zelvor::broker::okx
