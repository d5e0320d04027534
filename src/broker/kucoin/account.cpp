// Construction, the factory's rule, and the read side of the KuCoin futures connector: account,
// positions with our resting levels, modes, leverage, stop-order listing and the ticker.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/factory.h"
#include "broker/kucoin/internal.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "observability/observability.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {

namespace {

namespace json = base::json;

// Trims whitespace before TrimBaseURL runs, so a base URL of only blanks is judged on its trimmed
// form when newKuCoinConnector picks the default.
std::string trimURL(std::string_view raw) { return TrimBaseURL(std::string(base::TrimSpace(raw))); }

// Folds the rows' modes: the one mode they all share, else "unknown".
template <class ModeOf>
std::string foldModes(const std::vector<KuCoinPositionRow>& rows, ModeOf modeOf) {
  // An empty string here means that no row has named a mode yet. Rows giving "cross", "", "cross"
  // fold to "cross"; "cross" then "isolated" gives "unknown", as does an empty list.
  std::string mode;
  for (const KuCoinPositionRow& row : rows) {
    const std::string m = modeOf(row);
    // A row that reports no mode casts no vote, so it neither sets the result nor counts as a
    // disagreement.
    if (m.empty()) continue;
    if (mode.empty()) {
      mode = m;
    } else if (mode != m) {
      return "unknown";
    }
  }
  return mode.empty() ? "unknown" : mode;
}

}  // namespace

// ---- construction ----

base::Result<void> KuCoinRefuseTestnet(bool testnet) {
  // The connector has no testnet variant, so the flag is answered with the fixed error
  // ErrKuCoinNoTestnet. CreateKuCoinConnector calls this before anything else.
  if (testnet) return base::Unexpected(ErrKuCoinNoTestnet);
  return {};
}

// The returned option owns a shared reference to the client and writes straight into the
// connector's options. A null client leaves the connector's existing one in place; any other is
// installed only through RefusingRedirects.
KuCoinOption WithKuCoinHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](KuCoinConnector& c) {
    if (client) c.o_.client = RefusingRedirects(client);
  };
}

// Public entry: rejects blank credentials, then hands over to newKuCoinConnector, which does the
// URL rules and the building but does not look at the credentials itself.
base::Result<std::shared_ptr<KuCoinConnector>> NewKuCoinConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<KuCoinOption>& options) {
  // Trimming is for the test only. A key with surrounding spaces passes and is forwarded exactly
  // as given.
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("KuCoin needs an API key and an API secret"));
  }
  if (base::TrimSpace(passphrase).empty()) {
    return base::Unexpected(base::NewError(
        "KuCoin needs the API passphrase as a third credential: KuCoin calls this the API "
        "passphrase set when the key was created; it is not your login password"));
  }
  return newKuCoinConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                            std::move(baseURL), options);
}

// Builds the connector in a fixed order: settle the base URL, refuse a sandbox one, construct,
// then apply the options.
base::Result<std::shared_ptr<KuCoinConnector>> newKuCoinConnector(
    std::string apiKey, std::string apiSecret, std::string passphrase, std::string baseURL,
    const std::vector<KuCoinOption>& options) {
  std::string url = trimURL(baseURL);
  if (url.empty()) url = kKuCoinFuturesURL;
  // The search runs on a lower-cased copy, so "SandBox" is caught too, while the URL that is kept
  // and quoted in the error retains its own case.
  if (base::ToLower(url).find("sandbox") != std::string::npos) {
    return base::Unexpected(base::Errorf("%w (refused base URL %s)", ErrKuCoinNoTestnet, url));
  }
  auto c = std::make_shared<KuCoinConnector>(KuCoinConnector::Options{
      .apiKey = std::move(apiKey),
      .apiSecret = std::move(apiSecret),
      .passphrase = std::move(passphrase),
      .baseURL = std::move(url),
  });
  // Options run on the finished object in list order, so a later one that sets the same field
  // wins. Empty std::function entries are skipped, because calling one would throw.
  for (const KuCoinOption& option : options) {
    if (option) option(*c);
  }
  return c;
}

