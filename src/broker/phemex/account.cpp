// Account reads of the Phemex connector: the position rows, positions with the protection
// resting at the venue, balance, account summary, modes, leverage and the active-order list.

#include <cmath>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/factory.h"
#include "broker/phemex/phemex.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::phemex {

namespace {

namespace json = base::json;

// Shape into which ActiveOrders parses the active-list answer; kJsonFields ties the JSON key
// "rows" to the member, so a renamed key has to change there.
struct activeOrdersData {
  std::vector<PhemexActiveOrder> rows;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("rows", &activeOrdersData::rows));
};

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Whether a trimmed text reads as a plain decimal number at all (parsePhemexNumber reads
// anything else as 0, which a mode test must tell apart from a real 0).
bool readsAsNumber(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  // A parsed 0 is ambiguous, so the text itself decides: "0.00" holds nothing but signs, zeros and
  // dots and counts as a number, while "abc" also parses as 0 but fails at its first letter.
  return !s.empty() && (parsePhemexNumber(s) != 0 || s.find_first_not_of("+-0.") == s.npos);
}

}  // namespace

// ---- rows ----

std::string PhemexPositionRow::marginMode() const {
  // An explicit flag from the venue wins. Without one the sign of the leverage tells: "-10" is
  // cross, "10" is isolated, and a zero, empty or unreadable leverage falls back to cross.
  if (CrossMargin.has_value()) return *CrossMargin ? "cross" : "isolated";
  const std::string_view lev = base::TrimSpace(LeverageRr);
  if (hasPrefix(lev, "-")) return "cross";
  if (parsePhemexNumber(lev) > 0) return "isolated";
  return "cross";
}

// Two fields can carry the order type; OrdType is used only when OrderType is empty.
std::string PhemexActiveOrder::Type() const { return OrderType.empty() ? OrdType : OrderType; }

// Compares in lower case, so "Stop" and "stop" are the same type. It covers both the market and
// the limit forms, more than getActiveConditionalOrders takes as protection.
bool PhemexActiveOrder::IsConditional() const {
  const std::string t = base::ToLower(Type());
  return t == "stop" || t == "stoplimit" || t == "limitiftouched" || t == "marketiftouched";
}

double PhemexActiveOrder::TriggerPrice() const { return parsePhemexNumber(StopPxRp); }
// Goes by the prefix of the client order id alone, case-sensitive; the order's type is not looked
// at. Orders placed without these prefixes are not recognised as ours.
bool PhemexActiveOrder::IsOurStop() const { return hasPrefix(ClOrdID, "sl-"); }
bool PhemexActiveOrder::IsOurTakeProfit() const { return hasPrefix(ClOrdID, "tp-"); }

namespace {

// The one mode all counted rows agree on; "unknown" when none counts or two differ.
std::string agreed(const std::vector<std::string>& modes) {
  // Must come first: front() on an empty vector is undefined behaviour.
  if (modes.empty()) return "unknown";
  for (const std::string& m : modes) {
    if (m != modes.front()) return "unknown";
  }
  return modes.front();
}

}  // namespace

// Derives the account's margin mode from its rows, as agreed() judges them.
std::string phemexMarginMode(const std::vector<PhemexPositionRow>& rows) {
  std::vector<std::string> modes;
  for (const PhemexPositionRow& r : rows) {
    // A row with neither a flag nor a non-zero leverage says nothing about the mode, yet
    // marginMode() would call it cross. Counting it would spoil the vote: rows with leverage "10"
    // and "0" and no flags give "isolated" here, but would give "unknown" if the second one
    // counted.
    const bool counts = r.CrossMargin.has_value() ||
                        (readsAsNumber(r.LeverageRr) && parsePhemexNumber(r.LeverageRr) != 0);
    if (counts) modes.push_back(r.marginMode());
  }
  return agreed(modes);
}

// Maps the venue's words to ours before the vote; a row with any other text casts no vote. One
// "Hedged" and one "OneWay" row together give "unknown".
std::string phemexPositionMode(const std::vector<PhemexPositionRow>& rows) {
  std::vector<std::string> modes;
  for (const PhemexPositionRow& r : rows) {
    const std::string m = base::ToLower(base::TrimSpace(r.PosMode));
    if (m == "hedged") modes.push_back("hedge");
    if (m == "oneway") modes.push_back("one-way");
  }
  return agreed(modes);
}

