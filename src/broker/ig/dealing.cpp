// The IG client's operations on accounts, markets, prices and deals.
#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/ig/client.h"
#include "broker/verdicts.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::ig {

namespace json = base::json;

namespace {

// Appended directly to web_site_url_, so it brings its own leading slash and a finished query
// string.
constexpr std::string_view kWebAccountsPath =
    "/myig/api/client-account/details?myig_cluster=light&refresh=true";

// Common trading symbols and the IG epics they stand for.
const std::map<std::string, std::string, std::less<>>& epicMap() {
  // Built once, on the first call, and never changed afterwards, so lookups read it without taking
  // epics_mu_. Keys and epics must be written in capitals: EpicForSymbol and AliasForEpic
  // capitalise what they are given and then compare exactly, so an entry in lower case would never
  // be found.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"XAUUSD", "CS.D.USCGC.TODAY.IP"},  {"XAGUSD", "CS.D.USCSI.TODAY.IP"},
      {"EURUSD", "CS.D.EURUSD.MINI.IP"},  {"GBPUSD", "CS.D.GBPUSD.MINI.IP"},
      {"GBPJPY", "CS.D.GBPJPY.MINI.IP"},  {"USDJPY", "CS.D.USDJPY.MINI.IP"},
      {"US500", "IX.D.SPTRD.DAILY.IP"},   {"US30", "IX.D.DOW.DAILY.IP"},
      {"USTECH", "IX.D.NASDAQ.DAILY.IP"}, {"USOIL", "CS.D.OILSUS.TODAY.IP"},
      {"NATGAS", "CS.D.NATGAS.TODAY.IP"},
  };
  return m;
}

// Body of the PUT that UpdatePosition sends. The two levels are marked kOmitEmpty, so one without
// a value is left out of the JSON, while trailingStop has no such mark and is written even when
// false.
struct updatePositionRequest {
  std::optional<double> LimitLevel;
  std::optional<double> StopLevel;
  bool TrailingStop = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("limitLevel", &updatePositionRequest::LimitLevel, json::kOmitEmpty),
      json::Field("stopLevel", &updatePositionRequest::StopLevel, json::kOmitEmpty),
      json::Field("trailingStop", &updatePositionRequest::TrailingStop));
};

// Body of the close request. Size is text rather than a number, so the caller settles its decimals
// before the JSON is written.
struct closePositionRequest {
  std::string DealID, Direction, OrderType, Size;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("dealId", &closePositionRequest::DealID),
                      json::Field("direction", &closePositionRequest::Direction),
                      json::Field("orderType", &closePositionRequest::OrderType),
                      json::Field("size", &closePositionRequest::Size));
};

// Decodes a 200 answer, failing with "failed to decode <what> response: ...".
template <class T>
base::Result<T> decodeAnswer(const net::Response& resp, std::string_view what) {
  // The status is not looked at here, so callers must have ruled out anything but 200 first;
  // otherwise an error body would be reported as a decoding failure.
  auto v = json::Unmarshal<T>(resp.body);
  if (!v)
    return base::Unexpected(base::Errorf("failed to decode %s response: %w", what, v.error()));
  return std::move(*v);
}

// A deal request answered with a server failure may have been carried out.
base::Error dealStatusError(int status, std::string_view label, const std::string& body) {
  base::Error err = wrapAuthError(status, label, body);
  return status >= 500 ? net::WithOutcomeUnknown(err) : err;
}

// The reference of an accepted deal request; an answer that cannot be read, or names no
// reference, leaves the deal's fate unknown.
base::Result<OrderResponse> dealReferenceOf(const net::Response& resp, std::string_view what) {
  auto v = decodeAnswer<OrderResponse>(resp, what);
  // By now the venue has answered 200, so a body that fails to decode is no proof that the deal
  // failed. Without the mark a caller could take it for a refusal and send the deal a second time.
  if (!v) return base::Unexpected(net::WithOutcomeUnknown(v.error()));
  if (v->DealReference.empty()) {
    return base::Unexpected(net::WithOutcomeUnknown(base::Errorf(
        "the venue accepted the %s request but named no deal reference: %s", what, resp.body)));
  }
  // From here on the reference is known to be non-empty.
  return std::move(*v);
}

}  // namespace

