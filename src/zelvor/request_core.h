// The cloud client's request core for the endpoint files of this module whose operations are
// free functions over a Client (market data, prop-firm state, the relay mailbox). Internal to
// the module: other modules call those operations, never the core.
//
// Thread-safety: as Client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {

class RequestCore {
 public:
  // One authenticated request; decode reads a 2xx answer's body into the caller's record.
  static base::Result<void> Do(Client& client, const base::Context& ctx, std::string_view method,
                               std::string_view path, const std::optional<std::string>& body,
                               const Client::Decoder& decode) {
    return client.doRequest(ctx, method, path, true, body, decode);
  }

  // An authenticated GET whose answer is decoded into *out.
  template <class Out>
  static base::Result<void> Get(Client& client, const base::Context& ctx, std::string_view path,
                                Out* out) {
    return Do(client, ctx, "GET", path, std::nullopt, Client::decoderFor(out));
  }
};

}  // namespace zelvor::zelvor
