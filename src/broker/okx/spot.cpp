/*
 * Fits the shared OKX connector core to spot pairs, traded with cash or on cross margin. A symbol
 * such as BTCUSDT becomes the venue's BTC-USDT in instIDOf, and sizes are base coin amounts, cut
 * down to the lot before they are sent. The margin setting decides much of the rest: a margin
 * connection can have positions and leverage, while a cash one only holds coins and must be told
 * how much to sell. The account's order mode is read once and kept under tdMu_, and the instrument
 * cache is shared through spotCache. A public connector is built without credentials and accepts
 * several quote currencies.
 */
#include "broker/okx/spot.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/okx/book.h"
#include "broker/rounding.h"
#include "broker/venue_transport.h"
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
// Caps what LeverageOptions lists, even for a pair on which the venue allows more.
constexpr int kMaxOfferedLeverage = 10;

// The reset function is named as a template argument here and itself reaches the cache through
// this accessor, so the two belong together and must keep matching.
OKXInstrumentCache& spotCache() {
  return okxProcessCache<OKXInstrumentCache, resetOKXSpotInstrumentCache>();
}

// The account settings that orderTdMode decides on for a cash connection.
struct okxSpotAccountRow {
  std::string AcctLv;
  bool EnableSpotBorrow = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("acctLv", &okxSpotAccountRow::AcctLv),
                      json::Field("enableSpotBorrow", &okxSpotAccountRow::EnableSpotBorrow));
};

// One coin of a balance answer. baseHolding turns AvailBal into the free part and FrozenBal into
// the locked part.
struct okxSpotBalanceDetail {
  std::string Ccy, AvailBal, FrozenBal;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ccy", &okxSpotBalanceDetail::Ccy),
                      json::Field("availBal", &okxSpotBalanceDetail::AvailBal),
                      json::Field("frozenBal", &okxSpotBalanceDetail::FrozenBal));
};

struct okxSpotBalanceRow {
  std::vector<okxSpotBalanceDetail> Details;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("details", &okxSpotBalanceRow::Details));
};

// Read from two different answers: in leverage-info Lever is the leverage set for the pair, in the
// instrument list it is the highest one the pair allows.
struct okxSpotLeverRow {
  std::string InstID, Lever;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("instId", &okxSpotLeverRow::InstID),
                      json::Field("lever", &okxSpotLeverRow::Lever));
};

// A spot size is already in the base coin.
base::Result<double> spotBase(std::string_view sz) { return parseFloat(sz); }

}  // namespace

// Splits the compact symbol by its tail: BTCUSDT with quote USDT keeps the first 7 - 4 = 3
// characters and gives BTC-USDT. The symbol must be longer than the quote, so "USDT" alone is
// refused instead of giving an id with an empty base.
base::Result<std::string> okxSpotInstID(std::string_view symbol, std::string_view quote) {
  const std::string s = okxCompactSymbol(symbol);
  if (s.size() > quote.size() && s.ends_with(quote)) {
    return s.substr(0, s.size() - quote.size()) + "-" + std::string(quote);
  }
  return base::Unexpected(
      base::Errorf("okx_spot: %q is not a %s-quoted pair (only <BASE>%s is supported on this "
                   "connection)",
                   symbol, quote, quote));
}

// The way back from okxSpotInstID, and the filter for ids that are not of this quote. BTC-USDT
// gives BTCUSDT; BTC-USDT-SWAP does not end in the quote, "-USDT" has no base and A-B-USDT has a
// dash left in it, so those three give nullopt.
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
  // A step of zero or less has no multiples to round down to, so such a listing is refused before
  // FloorToStep sees it.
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
  // The minimum is compared with the floored size, because that is what would be sent: with lot
  // 0.1 and minimum 0.25, a base of 0.29 floors to 0.2 and is refused although it was above the
  // minimum itself.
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
  return OKXConnectorCore::DemoOption<OKXSpotConnector>(demo);
}