// Case does not matter in the symbol: "eurusd" becomes "EURUSD" and yields "CS.D.EURUSD.MINI.IP".
// A symbol outside the table gives nullopt and causes no request.
std::optional<std::string> EpicForSymbol(std::string_view symbol) {
  auto it = epicMap().find(base::ToUpper(symbol));
  if (it == epicMap().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AliasForEpic(std::string_view epic) {
  const std::string wanted = base::ToUpper(epic);
  // The table is keyed by symbol, so the reverse lookup walks it from the start and returns the
  // first match. With a dozen or so entries this costs little; were two symbols to share an epic,
  // the alphabetically earlier one would win.
  for (const auto& [alias, e] : epicMap()) {
    if (e == wanted) return alias;
  }
  return std::nullopt;
}

// Tells whether a failed request certainly never reached the venue. Only failures that come before
// the request is written belong here: anything added that can also occur later would have gateway
// report a deal as not sent when it may have been carried out. An error that matches nothing gives
// false, the cautious answer.
bool surelyNotSent(const base::Error& err) {
  // These kinds are recognised by identity, so they are still found after the error has been
  // wrapped with more text.
  if (base::Is(err, net::ErrConnectTimeout) || base::Is(err, net::ErrCertificateVerify) ||
      base::Is(err, net::ErrUnsupportedScheme)) {
    return true;
  }
  // The transport names a failed connection "dial tcp ..." and a failed TLS handshake "tls:
  // handshake failed"; neither got as far as writing the request.
  const std::string& text = err.Text();
  return base::Contains(text, ": dial tcp ") || base::Contains(text, ": dial tcp:") ||
         base::Contains(text, "tls: handshake failed") ||
         base::Contains(text, "http: no Host in request URL");
}

// The guards run before their operation's request: a login whose answer was lost says nothing
// about a deal, since none was sent yet.
base::Result<void> Client::requireSession(const base::Context& ctx) {
  if (IsAuthenticated()) return {};
  auto s = Login(ctx);
  if (!s) return base::Unexpected(BeforeOrderSent(s.error()));
  return {};
}

// Unlike requireSession, this asks EnsureFreshToken on each call. The operations that place,
// change, close or delete a deal go through it, as does the listing of working orders.
base::Result<void> Client::requireFreshSession(const base::Context& ctx) {
  if (auto r = EnsureFreshToken(ctx); !r) {
    // BeforeOrderSent is applied to the inner error before the message is put around it, and %w
    // keeps that error reachable for callers that test its kind.
    return base::Unexpected(
        base::Errorf("failed to ensure fresh token: %w", BeforeOrderSent(r.error())));
  }
  return {};
}

// Sends one request to the API and returns whatever answer arrives, whatever its status; judging
// the status is left to the caller. The path is joined to the base URL as it stands, so callers
// escape their own parts of it. Set deal for requests that must not be repeated blindly: a
// transport failure is then marked outcome unknown unless surelyNotSent rules that out.
base::Result<net::Response> Client::gateway(const base::Context& ctx, std::string_view method,
                                            const std::string& path, std::string body,
                                            std::string_view version, std::string_view label,
                                            bool deal) const {
  // A call already ended sends nothing, so its failure never leaves a deal in doubt.
  if (base::Error ended = ctx.Err()) return base::Unexpected(wrapNetworkError(ended, label));
  net::Request req{.method = std::string(method), .url = getAPIURL() + path};
  req.body = std::move(body);
  setAuthHeaders(req, version);
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    base::Error err = wrapNetworkError(resp.error(), label);
    // The test reads the transport's own error rather than the wrapped one, since part of it
    // depends on the original wording.
    if (deal && !surelyNotSent(resp.error())) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(err);
  }
  return std::move(*resp);
}

base::Result<AccountsResponse> Client::GetAccounts(const base::Context& ctx) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  // The choice comes after requireSession, so both routes run with a session in place.
  if (use_web_auth_) return getAccountsViaWeb(ctx);
  auto resp = gateway(ctx, "GET", "/accounts", "", "1", "accounts request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get accounts failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<AccountsResponse>(*resp, "accounts");
}

// Does not go through gateway, because the request is for the web site's address and carries the
// web headers instead of the API's. The answer has another shape too, so its account list is moved
// into an AccountsResponse and callers see one type for both routes.
base::Result<AccountsResponse> Client::getAccountsViaWeb(const base::Context& ctx) {
  net::Request req{.method = "GET", .url = web_site_url_ + std::string(kWebAccountsPath)};
  setWebHeaders(req);
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return base::Unexpected(wrapNetworkError(resp.error(), "web accounts request failed"));
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get web accounts failed with status %d: %s", resp->status, resp->body));
  }
  auto web = decodeAnswer<WebAccountDetails>(*resp, "web accounts");
  if (!web) return base::Unexpected(web.error());
  return AccountsResponse{.Accounts = std::move(web->Accounts)};
}