// Turns a stored connection config into a connector. Each step returns its error at once, so
// credentials are decrypted only after the testnet flag has been accepted.
base::Result<ConnectorPtr> CreateKuCoinConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg) {
  if (auto refused = KuCoinRefuseTestnet(cfg.IsTestnet); !refused) {
    return base::Unexpected(refused.error());
  }
  auto creds = factory.DecryptAPICredentials(cfg, "KuCoin", true);
  if (!creds) return base::Unexpected(creds.error());
  std::vector<KuCoinOption> options;
  if (factory.HTTPClient()) options.push_back(WithKuCoinHTTPClient(factory.HTTPClient()));
  // The decrypted strings are moved out of creds, so creds must not be read after this call.
  auto c = NewKuCoinConnector(std::move(creds->Key), std::move(creds->Secret),
                              std::move(creds->Passphrase), cfg.BaseURL, options);
  if (!c) return base::Unexpected(c.error());
  return ConnectorPtr(*c);
}

// ---- identity ----

ConnectorCapabilities KuCoinConnector::Capabilities() const {
  // Fixed answers that need no request. Designated initializers must stay in the order in which
  // the struct declares its fields, or this stops compiling.
  return ConnectorCapabilities{.SupportsLeverage = true,
                               .SupportsGetOpenOrders = true,
                               .SupportsTPSL = true,
                               .VenueTakeProfitDeclined = false,
                               .SupportsBracketOrders = false,
                               .SupportsTokenRefresh = false,
                               .Is24x7Market = true,
                               .AssetClass = "crypto",
                               .SupportsMultiplePositionsPerSide = false,
                               .SupportsHedgePositions = false};
}

// Reachability check that uses the HTTP client directly instead of doRequestWithRetry. Only the
// status matters: anything below 400 counts as success and the body is not read.
base::Result<void> KuCoinConnector::Ping(const base::Context& ctx) {
  net::Request req;
  req.method = "GET";
  req.url = o_.baseURL + "/api/v1/timestamp";
  base::Result<net::Response> resp = o_.client->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 400) {
    return base::Unexpected(base::Errorf("kucoin ping: HTTP %d", resp->status));
  }
  return {};
}

// Proves the credentials by making the same account request the balance uses, and discards the
// numbers.
base::Result<void> KuCoinConnector::ValidateCredentials(const base::Context& ctx) {
  auto o = accountOverview(ctx);
  if (!o) return base::Unexpected(o.error());
  return {};
}

// ---- account ----

base::Result<KuCoinConnector::accountOverviewData> KuCoinConnector::accountOverview(
    const base::Context& ctx) const {
  auto data = doRequestWithRetry(ctx, "GET", "/api/v1/account-overview", "currency=USDT", "");
  if (!data) return base::Unexpected(data.error());
  accountOverviewData o;
  // A reply without data is not an error: the caller gets the default overview, and balanceOf then
  // fills in USDT as its currency.
  if (kuCoinNoData(*data)) return o;
  auto v = json::Parse(*data);
  // Both failures, invalid JSON and valid JSON that is not an object, are gathered in one error so
  // that they leave with the same message prefix. The field reads below rely on v being an object.
  base::Error bad;
  if (!v) {
    bad = v.error();
  } else if (!v->IsObject()) {
    bad = base::NewError("not an object");
  }
  if (!bad.IsNil())
    return base::Unexpected(base::Errorf("failed to parse account overview: %w", bad));
  // Accepts an amount as a JSON number or as a string, so 12.5 and "12.5" read alike. A missing
  // key or another type counts as 0 and does not fail the whole overview.
  auto num = [&](std::string_view key) {
    const json::Value* m = v->Get(key);
    if (m == nullptr) return 0.0;
    if (auto n = m->NumberText()) return parseFloat(*n);
    if (auto s = m->StringView()) return parseFloat(*s);
    return 0.0;
  };
  o.accountEquity = num("accountEquity");
  o.unrealisedPNL = num("unrealisedPNL");
  o.marginBalance = num("marginBalance");
  o.positionMargin = num("positionMargin");
  o.orderMargin = num("orderMargin");
  o.frozenFunds = num("frozenFunds");
  o.availableBalance = num("availableBalance");
  if (const json::Value* c = v->Get("currency"); c != nullptr) {
    // A currency that is not a string becomes empty, which balanceOf replaces with USDT.
    o.currency = std::string(c->StringView().value_or(""));
  }
  return o;
}

