// The request core shared by the OKX connectors: the OK-ACCESS request signature and its
// timestamp, the credential and demo-trading headers, the v5 answer envelope {code, msg, data},
// and the typed venue refusal OKXAPIError with its user hints.
//
// Every OKX connector (USDT swaps, inverse swaps, spot, xperp) sends its requests through one
// RestClient; the connectors differ only in a few points of failure wording and answer
// handling, which the client's Variant selects. A request is sent once: nothing here retries,
// because a resent order may stand twice on the venue. An order, close or cancel whose answer
// leaves its fate open (a lost or unreadable answer, a 5xx, the venue's "request timeout, which
// does not mean that the request failed", a client order id already in use) fails wrapping
// net::ErrOutcomeUnknown. Credentials are held as given and never appear in a log line or a
// failure text.
//
// Thread-safety: a RestClient is immutable after construction; Do may run from many threads at
// once (each call takes its own timestamp). The free functions are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"

namespace zelvor::broker::okx {

// The refusal every OKX connector returns from SetStopLoss, SetTakeProfit and ModifyTPSL,
// without a request: venue-side stops are not built, and the user must know there is none.
inline const base::Error ErrOKXStopsNotBuilt = base::NewError(
    "okx: protective stops are not built (OKX rests them as algo orders, which are "
    "unverified); this connection has NO venue-side stop, do not arm server-side protection on "
    "it");

// One row of an order placement or cancellation answer; sCode "0" when the venue took the order.
struct okxOrderAck {
  std::string OrdID;
  std::string ClOrdID;
  std::string SCode;
  std::string SMsg;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("ordId", &okxOrderAck::OrdID),
                      base::json::Field("clOrdId", &okxOrderAck::ClOrdID),
                      base::json::Field("sCode", &okxOrderAck::SCode),
                      base::json::Field("sMsg", &okxOrderAck::SMsg));
};

// A venue refusal. Found in a failure chain with base::As<OKXAPIError>.
struct OKXAPIError {
  std::string Host;  // empty for an acknowledgement check
  std::string Path;  // request path with its query, or "order" for an acknowledgement check
  std::string Code;
  std::string Msg;
  std::string SCode;  // first acknowledgement row's per-order code, when the answer had one
  std::string SMsg;
  int Status = 0;  // HTTP status; 0 when no answer belongs to it; not printed

  std::string Text() const;
  base::Error Err() const { return base::NewTypedError(*this); }
};

// Whether a venue code, as the envelope's or an acknowledgement row's, leaves an order's fate
// open: 50004 (the endpoint timed out, which "does not mean that the request was successful or
// failed") and 51016 (the client order id is taken, so an order under it may stand).
bool okxOutcomeUnknownCode(std::string_view code);

// The hint for a venue code: the first row of the hint table whose code equals code or scode;
// empty when none matches.
std::string okxHint(std::string_view code, std::string_view scode, std::string_view host);

// The OK-ACCESS-SIGN value: Base64 (standard alphabet, padded) of HMAC-SHA256 keyed with the
// secret's own bytes over timestamp + method + request path (with its query) + body.
std::string okxSign(std::string_view secret, std::string_view timestamp, std::string_view method,
                    std::string_view requestPath, std::string_view body);

// The OK-ACCESS-TIMESTAMP value: UTC, YYYY-MM-DDTHH:MM:SS.mmmZ, milliseconds cut, not rounded.
std::string okxTimestamp(const base::Time& t);

// The HTTP client every OKX connector builds when none is given: 15 s per call, redirects
// refused, on the shared venue transport.
std::shared_ptr<const net::Client> NewOKXHTTPClient();

class RestClient {
 public:
  // Which connector speaks through the client; it picks the failure wording and the answer
  // rules in which the connectors differ.
  enum class Variant { kSwap, kInverse, kSpot, kXPerp };
  // What a request is to the venue: a read or a setting, or an order, close or cancel, whose
  // answers without a verdict wrap net::ErrOutcomeUnknown.
  enum class Call { kRead, kOrder };

  struct Options {
    std::string apiKey;
    std::string apiSecret;
    std::string passphrase;
    std::string baseURL;  // scheme, host, optional port; no trailing "/"
    bool demo = false;    // sends "x-simulated-trading: 1" on every request
    Variant variant = Variant::kSwap;
    std::shared_ptr<const net::Client> client;  // null: NewOKXHTTPClient()
  };

  explicit RestClient(Options options);

  // The host part of baseURL (with its port) for failure texts; baseURL whole when it does
  // not parse or has no host.
  std::string Host() const;
  const std::string& baseURL() const { return o_.baseURL; }
  bool demo() const { return o_.demo; }
  Variant variant() const { return o_.variant; }
  const std::shared_ptr<const net::Client>& client() const { return o_.client; }
  // The connector's name in failure texts: "okx", "okx_inverse", "okx_spot", "okx_xperp".
  std::string Prefix() const { return prefix(); }

  // One request: method "GET" or "POST", requestPath from "/api/v5/" with its query already
  // escaped as sent, body the JSON text to send (nullopt: none), signed whether the credential
  // headers go along. Returns the envelope's data unparsed on success.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               const std::string& requestPath,
                               const std::optional<std::string>& body, bool sign,
                               Call call = Call::kRead) const;

 private:
  std::string prefix() const;  // "okx", "okx_inverse", "okx_spot", "okx_xperp"

  Options o_;
};

}  // namespace zelvor::broker::okx