OKXSpotOption WithOKXSpotHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXConnectorCore::HTTPClientOption<OKXSpotConnector>(std::move(client));
}

// The text is held by the option and cleaned only when the option is applied. " usdc " becomes
// USDC, and a blank one keeps the constructor's USDT.
OKXSpotOption WithOKXSpotQuoteCurrency(std::string quote) {
  return [quote = std::move(quote)](OKXSpotConnector& c) {
    std::string q = base::ToUpper(base::TrimSpace(quote));
    if (!q.empty()) c.product_.currency = std::move(q);
  };
}

OKXSpotOption withOKXSpotClock(const ReadbackClock* clock) {
  return OKXConnectorCore::ClockOption<OKXSpotConnector>(clock);
}

// marginEnabled picks the order mode and the position type together, cross with MARGIN or cash
// with none, so the two cannot disagree. USDT is only the starting currency, which the quote
// option may replace. maxLeverage is stored as given, and the methods that report it make sure
// that at least 1 comes out.
OKXSpotConnector::OKXSpotConnector(bool marginEnabled, double maxLeverage, bool publicOnly)
    : OKXConnectorCore(OKXProduct{.variant = RestClient::Variant::kSpot,
                                  .tdMode = marginEnabled ? "cross" : "cash",
                                  .currency = "USDT",
                                  .accountName = "OKX Spot & Margin",
                                  .ordersInstType = "SPOT",
                                  // A cash account holds coins and no positions.
                                  .positionsInstType = marginEnabled ? "MARGIN" : "",
                                  .rulePrefix = kSpotPrefix,
                                  .marketSizeInBase = true,
                                  .venueTimes = true,
                                  .refusesHedge = false,
                                  .leverageNamesCurrency = true}),
      maxLeverage_(maxLeverage),
      publicOnly_(publicOnly) {}

// Does no check of the credentials. NewOKXSpotConnector, which differs only in its capital N,
// checks them first and then calls this one.
std::shared_ptr<OKXSpotConnector> newOKXSpotConnector(std::string apiKey, std::string apiSecret,
                                                      std::string passphrase, std::string baseURL,
                                                      bool marginEnabled, double maxLeverage,
                                                      const std::vector<OKXSpotOption>& options) {
  return OKXConnectorCore::Built<OKXSpotConnector>(std::move(apiKey), std::move(apiSecret),
                                                   std::move(passphrase), std::move(baseURL),
                                                   options, marginEnabled, maxLeverage, false);
}

base::Result<std::shared_ptr<OKXSpotConnector>> NewOKXSpotConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    bool marginEnabled, double maxLeverage, const std::vector<OKXSpotOption>& options) {
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, kSpotPrefix); !ok) {
    return base::Unexpected(ok.error());
  }
  return newOKXSpotConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                             std::move(baseURL), marginEnabled, maxLeverage, options);
}

// Empty credentials, cash mode and a maximum leverage of 0, which GetLeverage reports as 1. The
// final true is what lets instIDOf accept more quotes than the connection's own.
std::shared_ptr<OKXSpotConnector> NewOKXSpotPublicConnector(
    std::string baseURL, const std::vector<OKXSpotOption>& options) {
  return OKXConnectorCore::Built<OKXSpotConnector>("", "", "", std::move(baseURL), options, false,
                                                   0.0, true);
}

base::Result<ConnectorPtr> CreateOKXSpotConnector(const ConnectorFactory& factory,
                                                  const ConnectionConfig& cfg) {
  std::vector<OKXSpotOption> extra;
  // An empty quote adds no option, so the connector keeps its default currency.
  if (!cfg.QuoteCurrency.empty()) extra.push_back(WithOKXSpotQuoteCurrency(cfg.QuoteCurrency));
  // The lambda adds the two settings the common creation code does not pass to it, margin and
  // maximum leverage. It holds cfg by reference, so it must not be kept beyond this call.
  return okxCreateConnector(factory, cfg, WithOKXSpotHTTPClient, WithOKXSpotDemo, std::move(extra),
                            [&](std::string key, std::string secret, std::string passphrase,
                                std::string baseURL, const std::vector<OKXSpotOption>& options) {
                              return NewOKXSpotConnector(
                                  std::move(key), std::move(secret), std::move(passphrase),
                                  std::move(baseURL), cfg.MarginEnabled, cfg.MaxLeverage, options);
                            });
}