// Maps the venue's figures to the platform's balance without any request, so GetBalance and
// GetAccountInfo derive the same totals from one overview.
AccountBalance KuCoinConnector::balanceOf(const accountOverviewData& o) {
  AccountBalance b;
  b.Currency = o.currency.empty() ? "USDT" : o.currency;
  // The total leaves out floating profit. With no margin balance it is rebuilt from equity: equity
  // 1050 with unrealised 50 gives 1000. If both are zero, TotalBalance keeps its default.
  if (o.marginBalance != 0) {
    b.TotalBalance = o.marginBalance;
  } else if (o.accountEquity != 0) {
    b.TotalBalance = o.accountEquity - o.unrealisedPNL;
  }
  b.AvailableBalance = o.availableBalance;
  b.MarginAvailable = o.availableBalance;
  b.UnrealizedPnL = o.unrealisedPNL;
  // Margin in use covers open positions and resting orders together: 120 on positions plus 30 on
  // orders reports 150.
  b.MarginUsed = o.positionMargin + o.orderMargin;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<AccountBalance> KuCoinConnector::GetBalance(const base::Context& ctx) {
  auto o = accountOverview(ctx);
  if (!o) return base::Unexpected(o.error());
  return balanceOf(*o);
}

// Needs two requests, overview then positions, and fails if either does, so a caller never
// receives balances paired with modes that could not be read.
base::Result<AccountInfo> KuCoinConnector::GetAccountInfo(const base::Context& ctx) {
  auto o = accountOverview(ctx);
  if (!o) return base::Unexpected(o.error());
  auto rows = PositionRows(ctx);
  if (!rows) return base::Unexpected(rows.error());
  const AccountBalance b = balanceOf(*o);
  AccountInfo info;
  info.BrokerType = "kucoin";
  info.Currency = "USDT";
  info.TotalBalance = b.TotalBalance;
  info.AvailableBalance = b.AvailableBalance;
  info.UnrealizedPnL = b.UnrealizedPnL;
  info.MarginUsed = b.MarginUsed;
  info.MaxLeverage = 125;
  info.Status = "active";
  // The modes are inferred from the position rows, so an account with no rows reports "unknown"
  // for both.
  info.PositionMode = foldModes(*rows, [](const KuCoinPositionRow& r) { return r.positionMode(); });
  info.MarginMode = foldModes(*rows, [](const KuCoinPositionRow& r) { return r.marginMode(); });
  return info;
}

// ---- positions ----

std::string KuCoinPositionRow::marginMode() const {
  // The text field takes precedence over the CrossMode flag, after trimming and upper-casing: "
  // Cross " gives "cross" whatever the flag says.
  const std::string m = base::ToUpper(base::TrimSpace(MarginMode));
  if (m == "CROSS") return "cross";
  if (m == "ISOLATED") return "isolated";
  // CrossMode is optional. When it is absent too, the empty result says the mode is not known, and
  // foldModes passes over the row.
  if (!CrossMode) return "";
  return *CrossMode ? "cross" : "isolated";
}

// Derives the account's mode from how the row is labelled: BOTH means a single net position, while
// LONG or SHORT means the sides are kept apart. Other text gives an empty string, which foldModes
// ignores.
std::string KuCoinPositionRow::positionMode() const {
  const std::string s = base::ToUpper(base::TrimSpace(PositionSide));
  if (s == "BOTH") return "one-way";
  if (s == "LONG" || s == "SHORT") return "hedge";
  return "";
}

// Returns the rows as decoded, flat ones included. GetPositions does the filtering, and
// GetAccountInfo takes the modes from all of them.
base::Result<std::vector<KuCoinPositionRow>> KuCoinConnector::PositionRows(
    const base::Context& ctx) const {
  auto data = doRequestWithRetry(ctx, "GET", "/api/v1/positions", "", "");
  if (!data) return base::Unexpected(data.error());
  auto rows = decodeKuCoinPositionRows(*data);
  if (!rows) return base::Unexpected(base::Errorf("failed to parse positions: %w", rows.error()));
  return rows;
}

// Fetches one symbol's row and also remembers it in seenRows_ for takeSeenRow, so each successful
// call replaces the row kept for that contract.
base::Result<KuCoinPositionRow> KuCoinConnector::PositionDetail(const base::Context& ctx,
                                                                std::string_view symbol) const {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  auto data =
      doRequestWithRetry(ctx, "GET", "/api/v1/position", "symbol=" + net::QueryEscape(*code), "");
  if (!data) return base::Unexpected(data.error());
  // Starts as a row holding only the symbol. If the venue has no data for the contract, this
  // default row is returned as a success.
  base::Result<KuCoinPositionRow> row = KuCoinPositionRow{.Symbol = *code};
  if (!kuCoinNoData(*data)) {
    row = decodeKuCoinPositionRow(*data);
    if (!row) return base::Unexpected(base::Errorf("failed to parse position: %w", row.error()));
    // Callers such as rowToPosition work from row.Symbol, so a reply that omits it is given the
    // code that was asked for.
    if (row->Symbol.empty()) row->Symbol = *code;
  }
  // Taken only after the request and decoding are finished, so seenMu_ is never held across
  // network traffic.
  std::lock_guard lock(seenMu_);
  seenRows_[*code] = *row;
  return row;
}

// Hands a remembered row out once: it is removed under the same lock, so a second call for the
// code finds nothing until PositionDetail stores a fresh one. The key is the venue's contract
// code, as PositionDetail writes it.
std::optional<KuCoinPositionRow> KuCoinConnector::takeSeenRow(const std::string& code) const {
  std::lock_guard lock(seenMu_);
  auto it = seenRows_.find(code);
  if (it == seenRows_.end()) return std::nullopt;
  KuCoinPositionRow row = std::move(it->second);
  seenRows_.erase(it);
  return row;
}

// Converts a venue row to a platform position. It fails for a symbol that KuCoinSymbolReverse does
// not accept or when the contract cannot be loaded; GetPositions treats those two cases
// differently.
base::Result<Position> KuCoinConnector::rowToPosition(const base::Context& ctx,
                                                      const KuCoinPositionRow& row) const {
  auto [sym, ok] = KuCoinSymbolReverse(row.Symbol);
  if (!ok) {
    return base::Unexpected(base::Errorf(
        "kucoin: %s is not a USDT-M contract this connector trades; row skipped", row.Symbol));
  }
  // The contract is required because the row's size is not in base units; kuCoinBaseUnits needs it
  // for the conversion.
  auto contract = Contract(ctx, row.Symbol);
  if (!contract) return base::Unexpected(contract.error());
  Position p;
  p.Symbol = sym;
  // Either sign is enough for a short: a quantity of -3, or a quantity of 3 on a row labelled
  // SHORT. Everything else is long.
  if (row.CurrentQty < 0 || base::EqualFold(base::TrimSpace(row.PositionSide), "SHORT")) {
    p.Side = std::string(kShort);
  } else {
    p.Side = std::string(kLong);
  }
  p.Quantity = kuCoinBaseUnits(row.CurrentQty, *contract);
  p.EntryPrice = row.AvgEntryPrice;
  p.MarkPrice = row.MarkPrice;
  p.UnrealizedPnL = row.UnrealisedPnl;
  p.RealizedPnL = row.RealisedPnl;
  p.LiquidationPrice = row.LiquidationPrice;
  // Prefers the real leverage and falls back to the configured one when it is not positive.
  // GetLeverage and leverageFor use the opposite order.
  p.Leverage = row.RealLeverage > 0 ? row.RealLeverage : row.Leverage;
  p.MarginMode = row.marginMode();
  p.ExchangePositionID = row.ID;
  p.SyncedAt = timeutil::Now();
  p.OpenedAt = kuCoinTime(row.OpeningTimestamp);
  return p;
}

// Works in three passes: convert the rows, attach the resting stop levels, then decide whether the
// list may be returned as complete.
base::Result<std::vector<Position>> KuCoinConnector::GetPositions(const base::Context& ctx) {
  auto rows = PositionRows(ctx);
  if (!rows) return base::Unexpected(rows.error());
  std::vector<Position> out;
  // Rows held on a contract this connector trades whose size could not be read (its details
  // could not be fetched): the list is not whole, and no reader may take the leg for flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const KuCoinPositionRow& row : *rows) {
    // Flat rows are dropped before conversion, so they cost no contract lookup and cannot make the
    // list count as incomplete.
    if (row.CurrentQty == 0) continue;
    auto [sym, ours] = KuCoinSymbolReverse(row.Symbol);
    auto p = rowToPosition(ctx, row);
    if (!p) {
      observability::RecordBrokerSyncError("kucoin");
      // When the symbol is one we trade, the conversion can only have failed on the contract, so a
      // real holding would go missing; it is recorded in unread. A foreign symbol is merely logged
      // and dropped.
      if (ours) {
        unread.emplace_back(sym, p.error());
        continue;
      }
      base::Logf("[KUCOIN] GetPositions: dropping row %s: %v", row.Symbol, p.error());
      continue;
    }
    out.push_back(std::move(*p));
  }
  // Levels are looked up per position, with one stop-order listing each. A level that is not found
  // leaves the field as it was.
  for (Position& p : out) {
    auto [sl, tp] = ourRestingLevels(ctx, p.Symbol);
    if (sl) p.StopLoss = sl;
    if (tp) p.TakeProfit = tp;
  }
  if (!unread.empty()) {
    // The positions that were read travel inside the error, levels included, so a caller can use
    // them and still know that the list is partial.
    return base::Unexpected(NewUnreadPositionRows("kucoin", std::move(out), unread));
  }
  return out;
}

