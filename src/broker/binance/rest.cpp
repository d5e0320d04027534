// The request core and the exchange-information reading both Binance connectors stand on.

#include "broker/binance/rest.h"

#include <utility>

#include "base/strings.h"
#include "broker/binance/binance.h"
#include "broker/binance/internal.h"
#include "net/url.h"

namespace zelvor::broker::binance {

// Gives back the body and status together without judging the status, so a caller has to check it
// before trusting the body. Its own errors come from a URL that does not parse or a failed client
// call, each starting with failurePrefix. A bodyLimit of 0 means no cap.
base::Result<binanceAnswer> binanceRequester::doRequest(
    const base::Context& ctx, std::string_view method, const std::string& path,
    const std::string& query, const std::optional<std::string>& body) const {
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL + path;
  if (!query.empty()) req.url += "?" + query;
  // The parsed form is thrown away; parsing only stops a malformed URL before anything is sent.
  if (auto u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("%screate request: %w", failurePrefix, u.error()));
  }
  req.headers.Set(keyHeader, apiKey);
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  if (body) {
    // A configured contentType wins; the form type is the fallback, and only for a request with a
    // body.
    if (contentType.empty()) {
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    req.body = *body;
  }
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) {
    return base::Unexpected(base::Errorf("%sexecute request: %w", failurePrefix, resp.error()));
  }
  // The rest of an oversized answer is dropped unread; the cut body then fails its parse.
  if (bodyLimit > 0 && resp->body.size() > bodyLimit) resp->body.resize(bodyLimit);
  return binanceAnswer{std::move(resp->body), resp->status};
}

// The signed string travels whole, either in the URL or as the form body, never split between
// them.
base::Result<binanceAnswer> binanceRequester::doSignedRequest(
    const base::Context& ctx, std::string_view method, const std::string& path,
    std::map<std::string, std::string> params) const {
  std::string signed_query = buildSignedQuery(params, apiSecret);
  if (signedInQuery || method == "GET" || method == "DELETE") {
    return doRequest(ctx, method, path, signed_query, std::nullopt);
  }
  return doRequest(ctx, method, path, "", std::move(signed_query));
}

// Gives 0 when the body does not decode as an error.
std::int64_t binanceErrorCode(std::string_view body) {
  auto e = base::json::Unmarshal<binanceErrorBody>(body);
  return e ? e->Code : 0;
}

// Matches ignoring case and takes the first hit, so "btcusdt" finds "BTCUSDT".
base::Result<binanceSymbolInfo> listedSymbol(const std::string& body, const std::string& symbol,
                                             std::string_view parseFailure,
                                             std::string_view venue) {
  auto info = decode<binanceExchangeInfo>(body, parseFailure);
  if (!info) return base::Unexpected(info.error());
  for (binanceSymbolInfo& s : info->Symbols) {
    if (base::EqualFold(s.Symbol, symbol)) return std::move(s);
  }
  return base::Unexpected(base::Errorf("%s: %s is not listed", venue, symbol));
}

base::Result<base::Rat> truncQuotient(const base::Rat& value, const base::Rat& unit) {
  auto q = value.Div(unit);
  if (!q) return base::Unexpected(q.error());
  // Rounds toward zero: 7/2 gives 3 and -7/2 gives -3, where flooring alone would give -4.
  return q->Sign() >= 0 ? q->FloorToStep(base::Rat(1)) : q->CeilToStep(base::Rat(1));
}

}  // namespace zelvor::broker::binance