ConnectorCapabilities OKXSpotConnector::Capabilities() const {
  ConnectorCapabilities c = OKXConnectorCore::Capabilities();
  c.SupportsLeverage = margin();
  return c;
}

// ---- symbols, instruments, sizes ----

base::Result<std::string> OKXSpotConnector::instIDOf(std::string_view symbol) const {
  // Without an account there is no single quote to insist on, so the quote is read off the symbol:
  // BTCUSDC gives BTC-USDC even though the connection's currency is USDT. When none of the listed
  // quotes fits, the connection's own is tried below, and the error names that one.
  if (publicOnly_) {
    const std::string s = okxCompactSymbol(symbol);
    for (std::string_view q : kPublicQuotes) {
      if (s.size() > q.size() && s.ends_with(q)) return okxSpotInstID(symbol, q);
    }
  }
  return okxSpotInstID(symbol, product().currency);
}

// Knows only the connection's own quote, so on a USDT connection the id BTC-EUR has no symbol,
// also on a public connector whose instIDOf would accept BTCEUR.
std::optional<std::string> OKXSpotConnector::symbolOf(std::string_view id) const {
  return okxSpotPlatformSymbol(id, product().currency);
}

base::Result<OKXInstrument> OKXSpotConnector::instrumentOf(const base::Context& ctx,
                                                           const std::string& id) const {
  // Spot pairs carry no contract type; the listing's empty one is the one taken.
  return lookupOKXInstrument(ctx, rest(), id, spotCache(),
                             {.prefix = kSpotPrefix,
                              .instType = "SPOT",
                              .ctType = "",
                              .onlyWhat = "only spot pairs are supported on this connector"});
}

base::Result<std::string> OKXSpotConnector::sizeFor(const OKXInstrument& inst, double base) const {
  return okxSpotSizeFor(inst, base);
}

// The instrument is ignored, because a spot size needs no contract value to multiply by.
okxSizeFn OKXSpotConnector::sizeOf(const OKXInstrument&) const { return spotBase; }

// Makes no request for the same reason, so unlike a lookup it cannot fail.
base::Result<okxSizeFn> OKXSpotConnector::rowSizing(const base::Context&,
                                                    const std::string&) const {
  return okxSizeFn(spotBase);
}

// Finds the trade mode an order must carry. A margin connection uses its fixed one; a cash
// connection depends on how the account is set up and asks the venue, then keeps the answer.
// Failures and refusals store nothing, so the next order asks again, and a user who has changed
// the setting on OKX need not restart.
base::Result<std::string> OKXSpotConnector::orderTdMode(const base::Context& ctx) {
  if (margin()) return product().tdMode;
  // The lock is held during the request too. Two first orders at the same moment therefore lead to
  // one read: the second waits and finds the mode filled in, or asks for itself if the first one
  // failed.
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
  // On these account levels a cash order is refused, so cross is the mode that works, but only
  // with borrowing off: a cross order could otherwise borrow what the wallet lacks, on a
  // connection meant to spend only what it holds.
  if (row.AcctLv == "3" || row.AcctLv == "4") {
    if (row.EnableSpotBorrow) {
      return base::Unexpected(base::NewError(
          "okx_spot: this account is multi-currency/portfolio margin with spot borrowing "
          "ENABLED, which refuses a cash order and would let a cross order auto-borrow; switch "
          "this connection to margin mode or turn spot borrowing off on OKX"));
    }
    mode = "cross";
  }
  // Reached only once the mode is settled, so a non-empty acctTdMode_ is one that orders may use.
  acctTdMode_ = mode;
  return mode;
}