base::Result<PositionsResponse> Client::GetPositions(const base::Context& ctx) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  auto resp = gateway(ctx, "GET", "/positions", "", "2", "positions request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    // Goes through wrapAuthError, given the status and the body, where GetAccounts builds a plain
    // message.
    return base::Unexpected(wrapAuthError(resp->status, "get positions", resp->body));
  }
  return decodeAnswer<PositionsResponse>(*resp, "positions");
}

base::Result<WorkingOrdersResponse> Client::GetWorkingOrders(const base::Context& ctx) {
  if (auto g = requireFreshSession(ctx); !g) return base::Unexpected(g.error());
  auto resp =
      gateway(ctx, "GET", "/workingorders", "", "2", "get working orders request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(wrapAuthError(resp->status, "get working orders", resp->body));
  }
  return decodeAnswer<WorkingOrdersResponse>(*resp, "working orders");
}

// Success means the venue answered 200; the body is not read. A lost answer or a status of 500 and
// above is marked outcome unknown, so the order may be gone even though an error is returned.
base::Result<void> Client::DeleteWorkingOrder(const base::Context& ctx,
                                              const std::string& deal_id) {
  if (auto g = requireFreshSession(ctx); !g) return base::Unexpected(g.error());
  // Escaping keeps the id within one path segment, so a slash in it cannot turn the request
  // towards another resource.
  auto resp = gateway(ctx, "DELETE", "/workingorders/otc/" + net::PathEscape(deal_id), "", "1",
                      "delete working order request failed", true);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(dealStatusError(resp->status, "delete working order", resp->body));
  }
  return {};
}

base::Result<MarketsSearchResponse> Client::SearchMarkets(const base::Context& ctx,
                                                          const std::string& search_term) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  // The term is free text, so it is escaped for a query: an "&" inside it stays part of the term
  // instead of starting another parameter.
  auto resp = gateway(ctx, "GET", "/markets?searchTerm=" + net::QueryEscape(search_term), "", "1",
                      "markets search request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("search markets failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<MarketsSearchResponse>(*resp, "markets");
}

base::Result<CategoriesResponse> Client::GetCategories(const base::Context& ctx) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  auto resp = gateway(ctx, "GET", "/marketnavigation", "", "1", "categories request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get categories failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<CategoriesResponse>(*resp, "categories");
}

base::Result<MarketNavigationResponse> Client::GetMarketNavigation(const base::Context& ctx,
                                                                   const std::string& node_id) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  // The node id takes the place of a path segment after the address that GetCategories reads, and
  // is escaped as one segment.
  auto resp = gateway(ctx, "GET", "/marketnavigation/" + net::PathEscape(node_id), "", "1",
                      "market navigation request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get market navigation failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<MarketNavigationResponse>(*resp, "market navigation");
}

base::Result<MarketDetailsResponse> Client::GetMarketDetails(const base::Context& ctx,
                                                             const std::string& epic) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  // Asks for version 4 of this resource. Each operation passes the version its answer type is
  // decoded from, so the two should be changed together.
  auto resp = gateway(ctx, "GET", "/markets/" + net::PathEscape(epic), "", "4",
                      "market details request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get market details failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<MarketDetailsResponse>(*resp, "market details");
}