// Separates "no position" from "could not read": a quantity of zero is a success holding an empty
// optional, while a failed request or conversion is an error.
base::Result<std::optional<Position>> KuCoinConnector::GetPosition(const base::Context& ctx,
                                                                   const std::string& symbol) {
  auto row = PositionDetail(ctx, symbol);
  if (!row) return base::Unexpected(row.error());
  if (row->CurrentQty == 0) return std::optional<Position>();
  auto p = rowToPosition(ctx, *row);
  if (!p) return base::Unexpected(p.error());
  auto [sl, tp] = ourRestingLevels(ctx, p->Symbol);
  if (sl) p->StopLoss = sl;
  if (tp) p->TakeProfit = tp;
  return std::optional<Position>(std::move(*p));
}

// ---- stop orders ----

double KuCoinStopOrder::StopPrice() const { return parseFloat(row_.StopPrice); }
// Ownership is decided by the client order ID alone, so stops with an ID of another form are not
// taken for ours.
bool KuCoinStopOrder::IsOurStop() const { return IsOwnStopClientOrderID(row_.ClientOid); }
bool KuCoinStopOrder::IsOurTakeProfit() const {
  return IsOwnTakeProfitClientOrderID(row_.ClientOid);
}

// An empty symbol sends no filter; a given one must map to a contract code or the call fails
// before any request.
base::Result<std::vector<KuCoinStopOrder>> KuCoinConnector::StopOrders(
    const base::Context& ctx, std::string_view symbol) const {
  std::string query;
  if (!symbol.empty()) {
    auto code = KuCoinSymbol(symbol);
    if (!code) return base::Unexpected(code.error());
    query = "symbol=" + net::QueryEscape(*code);
  }
  auto data = doRequestWithRetry(ctx, "GET", "/api/v1/stopOrders", query, "");
  if (!data) return base::Unexpected(data.error());
  std::vector<KuCoinStopOrder> out;
  if (kuCoinNoData(*data)) return out;
  auto rows = decodeKuCoinPage(*data);
  if (!rows) return base::Unexpected(base::Errorf("failed to parse stop orders: %w", rows.error()));
  for (kuCoinOrderRow& row : *rows) out.emplace_back(std::move(row));
  return out;
}