// ---- orders ----

base::Result<ExchangeOrderStatus> OKXSpotConnector::stateFrom(const okxOrderRow& row,
                                                              const std::string& id,
                                                              const OKXInstrument& inst) const {
  auto st = OKXConnectorCore::stateFrom(row, id, inst);
  if (!st) return st;
  // Normalised first, because the fee test below compares the side exactly. Any text other than
  // "sell", in whatever case, counts as a buy.
  st->Side = base::EqualFold(st->Side, "sell") ? "sell" : "buy";
  st->Type = base::ToLower(st->Type);
  // A buy's fee is charged (negative) in the coin it bought, BTC of BTC-USDT: that much never
  // reached the account.
  if (st->Side == "buy" && base::EqualFold(row.FeeCcy, id.substr(0, id.find('-')))) {
    // A fee of -0.001 BTC on a BTC-USDT buy sets BaseFee to 0.001. A rebate is positive and leaves
    // BaseFee alone, as does a fee taken in another coin such as USDT.
    const base::Rat fee = ExactNumber(row.Fee);
    if (fee.Sign() < 0) st->BaseFee = fee.Neg().ToDouble();
  }
  return st;
}

base::Result<ExchangeOrderStatus> OKXSpotConnector::GetOrderStatusForSymbol(
    const base::Context& ctx, const std::string& symbol, const std::string& order_id) {
  return OKXConnectorCore::GetOrderStatusForSymbol(ctx, symbol, order_id);
}

// ---- balances and positions ----

base::Result<AccountInfo> OKXSpotConnector::GetAccountInfo(const base::Context& ctx) {
  auto info = OKXConnectorCore::GetAccountInfo(ctx);
  // Both figures come from the connection's setting and not from the venue. A margin connection
  // with no maximum set, or one below 1, reports 1, and so does a cash one; a failed read is
  // passed on unchanged.
  if (info) info->Leverage = info->MaxLeverage = margin() ? std::max(maxLeverage_, 1.0) : 1.0;
  return info;
}

// Reads the wallet for the base coin of a pair, BTC for BTCUSDT. BaseBalance and CoinHolding both
// build on it and differ only in which part of the result they return.
base::Result<CoinBalance> OKXSpotConnector::baseHolding(const base::Context& ctx,
                                                        const std::string& symbol) {
  auto id = instIDOf(symbol);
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
  // A coin the answer does not list leaves this at its defaults and is still a success, so holding
  // none stays distinct from a read that failed.
  CoinBalance held;
  for (const auto& row : *rows) {
    for (const auto& d : row.Details) {
      if (d.Ccy == ccy) held = {.Free = parseFloat(d.AvailBal), .Locked = parseFloat(d.FrozenBal)};
    }
  }
  return held;
}

// Only the free part, which is what a sale can use now; sellWithFeeDustRetry relies on that when
// it sizes its second order.
base::Result<double> OKXSpotConnector::BaseBalance(const base::Context& ctx,
                                                   const std::string& symbol) {
  auto held = baseHolding(ctx, symbol);
  if (!held) return base::Unexpected(held.error());
  return held->Free;
}

// Takes Held() of the same reading, where BaseBalance takes Free alone.
base::Result<double> OKXSpotConnector::CoinHolding(const base::Context& ctx,
                                                   const std::string& symbol) {
  auto held = baseHolding(ctx, symbol);
  if (!held) return base::Unexpected(held.error());
  return held->Held();
}

bool OKXSpotConnector::SeesOpenPosition(const std::string&) const {
  // Not on margin either: a holding bought there without borrowing is a coin balance that no
  // margin position shows, so a close is sized from the app's own record of what it bought.
  return false;
}