base::Result<PriceHistoryResponse> Client::GetPriceHistory(const base::Context& ctx,
                                                           const std::string& epic,
                                                           const std::string& resolution, int max) {
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  // The same count serves as max and pageSize, so the prices asked for fit on one page and no
  // further page has to be fetched. For 50 "HOUR" prices the query reads
  // "?resolution=HOUR&max=50&pageSize=50".
  const std::string count = base::Sprintf("%d", max);
  auto resp =
      gateway(ctx, "GET",
              "/prices/" + net::PathEscape(epic) + "?resolution=" + net::QueryEscape(resolution) +
                  "&max=" + count + "&pageSize=" + count,
              "", "3", "price history request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(
        base::Errorf("get price history failed with status %d: %s", resp->status, resp->body));
  }
  return decodeAnswer<PriceHistoryResponse>(*resp, "price history");
}

// Returns the deal reference, not the result of the deal: a 200 says the request was accepted, and
// ConfirmDeal takes the reference to learn what became of it. Errors carrying the outcome-unknown
// mark must not be answered by simply placing the order again.
base::Result<OrderResponse> Client::PlaceOrder(const base::Context& ctx,
                                               const OrderRequest& order) {
  if (auto g = requireFreshSession(ctx); !g) return base::Unexpected(g.error());
  auto body = json::Marshal(order);
  if (!body) {
    // Nothing has been sent at this point, so the error carries no outcome-unknown mark.
    return base::Unexpected(base::Errorf("failed to marshal order request: %w", body.error()));
  }
  auto resp =
      gateway(ctx, "POST", "/positions/otc", std::move(*body), "2", "order request failed", true);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(dealStatusError(resp->status, "place order", resp->body));
  }
  return dealReferenceOf(*resp, "order");
}

base::Result<DealConfirmation> Client::ConfirmDeal(const base::Context& ctx,
                                                   const std::string& deal_reference) {
  // Asking for a confirmation changes nothing at the venue, so the plain session guard is enough
  // and the request is not flagged as a deal.
  if (auto g = requireSession(ctx); !g) return base::Unexpected(g.error());
  auto resp = gateway(ctx, "GET", "/confirms/" + net::PathEscape(deal_reference), "", "1",
                      "confirm request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    std::string text =
        base::Sprintf("confirm deal failed with status %d: %s", resp->status, resp->body);
    // A 404 wraps ErrNoConfirmation so that callers can tell "no confirmation for this reference"
    // from other failures without reading the text. The remaining statuses give an error with the
    // message alone.
    if (resp->status == 404) return base::Unexpected(base::Wrapped(text, {ErrNoConfirmation}));
    return base::Unexpected(base::NewError(std::move(text)));
  }
  return decodeAnswer<DealConfirmation>(*resp, "confirmation");
}

base::Result<void> Client::UpdatePosition(const base::Context& ctx, const std::string& deal_id,
                                          std::optional<double> stop_level,
                                          std::optional<double> limit_level) {
  if (auto g = requireFreshSession(ctx); !g) return base::Unexpected(g.error());
  auto body =
      json::Marshal(updatePositionRequest{.LimitLevel = limit_level, .StopLevel = stop_level});
  if (!body) {
    return base::Unexpected(
        base::Errorf("failed to marshal update position request: %w", body.error()));
  }
  auto resp = gateway(ctx, "PUT", "/positions/otc/" + net::PathEscape(deal_id), std::move(*body),
                      "2", "update position request failed", false);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(wrapAuthError(resp->status, "update position", resp->body));
  }
  return {};
}

// Closes by dealing the opposite way at market. The direction given is that of the position held,
// not of the closing deal, and must be spelled in capitals, since it is compared exactly with
// "SELL" and anything else is taken as a bought position.
base::Result<OrderResponse> Client::ClosePosition(const base::Context& ctx,
                                                  const std::string& deal_id,
                                                  const std::string& direction, double size) {
  if (auto g = requireFreshSession(ctx); !g) return base::Unexpected(g.error());
  closePositionRequest close{.DealID = deal_id,
                             .Direction = direction == "SELL" ? "BUY" : "SELL",
                             .OrderType = "MARKET",
                             .Size = base::Sprintf("%.2f", size)};
  auto body = json::Marshal(close);
  if (!body) {
    return base::Unexpected(
        base::Errorf("failed to marshal close position request: %w", body.error()));
  }
  // The gateway takes a DELETE with a body as a PUT that names the verb in its query.
  auto resp = gateway(ctx, "PUT", "/positions/otc?_method=DELETE", std::move(*body), "1",
                      "close position request failed", true);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(dealStatusError(resp->status, "close position", resp->body));
  }
  return dealReferenceOf(*resp, "close position");
}