// ---- construction rule ----

base::Result<ConnectorPtr> CreatePhemexConnector(const ConnectorFactory& factory,
                                                 const ConnectionConfig& cfg) {
  auto creds = factory.DecryptAPICredentials(cfg, "Phemex", false);
  if (!creds) return base::Unexpected(creds.error());
  std::string url = cfg.BaseURL;
  // A configured base URL takes precedence over the testnet flag, which picks an address only when
  // none is set. The flag is still passed to the connector either way.
  if (url.empty()) url = cfg.IsTestnet ? kPhemexTestnetURL : kPhemexURL;
  PhemexOption client;
  if (factory.HTTPClient()) client = WithPhemexHTTPClient(factory.HTTPClient());
  return ConnectorPtr(NewPhemexConnector(std::move(creds->Key), std::move(creds->Secret),
                                         std::move(url), cfg.IsTestnet, {client}));
}

// ---- positions ----

base::Result<PhemexConnector::positionsData> PhemexConnector::positions(
    const base::Context& ctx, bool retry, std::string_view parseWhat) const {
  // One endpoint answers for both the account sums and the position rows, so every balance,
  // account, position and leverage read here goes through this request. The caller picks whether
  // it may be retried; parseWhat only words the parse error.
  auto data =
      retry ? doRequestWithRetry(ctx, "GET", "/g-accounts/positions", "currency=USDT", std::nullopt)
            : doRequest(ctx, "GET", "/g-accounts/positions", "currency=USDT", std::nullopt);
  if (!data) return base::Unexpected(data.error());
  auto parsed = json::Unmarshal<positionsData>(*data);
  if (!parsed) {
    return base::Unexpected(base::Errorf("failed to parse %s: %w", parseWhat, parsed.error()));
  }
  return std::move(*parsed);
}

// Hands the rows over as parsed, flat ones and unreadable sizes included, where GetPositions
// filters and converts them.
base::Result<std::vector<PhemexPositionRow>> PhemexConnector::PositionRows(
    const base::Context& ctx) const {
  auto p = positions(ctx, true, "positions");
  if (!p) return base::Unexpected(p.error());
  return std::move(p->positions);
}

// Works in two passes: first the rows become positions, then each open position costs one more
// request for its resting protection. If any size was unreadable the whole call ends as an error,
// which is given the positions that could be read.
base::Result<std::vector<Position>> PhemexConnector::GetPositions(const base::Context& ctx) {
  auto p = positions(ctx, true, "positions");
  if (!p) return base::Unexpected(p.error());
  std::vector<Position> out;
  // A row whose size is not a number is held at a size nobody can tell, not flat.
  std::vector<std::pair<std::string, base::Error>> unread;
  for (const PhemexPositionRow& r : p->positions) {
    // Has to run before parsePhemexNumber, which reads a non-number as 0: the row would then pass
    // for flat just below and vanish from the answer.
    if (!PositionSizeOf(r.SizeRq)) {
      unread.emplace_back(r.Symbol, base::Errorf("its size %q is not a number", r.SizeRq));
      continue;
    }
    const double size = parsePhemexNumber(r.SizeRq);
    if (size == 0) continue;
    Position pos;
    pos.Symbol = r.Symbol;
    // Either field is enough to make the row short; anything else, empty fields included, is taken
    // as long.
    pos.Side = (r.PosSide == "Short" || r.Side == "Sell") ? "short" : "long";
    pos.Quantity = size;
    pos.EntryPrice = parsePhemexNumber(r.AvgEntryPriceRp);
    pos.MarkPrice = parsePhemexNumber(r.MarkPriceRp);
    pos.UnrealizedPnL = parsePhemexNumber(r.UnrealisedPnlRv);
    pos.LiquidationPrice = parsePhemexNumber(r.LiqPriceRp);
    // The sign of the leverage marks the margin mode, not a size: "-10" without a flag becomes
    // leverage 10 with mode cross.
    pos.Leverage = std::fabs(parsePhemexNumber(r.LeverageRr));
    pos.MarginMode = r.marginMode();
    pos.SyncedAt = timeutil::Now();
    out.push_back(std::move(pos));
  }
  for (Position& pos : out) {
    auto [stop, takeProfit] = getActiveConditionalOrders(ctx, pos.Symbol);
    if (stop) pos.StopLoss = stop;
    if (takeProfit) pos.TakeProfit = takeProfit;
  }
  // Checked only after the protection is filled in, so the positions handed to the error carry
  // their stop and take-profit too.
  if (!unread.empty()) {
    return base::Unexpected(NewUnreadPositionRows("phemex", std::move(out), unread));
  }
  return out;
}