base::Result<std::optional<Position>> OKXSpotConnector::toPosition(const base::Context&,
                                                                   const okxPosition& row) const {
  // A margin position is in the base coin, in net mode whatever the row's side says.
  auto pos = okxRat(row.Pos);
  if (!pos) return base::Unexpected(pos.error());
  // A row of size zero means there is no position, which is a success with nothing in it and not
  // an error.
  if (pos->IsZero()) return std::optional<Position>();
  // The sign of Pos is the direction: "-0.5" becomes a short of 0.5 and "0.5" a long of 0.5. The
  // row must belong to a pair in this connection's quote, as the result of symbolOf is
  // dereferenced here.
  return std::optional<Position>(
      okxPositionFrom(row, *symbolOf(row.InstID), pos->Sign() < 0, pos->Abs().ToDouble()));
}

// ---- closing ----

base::Result<OrderResult> OKXSpotConnector::ClosePositionNamed(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> qty,
                                                               const std::string& client_order_id) {
  // On margin an open position comes first and is closed by a reducing order. Only when there is
  // none does the close fall through to selling coins, as on a cash connection.
  if (margin()) {
    auto pos = GetPosition(ctx, symbol);
    // The lookup failed before any order went out, and the error is marked that way so the caller
    // need not wonder whether something was sold.
    if (!pos) return base::Unexpected(BeforeOrderSent(pos.error()));
    if (*pos) return PlaceOrder(ctx, okxReduceOrder(**pos, symbol, qty, client_order_id));
  }
  // A holding of coins, on cash or on margin without a position: the free balance may hold
  // coins this app never bought, so at most the quantity the caller recorded is sold, never the
  // whole balance.
  if (qty && *qty > 0) return sellWithFeeDustRetry(ctx, symbol, *qty, client_order_id);
  // Both refusals sell nothing. They differ in text because a cash connection has no position to
  // read at all, while the margin one looked for it and found none.
  if (!margin()) {
    return base::Unexpected(base::Errorf(
        "okx_spot cannot close %s on a cash connection without an explicit quantity: the venue "
        "reports no position for a spot holding, so the size must come from the caller's own "
        "record",
        symbol));
  }
  return base::Unexpected(base::Errorf(
      "okx_spot found no margin position for %s and was given no quantity: the free balance may "
      "hold coins this app never bought, so nothing was sold -- the size must come from the "
      "caller's own record",
      symbol));
}

// Sells the recorded quantity and, if the venue refuses it for balance, at most once more with
// what the wallet holds. A buy of 1 coin with a 0.001 fee taken in that coin leaves 0.999: selling
// 1 is refused, the shortfall of 0.1% is within the 2% allowed, and 0.999 is sold.
base::Result<OrderResult> OKXSpotConnector::sellWithFeeDustRetry(
    const base::Context& ctx, const std::string& symbol, double qty,
    const std::string& client_order_id) {
  OrderRequest req;
  req.Symbol = symbol;
  req.Side = "sell";
  req.Type = "market";
  req.Quantity = qty;
  // A sale refused for balance leaves no order under the id: the retry takes it over.
  req.ClientOrderID = client_order_id;
  auto first = PlaceOrder(ctx, req);
  // Only a clear refusal for balance is sold around; an order whose fate is open is never
  // followed by another.
  if (first || !(qty > 0) || !base::Contains(first.error().Text(), kInsufficientBalance) ||
      base::Is(first.error(), net::ErrOutcomeUnknown)) {
    return first;
  }
  auto free = BaseBalance(ctx, symbol);
  // The first refusal is returned, not the balance error, if the wallet cannot be read. It also
  // stands if the wallet is empty or holds enough after all, or if too much is missing: 0.95 left
  // of 1 is a 5% gap, more than fees explain. The negated comparisons also turn away a NaN.
  if (!free || !(*free > 0) || !(*free < qty) || (qty - *free) / qty > kFeeDustShare) return first;
  base::Logf(
      "[OKX_SPOT] close of %s refused for balance; the wallet holds %.8f of the %.8f asked (fee "
      "taken in the base coin) -- selling what is there",
      symbol, *free, qty);
  req.Quantity = *free;
  // The outcome of the second order is final, whether it is filled or refused; there is no further
  // attempt.
  return PlaceOrder(ctx, req);
}