base::Result<std::string> Client::ResolveEpic(const base::Context& ctx, const std::string& symbol) {
  return LookupEpic(ctx, symbol);
}

// Finds the epic from the cheapest source first: the fixed table, then symbols learned earlier,
// then the symbol itself if it looks like an epic, and only then a search at the venue. An empty
// symbol yields an empty epic as a success, so callers have to check for that themselves.
base::Result<std::string> Client::LookupEpic(const base::Context& ctx, const std::string& symbol) {
  if (symbol.empty()) return std::string();
  // KnownEpic gives its lock back on returning, so epics_mu_ is not held during the search request
  // below.
  if (auto epic = KnownEpic(symbol)) return *epic;
  // A symbol with a "." is taken to be an epic already.
  if (base::Contains(symbol, ".")) return symbol;
  auto found = SearchMarkets(ctx, symbol);
  if (!found) return base::Unexpected(found.error());
  // A search that lists nothing says no more of which market the symbol names than one that
  // failed (the gateway answers a partial list at times): the symbol is not taken for an epic,
  // which would be a second market beside the one a position may be held under.
  if (found->Markets.empty() || found->Markets.front().Epic.empty()) {
    return base::Unexpected(base::Errorf(
        "IG's market search for %q listed no market, so which market it names cannot be told",
        symbol));
  }
  // The first market listed is taken, and remembering it spares the next lookup of this symbol the
  // request and keeps it on the same market even if a later search would list them in another
  // order.
  const std::string epic = found->Markets.front().Epic;
  RememberEpic(symbol, epic);
  return epic;
}

std::optional<std::string> Client::KnownEpic(std::string_view symbol) const {
  // The fixed table goes first and needs no lock; what was learned can add to it but not override
  // it.
  if (auto epic = EpicForSymbol(symbol)) return epic;
  std::lock_guard lock(epics_mu_);
  auto it = epics_.find(base::ToUpper(symbol));
  if (it == epics_.end()) return std::nullopt;
  return it->second;
}

// Reverse of KnownEpic. Symbols learned at run time come back in capitals, however they were first
// spelled, because RememberEpic stores them so.
std::optional<std::string> Client::KnownSymbol(std::string_view epic) const {
  if (auto alias = AliasForEpic(epic)) return alias;
  const std::string wanted = base::ToUpper(epic);
  std::lock_guard lock(epics_mu_);
  for (const auto& [symbol, e] : epics_) {
    // Learned epics are stored as the venue spelled them, so both sides are capitalised before
    // comparing.
    if (base::ToUpper(e) == wanted) return symbol;
  }
  return std::nullopt;
}

void Client::RememberEpic(std::string_view symbol, const std::string& epic) {
  // Skips pairs that would teach nothing: an empty side, a symbol that is its own epic, or one the
  // fixed table already answers. Otherwise a later epic for the same symbol replaces the earlier
  // one.
  if (symbol.empty() || epic.empty() || epic == symbol || EpicForSymbol(symbol)) return;
  std::lock_guard lock(epics_mu_);
  epics_[base::ToUpper(symbol)] = epic;
}

// Notes a deal id under its epic, once, in the order first seen. The epic is kept as spelled,
// unlike the symbols in epics_, so OwnDeals must be asked with the same spelling.
void Client::RememberDeal(std::string_view epic, const std::string& deal_id) {
  if (epic.empty() || deal_id.empty()) return;
  // epics_mu_ guards deals_ as well as epics_. The reference taken below points into the map, so
  // it must not outlive this lock.
  std::lock_guard lock(epics_mu_);
  std::vector<std::string>& ids = deals_[std::string(epic)];
  if (std::find(ids.begin(), ids.end(), deal_id) == ids.end()) ids.push_back(deal_id);
}

// Returns a copy made under the lock, so the caller can walk it while other threads add deals. An
// epic with no remembered deals gives an empty list and leaves no entry behind.
std::vector<std::string> Client::OwnDeals(std::string_view epic) const {
  std::lock_guard lock(epics_mu_);
  auto it = deals_.find(epic);
  return it == deals_.end() ? std::vector<std::string>() : it->second;
}

}  // namespace zelvor::broker::ig
