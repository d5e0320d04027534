// The request recipe both Binance connectors (futures and spot/margin) share, and the MEXC spot
// connector on the same API shape: the API key in a header of every request, signed or not
// ("X-MBX-APIKEY" unless the venue names another); signed parameters sorted, form-encoded and
// followed by their HMAC-SHA256 signature, in the URL for GET and DELETE and in a form body
// otherwise (or in the URL for every method, where the venue wants them there). Judging the
// answer's status is the caller's job.
//
// Thread-safety: a requester is read-only once built; any number of threads may use it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace zelvor::broker::binance {

// A whole answer, whatever its status.
struct binanceAnswer {
  std::string body;
  int status = 0;
};

struct binanceRequester {
  std::string apiKey;
  std::string apiSecret;
  std::string baseURL;
  std::shared_ptr<const net::Client> client;
  // Put before the transport failures' texts ("create request: ...", "execute request: ...").
  std::string failurePrefix;
  // The answer is cut to this many bytes; 0 keeps it whole.
  std::size_t bodyLimit = 0;
  // The header that carries the API key.
  std::string keyHeader = "X-MBX-APIKEY";
  // Signed parameters travel in the URL for every method, never in a body.
  bool signedInQuery = false;
  // When not empty, the Content-Type of every request, with a body or without.
  std::string contentType;

  // One request to baseURL + path (+ "?" query); fails only when no whole answer arrived.
  base::Result<binanceAnswer> doRequest(const base::Context& ctx, std::string_view method,
                                        const std::string& path, const std::string& query,
                                        const std::optional<std::string>& body) const;
  // Signs the parameters; GET and DELETE (every method when signedInQuery) carry them in the
  // URL, other methods in the body.
  base::Result<binanceAnswer> doSignedRequest(const base::Context& ctx, std::string_view method,
                                              const std::string& path,
                                              std::map<std::string, std::string> params) const;
};

}  // namespace zelvor::broker::binance