// ---- leverage ----

base::Result<double> OKXSpotConnector::GetLeverage(const base::Context&, const std::string&) {
  return margin() && maxLeverage_ > 1 ? maxLeverage_ : 1.0;
}

base::Result<void> OKXSpotConnector::SetLeverage(const base::Context& ctx,
                                                 const std::string& symbol, double leverage) {
  // A cash connection has no leverage to set.
  if (!margin()) return {};
  return OKXConnectorCore::SetLeverage(ctx, symbol, leverage);
}

// Reads the leverage the venue has set for the pair, which can differ from the configured maximum
// that GetLeverage returns.
base::Result<double> OKXSpotConnector::LeverageInfo(const base::Context& ctx,
                                                    const std::string& symbol) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data = do_(ctx, "GET",
                  "/api/v5/account/leverage-info?instId=" + net::QueryEscape(*id) +
                      "&mgnMode=" + product().tdMode,
                  std::nullopt);
  if (!data) return base::Unexpected(base::Errorf("leverage-info: %w", data.error()));
  auto rows = json::Unmarshal<std::vector<okxSpotLeverRow>>(*data);
  // An empty list is a failure here, since there is no leverage to report, whereas LeverageOptions
  // takes one to mean that nothing is on offer.
  if (!rows || rows->empty()) {
    return base::Unexpected(base::Errorf("okx_spot: parse leverage-info: %v (%s)",
                                         rows ? std::string("<nil>") : rows.error().Text(), *data));
  }
  return parseFloat(rows->front().Lever);
}

// Lists the whole-number leverages above 1 to offer for a pair, from the venue's public instrument
// list. An empty result is a valid answer, meaning the pair cannot be leveraged.
base::Result<std::vector<double>> OKXSpotConnector::LeverageOptions(const base::Context& ctx,
                                                                    const std::string& symbol) {
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  auto data =
      do_(ctx, "GET", "/api/v5/public/instruments?instType=SPOT&instId=" + net::QueryEscape(*id),
          std::nullopt, false);
  if (!data) return base::Unexpected(data.error());
  auto rows = json::Unmarshal<std::vector<okxSpotLeverRow>>(*data);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<double> out;
  // The row must be the pair asked for; the limit of another instrument would offer leverages this
  // one may not allow.
  if (rows->empty() || rows->front().InstID != *id) return out;
  const double lever = parseFloat(rows->front().Lever);
  // Written as a negation so that a NaN ends here as well, along with pairs whose limit is 1 or
  // less.
  if (!(lever > 1)) return out;
  // A limit of 5 gives 2, 3, 4, 5; a limit of 20 is capped and gives 2 to 10; 3.5 floors to 3 and
  // gives 2 and 3. Leverage 1 is left out, being the same as no leverage.
  const double ceiling = std::floor(std::min(lever, double(kMaxOfferedLeverage)));
  for (int l = 2; l <= ceiling; ++l) out.push_back(l);
  return out;
}

// ---- order book ----

base::Result<liquidity::FetchedBook> OKXSpotConnector::FetchBook(const base::Context& ctx,
                                                                 const std::string& symbol) {
  // A spot book's sizes are coins already: no instrument is read for it.
  auto id = instIDOf(symbol);
  if (!id) return base::Unexpected(id.error());
  // The id comes from instIDOf, so a public connector can fetch books in each of its accepted
  // quotes, such as ETH-EUR for ETHEUR.
  return fetchOKXBook(ctx, *client_, baseURL_, kSpotPrefix, *id,
                      [](std::string_view sz) { return base::ParseFloat(sz); });
}

}  // namespace zelvor::broker::okx