// Returns the stop level first and the take-profit second. If the listing fails, both are empty
// and the error is not passed on, so the position itself is still reported.
std::pair<std::optional<double>, std::optional<double>> KuCoinConnector::ourRestingLevels(
    const base::Context& ctx, std::string_view symbol) const {
  std::optional<double> sl;
  std::optional<double> tp;
  auto orders = StopOrders(ctx, symbol);
  if (!orders) return {sl, tp};
  for (const KuCoinStopOrder& o : *orders) {
    const double level = o.StopPrice();
    if (level <= 0) continue;
    // The last match wins: with two of our stops at 95 and 97 in that order, 97 is returned.
    if (o.IsOurStop()) {
      sl = level;
    } else if (o.IsOurTakeProfit()) {
      tp = level;
    }
  }
  return {sl, tp};
}

base::Result<KuCoinTicker> KuCoinConnector::Ticker(const base::Context& ctx,
                                                   std::string_view symbol) const {
  auto code = KuCoinSymbol(symbol);
  if (!code) return base::Unexpected(code.error());
  auto data =
      doRequestWithRetry(ctx, "GET", "/api/v1/ticker", "symbol=" + net::QueryEscape(*code), "");
  if (!data) return base::Unexpected(data.error());
  auto v = json::Parse(*data);
  base::Error bad;
  if (!v) {
    bad = v.error();
  } else if (!v->IsObject()) {
    bad = base::NewError("not an object");
  }
  if (!bad.IsNil()) return base::Unexpected(base::Errorf("failed to parse ticker: %w", bad));
  // Prices stay as text. A string is copied as it is and a number keeps its source text, so no
  // digits change by passing through a double.
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* m = v->Get(key);
    if (m == nullptr) return "";
    if (auto s = m->StringView()) return std::string(*s);
    if (auto n = m->NumberText()) return std::string(*n);
    return "";
  };
  KuCoinTicker t{.Symbol = text("symbol"),
                 .Price = text("price"),
                 .BestBidPrice = text("bestBidPrice"),
                 .BestAskPrice = text("bestAskPrice")};
  // A timestamp that is missing or does not read as a 64-bit integer does not fail the ticker.
  if (const json::Value* ts = v->Get("ts"); ts != nullptr) t.Ts = ts->AsInt64().value_or(0);
  return t;
}