// Filters the full GetPositions answer, so an unreadable row of another symbol fails this call as
// well. An empty optional means the read succeeded and no open position matched; an error means it
// is not known.
base::Result<std::optional<Position>> PhemexConnector::GetPosition(const base::Context& ctx,
                                                                   const std::string& symbol) {
  const std::string sym = normalizePhemexSymbol(symbol);
  auto all = GetPositions(ctx);
  if (!all) return base::Unexpected(all.error());
  for (const Position& p : *all) {
    if (p.Symbol == sym) return std::optional<Position>(p);
  }
  return std::optional<Position>();
}

// Uses the position read as the test; whatever error it gives, an unreadable size included, comes
// back unchanged.
base::Result<void> PhemexConnector::ValidateCredentials(const base::Context& ctx) {
  auto p = GetPositions(ctx);
  if (!p) return base::Unexpected(p.error());
  return {};
}

base::Result<AccountBalance> PhemexConnector::GetBalance(const base::Context& ctx) {
  auto p = positions(ctx, false, "balance");
  if (!p) return base::Unexpected(p.error());
  const double balance = parsePhemexNumber(p->account.accountBalanceRv);
  const double used = parsePhemexNumber(p->account.totalUsedBalanceRv);
  AccountBalance b;
  b.Currency = "USDT";
  b.TotalBalance = balance;
  // The unrealised result is not part of this sum: a balance of 1000 with 250 used gives 750
  // available, whatever the open positions show.
  b.AvailableBalance = balance - used;
  b.MarginAvailable = balance - used;
  b.UnrealizedPnL = parsePhemexNumber(p->account.unrealisedPnlRv);
  b.MarginUsed = used;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<AccountInfo> PhemexConnector::GetAccountInfo(const base::Context& ctx) {
  auto p = positions(ctx, false, "account");
  if (!p) return base::Unexpected(p.error());
  const double balance = parsePhemexNumber(p->account.accountBalanceRv);
  const double used = parsePhemexNumber(p->account.totalUsedBalanceRv);
  AccountInfo info;
  info.AccountID = base::Sprintf("%d", p->account.accountId);
  info.BrokerType = "phemex";
  info.Currency = "USDT";
  info.TotalBalance = balance;
  info.AvailableBalance = balance - used;
  info.UnrealizedPnL = parsePhemexNumber(p->account.unrealisedPnlRv);
  info.MarginUsed = used;
  // No account-wide leverage is taken from the answer; GetLeverage reads it per symbol. The
  // maximum below is a fixed figure, not one read from the venue.
  info.Leverage = 0;
  info.MaxLeverage = 100;
  // Both modes come from the same answer as the sums, so they need no further request; an account
  // without rows gets "unknown" for each.
  info.PositionMode = phemexPositionMode(p->positions);
  info.MarginMode = phemexMarginMode(p->positions);
  return info;
}

base::Result<std::string> PhemexConnector::AccountID(const base::Context& ctx) {
  auto p = positions(ctx, false, "account");
  if (!p) return base::Unexpected(p.error());
  // Unlike GetAccountInfo, which writes the number as it comes, this refuses an id of 0 or below,
  // so a caller never gets "0" as an account's identity.
  if (p->account.accountId <= 0) {
    return base::Unexpected(base::NewError("phemex: the account answer names no account"));
  }
  return base::Sprintf("%d", p->account.accountId);
}

// ---- leverage ----

base::Result<double> PhemexConnector::GetLeverage(const base::Context& ctx,
                                                  const std::string& symbol) {
  auto p = positions(ctx, true, "positions");
  if (!p) return base::Unexpected(p.error());
  for (const PhemexPositionRow& r : p->positions) {
    if (r.Symbol == symbol) return std::fabs(parsePhemexNumber(r.LeverageRr));
  }
  // No row names the symbol, so 1 is assumed rather than an error returned; a caller cannot tell
  // this from a leverage really set to 1.
  return 1.0;
}

// Sends the leverage for the long and the short side first and falls back to the single-value form
// only when the venue answers that the position mode does not fit. The caller need not know the
// mode, at the cost of a second request on one-way accounts.
base::Result<void> PhemexConnector::SetLeverage(const base::Context& ctx, const std::string& symbol,
                                                double leverage) {
  // Written as text, NaN, an infinity, 0 or a negative value would go out as a leverage.
  if (!(leverage > 0) || !std::isfinite(leverage)) {
    return base::Unexpected(
        base::Errorf("phemex: leverage must be a finite number above 0, got %v", leverage));
  }
  // The query is joined by hand below, so each value is escaped here first.
  const std::string sym = net::QueryEscape(normalizePhemexSymbol(symbol));
  const std::string lev = net::QueryEscape(formatPhemexNumber(leverage));
  auto both = doRequest(ctx, "PUT", "/g-positions/leverage",
                        "longLeverageRr=" + lev + "&shortLeverageRr=" + lev + "&symbol=" + sym,
                        std::nullopt);
  if (both) return {};
  // Any other refusal is returned as it is, without a second PUT.
  if (both.error().Text().find("TE_ERR_INCONSISTENT_POS_MODE") == std::string::npos) {
    return base::Unexpected(both.error());
  }
  // The account holds one-way positions: it takes a single leverage.
  auto one = doRequest(ctx, "PUT", "/g-positions/leverage", "leverageRr=" + lev + "&symbol=" + sym,
                       std::nullopt);
  if (!one) return base::Unexpected(one.error());
  return {};
}

// ---- active orders ----

base::Result<std::vector<PhemexActiveOrder>> PhemexConnector::ActiveOrders(
    const base::Context& ctx, std::string_view symbol) const {
  auto data =
      doRequestWithRetry(ctx, "GET", "/g-orders/activeList",
                         "symbol=" + net::QueryEscape(normalizePhemexSymbol(symbol)), std::nullopt);
  if (!data) {
    // The venue's way of saying the symbol has nothing resting.
    const std::string text = data.error().Text();
    // Both marks are required: the number alone could turn up in some unrelated error, which would
    // then pass for an empty order list.
    if (text.find("10002") != std::string::npos &&
        text.find("OM_ORDER_NOT_FOUND") != std::string::npos) {
      return std::vector<PhemexActiveOrder>{};
    }
    return base::Unexpected(data.error());
  }
  auto parsed = json::Unmarshal<activeOrdersData>(*data);
  if (!parsed) {
    return base::Unexpected(base::Errorf("failed to parse active orders: %w", parsed.error()));
  }
  return std::move(parsed->rows);
}

// Returns the stop-loss trigger first and the take-profit trigger second, each empty when no such
// order was found.
std::pair<std::optional<double>, std::optional<double>> PhemexConnector::getActiveConditionalOrders(
    const base::Context& ctx, std::string_view symbol) const {
  std::pair<std::optional<double>, std::optional<double>> levels;
  auto rows = ActiveOrders(ctx, symbol);
  // A failed read leaves both levels empty, so GetPositions still answers with its positions. An
  // empty level therefore means none found or none read.
  if (!rows) return levels;
  for (const PhemexActiveOrder& r : *rows) {
    const double trigger = r.TriggerPrice();
    // An order with no readable trigger price parses as 0 and cannot serve as a level.
    if (trigger == 0) continue;
    const std::string t = base::ToLower(r.Type());
    // Only the market forms count; "stoplimit" and "limitiftouched" are passed over. With several
    // orders of one kind, the last one listed stands.
    if (t == "stop") levels.first = trigger;
    if (t == "marketiftouched") levels.second = trigger;
  }
  return levels;
}

}  // namespace zelvor::broker::phemex