// ---- leverage ----

base::Result<void> KuCoinConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                                double leverage) {
  // NaN and the infinities are no leverage: stored, they would go out as text with the orders.
  if (!(leverage > 0) || !std::isfinite(leverage)) {
    return base::Unexpected(base::Errorf("kucoin: leverage must be positive, got %v", leverage));
  }
  auto sym = kuCoinPlatformSymbol(symbol);
  if (!sym) return base::Unexpected(sym.error());
  auto contract = Contract(ctx, *sym);
  if (!contract) return base::Unexpected(contract.error());
  // A maximum of zero or less is treated as no known limit and skips the check. With a maximum of
  // 125, 125 is accepted and 150 refused.
  const double max = parseFloat(contract->MaxLeverage);
  if (max > 0 && leverage > max) {
    return base::Unexpected(base::Errorf("kucoin: leverage %v exceeds %s's maximum %v", leverage,
                                         contract->Symbol, max));
  }
  // The value is only stored here, with no request to change it at the venue; leverageFor later
  // supplies it as text. The exclusive lock is needed because readers share leverageMu_.
  std::unique_lock lock(leverageMu_);
  leverage_[*sym] = leverage;
  return {};
}

// Looks in order at the value stored by SetLeverage, the venue row's leverage, its real leverage,
// and finally 1.
base::Result<double> KuCoinConnector::GetLeverage(const base::Context& ctx,
                                                  const std::string& symbol) {
  auto sym = kuCoinPlatformSymbol(symbol);
  if (!sym) return base::Unexpected(sym.error());
  {
    // The inner scope releases the lock before PositionDetail makes its request, so a slow reply
    // does not hold up SetLeverage.
    std::shared_lock lock(leverageMu_);
    if (auto it = leverage_.find(*sym); it != leverage_.end() && it->second > 0) return it->second;
  }
  auto row = PositionDetail(ctx, *sym);
  if (!row) return base::Unexpected(row.error());
  if (row->Leverage > 0) return row->Leverage;
  if (row->RealLeverage > 0) return row->RealLeverage;
  return 1.0;
}

// Gives the leverage as text without any request: the caller passes a row if it has one, and null
// is allowed.
std::string KuCoinConnector::leverageFor(std::string_view symbol,
                                         const KuCoinPositionRow* row) const {
  double lev = 0;
  {
    std::shared_lock lock(leverageMu_);
    if (auto it = leverage_.find(base::ToUpper(symbol)); it != leverage_.end()) lev = it->second;
  }
  // The row is consulted only when nothing positive was stored, so a value chosen through
  // SetLeverage takes priority over the venue's.
  if (!(lev > 0) && row != nullptr) lev = row->Leverage > 0 ? row->Leverage : row->RealLeverage;
  if (!(lev > 0)) return "1";
  // Precision -1 with 'f' asks for the shortest exact decimal without an exponent: 10 becomes "10"
  // and 2.5 becomes "2.5".
  return base::FormatFloat(lev, 'f', -1, 64);
}

}  // namespace zelvor::broker::kucoin
